#pragma once
// Changing a vault's second factor: saving the state with rollback, drawing a new secret with
// ten recovery codes, and the set-up link the phone app scans.
#include <optional>
#include <string_view>
#include <vector>

#include "vault/vault_file.hpp"

namespace kelvara {

inline constexpr std::string_view kMfaStoreFailed =
    "2FA-Änderung konnte nicht gespeichert werden. Der Code wurde nicht verbraucht; die angeforderte Aktion wurde "
    "nicht bestätigt.";

// Replaces the vault's second factor and saves; a failed save puts the previous state back.
Status store_mfa(UnlockedVault& vault, std::optional<MfaState> state);

// A set-up that has not been activated yet: never saved.
struct MfaSetupData {
    ProtectedSecret secret;                      // 32 Base32 characters
    std::vector<ProtectedSecret> recovery_codes;  // ten, display form "ABCD-EFGH-…"
    std::vector<RecoveryHash> recovery_hashes;
};
Result<MfaSetupData> new_mfa_setup();

// RFC 4648 Base32 without padding.
WipedBuffer base32_encode(std::span<const std::uint8_t> bytes);

inline constexpr std::string_view kMfaAccountName = "Mein Tresor";
// "otpauth://totp/Orvens%20Kelvara:<account>?secret=…&issuer=…"; refused for bad account names
// and for links the QR code must not carry.
Result<WipedBuffer> mfa_setup_link(std::string_view account, const ProtectedSecret& secret);
// The checks on a finished link before it is encoded.
Status check_setup_link(std::string_view link);

}  // namespace kelvara
