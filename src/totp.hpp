/*
 * Declares the settings that shape a one-time code, by default SHA-1, six digits and 30 seconds,
 * and the two conversions between algorithm and name.
 */
#pragma once
// One-time codes of authenticator entries.
#include <cstdint>
#include <optional>
#include <string_view>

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

}  // namespace kelvara
