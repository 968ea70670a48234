#pragma once
// Signed release metadata: the trusted keys compiled into the program, the envelope fetched
// from the update server and the manifest inside it. No network, no state.
#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "updates/update_error.hpp"

namespace kelvara {

// Signed messages start with this label and a zero byte, so a signature over anything else
// made with the same key can never pass for release metadata.
inline constexpr std::string_view kUpdateSignatureContext = "orvens-kelvara-update-manifest";
static_assert(kUpdateSignatureContext.size() == 30);

inline constexpr std::size_t kMaxEnvelopeBytes = 65'536;
inline constexpr std::size_t kMaxPayloadBytes = 32'768;
inline constexpr std::size_t kMaxPayloadText = 43'693;  // a payload text this long is refused undecoded
inline constexpr std::size_t kMaxNotesBytes = 8'192;
inline constexpr std::uint64_t kMaxInstallerSize = 268'435'456;
inline constexpr std::int64_t kClockTolerance = 300;
inline constexpr std::int64_t kMaxValiditySpan = 2'678'400;  // 31 days

struct ReleaseVersion {
    std::uint64_t major = 0, minor = 0, patch = 0;
    auto operator<=>(const ReleaseVersion&) const = default;
    std::string text() const;
};

struct Manifest {
    std::int64_t schema = 0;
    std::string product, channel, target, version;
    std::uint64_t revision = 0;
    std::int64_t published_at = 0, expires_at = 0;
    std::string notes, url, sha256;
    std::uint64_t size = 0;
};

// A manifest whose envelope passed every check, with the lower-case hex SHA-256 of its payload.
struct VerifiedManifest {
    Manifest manifest;
    std::string payload_sha256;
};

using Ed25519PublicKey = std::array<std::uint8_t, 32>;

class TrustKeySet {
public:
    const Ed25519PublicKey* find(std::string_view key_id) const;
    std::size_t size() const { return keys_.size(); }
    bool add(std::string key_id, const Ed25519PublicKey& key) { return keys_.emplace(std::move(key_id), key).second; }

private:
    std::map<std::string, Ed25519PublicKey, std::less<>> keys_;
};

// Parses the trusted key file (schema 1, one to sixteen keys, each named by its SHA-256).
UpdateResult<TrustKeySet> load_trust_keys(std::string_view key_file_text);

// Checks size, record, key, Base64, signature and manifest in this order; the first failure wins.
// `base_url` is the update server the manifest's download address must point at.
UpdateResult<VerifiedManifest> verify_update_envelope(std::string_view envelope, const TrustKeySet& keys,
                                                      std::int64_t now, std::string_view base_url);

UpdateResult<void> validate_manifest(const Manifest& manifest, std::int64_t now, std::string_view base_url);

// A canonical stable version "major.minor.patch"; the error is the manifest detail text.
std::expected<ReleaseVersion, std::string> parse_release_version(std::string_view text);

// The download address of a version on the update server.
std::string installer_url(std::string_view base_url, std::string_view version);

// Standard Base64 of exactly `size` bytes in its one canonical spelling; InvalidBase64 otherwise.
UpdateResult<std::vector<std::uint8_t>> decode_canonical_base64(std::string_view text, std::size_t size);

std::string sha256_hex(std::span<const std::uint8_t> bytes);
bool is_lower_hex_digest(std::string_view text);

}  // namespace kelvara
