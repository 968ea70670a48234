#pragma once
// The vault's second factor: an authenticator code or a single-use recovery code after the
// master password. Its state lives inside the encrypted vault data.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "secrets/secret_memory.hpp"
#include "util/result.hpp"

namespace kelvara {

using RecoveryHash = std::array<std::uint8_t, 32>;

struct MfaState {
    std::uint8_t version = 1;
    ProtectedSecret secret;  // 32 Base32 characters
    std::optional<std::uint64_t> last_step;
    std::vector<RecoveryHash> recovery_hashes;
};

inline constexpr std::uint64_t kMaxMfaLastStep = 614891469123651720ull;

Status validate_mfa(const MfaState& state);

inline constexpr std::string_view kCodeRejected = "Code ungültig, bereits verwendet oder nicht mehr im erlaubten Zeitfenster.";

struct SecondFactorInput {
    std::string_view code;
    bool recovery = false;
};

// Checks an authenticator code (single use, one step of clock drift either way) or a recovery
// code (removed once used). On success `state` records the use; returns whether a recovery
// code was used.
Result<bool> verify_second_factor(MfaState& state, const SecondFactorInput& input, std::uint64_t now);

// SHA-256 over the fixed label, a zero byte and the 32 code characters.
RecoveryHash recovery_hash(std::string_view code32);

}  // namespace kelvara
