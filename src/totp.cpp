/*
 * Converts the hash algorithm of one-time codes to its name and back, matching exactly: "Sha1"
 * parses, while "SHA1" or an empty name gives nullopt for the caller to handle.
 */
#include "totp.hpp"

namespace kelvara {

std::string_view totp_algorithm_name(TotpAlgorithm algorithm) {
    switch (algorithm) {
        case TotpAlgorithm::Sha1: return "Sha1";
        case TotpAlgorithm::Sha256: return "Sha256";
        case TotpAlgorithm::Sha512: return "Sha512";
    }
    return "Sha1";
}

std::optional<TotpAlgorithm> parse_totp_algorithm(std::string_view name) {
    if (name == "Sha1") return TotpAlgorithm::Sha1;
    if (name == "Sha256") return TotpAlgorithm::Sha256;
    if (name == "Sha512") return TotpAlgorithm::Sha512;
    return std::nullopt;
}

}  // namespace kelvara
