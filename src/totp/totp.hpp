#pragma once
// One-time codes of authenticator entries: setup keys and otpauth links, Base32 keys, and the
// RFC 6238 code computation.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "secrets/secret_edit.hpp"
#include "secrets/secret_memory.hpp"
#include "util/result.hpp"

namespace kelvara {

enum class TotpAlgorithm { Sha1, Sha256, Sha512 };

struct TotpSettings {
    TotpAlgorithm algorithm = TotpAlgorithm::Sha1;
    std::uint8_t digits = 6;
    std::uint64_t period = 30;
    bool operator==(const TotpSettings&) const = default;
};

std::string_view totp_algorithm_name(TotpAlgorithm algorithm);  // "Sha1", "Sha256", "Sha512"
std::optional<TotpAlgorithm> parse_totp_algorithm(std::string_view name);

struct TotpSetup {
    ProtectedSecret secret;  // normalised Base32 text
    std::string issuer;
    std::string account;
    TotpSettings settings;
    bool short_secret = false;
};

struct TotpCode {
    std::string code;
    std::uint64_t remaining = 0;
    std::uint64_t period = 0;
    bool short_secret = false;
};

struct DecodedTotpKey {
    WipedBuffer normalised;  // key characters only, upper case, no padding
    WipedBuffer key;
    bool short_secret = false;
};

Status validate_totp_settings(std::uint64_t period, std::uint8_t digits);
Result<DecodedTotpKey> decode_base32_secret(std::string_view text);
// A bare Base32 key (with the editor's current settings) or an otpauth://totp link.
Result<TotpSetup> parse_totp_input(std::string_view input, const TotpSettings& current);
Result<TotpCode> compute_totp_code(const ProtectedSecret& secret, const TotpSettings& settings, std::uint64_t unix_time);
Result<std::uint64_t> unix_time_now();

// The editor fields a setup fills in. Returns whether the key is a short one.
struct TotpEditorFields {
    SecretText& totp_input;
    TotpSettings& settings;
    std::string& username;
    std::string& title;
};
Result<bool> apply_totp_setup(const TotpSetup& setup, TotpEditorFields fields);

}  // namespace kelvara
