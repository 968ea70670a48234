/*
 * Decides whether a downloaded envelope may be used as release metadata. load_trust_keys turns the
 * key file into a TrustKeySet, and verify_update_envelope looks up the envelope's key there,
 * decodes the payload and checks its signature. Only then does it parse the payload as JSON and
 * pass the fields to validate_manifest. The functions share no mutable state: time, keys and base
 * address come in as arguments, and failures come back as UpdateResult or std::expected values.
 * The field readers rely on has_exactly_keys having run first on the same record.
 */
#include "updates/manifest.hpp"

#include <sodium.h>

#include <charconv>
#include <initializer_list>
#include <limits>

#include "updates/update_config.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace kelvara {
namespace {

// Every listed key present, nothing else (repeated keys are refused by the strict parser).
bool has_exactly_keys(const json& record, std::initializer_list<const char*> keys) {
    // Equal sizes plus the presence of each listed key leave no room for an extra one, provided
    // the list itself names no key twice.
    if (!record.is_object() || record.size() != keys.size()) return false;
    for (const char* key : keys)
        if (!record.contains(key)) return false;
    return true;
}

// at() throws for a missing key, so callers run has_exactly_keys first. A value of another type
// returns false and leaves `out` untouched.
bool read_string(const json& record, const char* key, std::string& out) {
    const json& value = record.at(key);
    if (!value.is_string()) return false;
    out = value.get<std::string>();
    return true;
}

bool read_u64(const json& record, const char* key, std::uint64_t& out) {
    const json& value = record.at(key);
    // Holds only for non-negative integers, so -1, 1.0 and "1" are all refused rather than
    // converted.
    if (!value.is_number_unsigned()) return false;
    out = value.get<std::uint64_t>();
    return true;
}

// The parser stores non-negative numbers as unsigned, so both integer kinds have to be handled
// here.
bool read_i64(const json& record, const char* key, std::int64_t& out) {
    const json& value = record.at(key);
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        // 9223372036854775808 is one above the signed maximum; without this test the cast would
        // turn it into a negative number.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        out = static_cast<std::int64_t>(u);
        return true;
    }
    if (!value.is_number_integer()) return false;
    out = value.get<std::int64_t>();
    return true;
}

// Checks only that the fields are present and have the right types. Ranges and expected values are
// left to validate_manifest, so a wrong type is InvalidJson while a wrong value is InvalidManifest
// or Expired.
UpdateResult<Manifest> parse_manifest(std::string_view text) {
    auto parsed = parse_json_strict(text);
    if (!parsed || !has_exactly_keys(*parsed, {"schema", "product", "channel", "target", "version", "revision",
                                               "published_at", "expires_at", "notes", "url", "sha256", "size"}))
        return update_fail(UpdateFailure::InvalidJson);
    const json& r = *parsed;
    Manifest m;
    if (!read_i64(r, "schema", m.schema) || !read_string(r, "product", m.product) ||
        !read_string(r, "channel", m.channel) || !read_string(r, "target", m.target) ||
        !read_string(r, "version", m.version) || !read_u64(r, "revision", m.revision) ||
        !read_i64(r, "published_at", m.published_at) || !read_i64(r, "expires_at", m.expires_at) ||
        !read_string(r, "notes", m.notes) || !read_string(r, "url", m.url) || !read_string(r, "sha256", m.sha256) ||
        !read_u64(r, "size", m.size))
        return update_fail(UpdateFailure::InvalidJson);
    return m;
}

// Encoding of the neutral point (0, 1): y is stored little-endian, so the first byte is 1 and the
// other 31 are zero.
constexpr Ed25519PublicKey kIdentityPoint = {1};

// [8]P is the identity exactly for the eight points of small order.
bool has_small_order(const Ed25519PublicKey& point) {
    Ed25519PublicKey p = point;
    // Three doublings give 2P, 4P and 8P. An addition fails only for bytes that are no curve
    // point, and false then does not mean the order is large, so load_trust_keys calls
    // is_curve_point first.
    for (int i = 0; i < 3; ++i) {
        Ed25519PublicKey doubled{};
        if (crypto_core_ed25519_add(doubled.data(), p.data(), p.data()) != 0) return false;
        p = doubled;
    }
    return p == kIdentityPoint;
}

// The sum is thrown away; the addition serves as a decoding test, because libsodium refuses
// operands that are not on the curve.
bool is_curve_point(const Ed25519PublicKey& point) {
    Ed25519PublicKey doubled{};
    return crypto_core_ed25519_add(doubled.data(), point.data(), point.data()) == 0;
}

bool parse_number(std::string_view text, std::uint64_t& out) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    // The digit loop has already ruled out signs and spaces, so what can still fail here is a
    // value above 64 bits. Leading zeros pass: "02" gives 2, and parse_release_version catches
    // that by comparing the text.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// Dot-separated identifiers of letters, digits and hyphens, none empty.
bool is_identifier_list(std::string_view text) {
    if (text.empty()) return false;
    std::size_t start = 0;
    for (;;) {
        // "rc.1" yields the parts "rc" and "1". "rc..1" and "rc." both produce an empty part and
        // fail; after a trailing dot `start` equals the size, which substr still allows.
        const auto dot = text.find('.', start);
        const auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty()) return false;
        for (char c : part)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

}  // namespace

std::string ReleaseVersion::text() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

// The pointer refers to the entry inside the map, so it must not outlive the key set. An unknown
// id gives nullptr.
const Ed25519PublicKey* TrustKeySet::find(std::string_view key_id) const {
    const auto it = keys_.find(key_id);
    return it == keys_.end() ? nullptr : &it->second;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
    return hex_encode(digest);
}

// Upper case is refused because download_update compares the digest as text, not as bytes.
bool is_lower_hex_digest(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

UpdateResult<std::vector<std::uint8_t>> decode_canonical_base64(std::string_view text, std::size_t size) {
    if (text.size() != base64_encoded_size(size)) return update_fail(UpdateFailure::InvalidBase64);
    auto bytes = base64_decode(text);
    // Encoding again catches alternative spellings: unused low bits in the last character can
    // differ while the decoded bytes stay the same.
    if (!bytes || bytes->size() != size || base64_encode(*bytes) != text) return update_fail(UpdateFailure::InvalidBase64);
    return std::move(*bytes);
}

UpdateResult<TrustKeySet> load_trust_keys(std::string_view key_file_text) {
    auto parsed = parse_json_strict(key_file_text);
    if (!parsed || !has_exactly_keys(*parsed, {"schema", "keys"})) return update_fail(UpdateFailure::InvalidJson);
    const json& file = *parsed;
    const json& keys = file.at("keys");
    std::int64_t schema = 0;
    if (!read_i64(file, "schema", schema) || !keys.is_array()) return update_fail(UpdateFailure::InvalidJson);
    // All entries are read before any key is examined, so a malformed entry is reported as
    // InvalidJson even when the schema or the number of keys is wrong too.
    std::vector<std::pair<std::string, std::string>> items;  // key_id, public_key
    for (const json& key : keys) {
        std::pair<std::string, std::string> item;
        if (!has_exactly_keys(key, {"key_id", "public_key"}) || !read_string(key, "key_id", item.first) ||
            !read_string(key, "public_key", item.second))
            return update_fail(UpdateFailure::InvalidJson);
        items.push_back(std::move(item));
    }
    if (schema != 1 || items.empty() || items.size() > 16)
        return update_fail(UpdateFailure::InvalidTrustKeys, "Schema oder Schlüsselanzahl");

    TrustKeySet set;
    // One bad key rejects the whole file; no partial set is returned.
    for (const auto& [key_id, public_key] : items) {
        auto bytes = decode_canonical_base64(public_key, 32);
        if (!bytes) return std::unexpected(bytes.error());
        Ed25519PublicKey key{};
        std::copy(bytes->begin(), bytes->end(), key.begin());
        // The id has to be the hash of the 32 raw key bytes, not of their Base64 text. This ties
        // each id to exactly one key.
        if (sha256_hex(key) != key_id)
            return update_fail(UpdateFailure::InvalidTrustKeys, "Schlüsselkennung stimmt nicht überein");
        // The order of the three point checks decides the message: bytes that do not decode first,
        // then small order, and last the stricter libsodium test, which would also refuse the
        // first two.
        if (!is_curve_point(key)) return update_fail(UpdateFailure::InvalidTrustKeys, "ungültiger Ed25519-Schlüssel");
        if (has_small_order(key)) return update_fail(UpdateFailure::InvalidTrustKeys, "schwacher oder doppelter Schlüssel");
        // A point that decodes but lies outside the prime-order group, or is spelled non-canonically.
        if (crypto_core_ed25519_is_valid_point(key.data()) != 1)
            return update_fail(UpdateFailure::InvalidTrustKeys, "ungültiger Ed25519-Schlüssel");
        // Since the id is the key's own hash, an id already in the set means the same key was
        // listed twice.
        if (!set.add(key_id, key)) return update_fail(UpdateFailure::InvalidTrustKeys, "schwacher oder doppelter Schlüssel");
    }
    return set;
}

// `now` is in Unix seconds. Nothing in the payload is interpreted before the signature has been
// verified.
UpdateResult<VerifiedManifest> verify_update_envelope(std::string_view envelope, const TrustKeySet& keys,
                                                      std::int64_t now, std::string_view base_url) {
    if (envelope.size() > kMaxEnvelopeBytes) return update_fail(UpdateFailure::MetadataTooLarge);
    auto parsed = parse_json_strict(envelope);
    if (!parsed || !has_exactly_keys(*parsed, {"payload", "signature", "key_id"}))
        return update_fail(UpdateFailure::InvalidJson);
    std::string payload_text, signature_text, key_id;
    if (!read_string(*parsed, "payload", payload_text) || !read_string(*parsed, "signature", signature_text) ||
        !read_string(*parsed, "key_id", key_id))
        return update_fail(UpdateFailure::InvalidJson);

    // The envelope only names a key; the key bytes come from `keys`, so an envelope cannot supply
    // its own.
    const Ed25519PublicKey* key = keys.find(key_id);
    if (!key) return update_fail(UpdateFailure::UntrustedKey);

    // 32768 bytes encode to 43692 characters, so longer text is refused before decoding. The byte
    // check below is still needed, because 43692 characters without padding decode to 32769 bytes.
    if (payload_text.size() >= kMaxPayloadText) return update_fail(UpdateFailure::MetadataTooLarge);
    auto payload = base64_decode(payload_text);
    if (!payload) return update_fail(UpdateFailure::InvalidBase64);
    if (payload->size() > kMaxPayloadBytes) return update_fail(UpdateFailure::MetadataTooLarge);
    if (payload->empty() || base64_encode(*payload) != payload_text) return update_fail(UpdateFailure::InvalidBase64);

    auto signature = base64_decode(signature_text);
    if (!signature || base64_encode(*signature) != signature_text) return update_fail(UpdateFailure::InvalidBase64);
    // A properly encoded signature of the wrong length counts as BadSignature, not InvalidBase64.
    // The check must come before verification, which reads crypto_sign_BYTES bytes without being
    // given a length.
    if (signature->size() != crypto_sign_BYTES) return update_fail(UpdateFailure::BadSignature);

    // The signed message is the 30-byte label, one zero byte and the decoded payload, so the
    // payload starts at offset 31. The signer must build the same bytes; the Base64 text itself is
    // not signed.
    std::vector<std::uint8_t> message(kUpdateSignatureContext.begin(), kUpdateSignatureContext.end());
    message.push_back(0);
    message.insert(message.end(), payload->begin(), payload->end());
    // libsodium verifies strictly: a non-canonical S, an R of small order and a weak or
    // non-canonical key are all refused.
    if (crypto_sign_verify_detached(signature->data(), message.data(), message.size(), key->data()) != 0)
        return update_fail(UpdateFailure::BadSignature);

    // A view into `payload`, which therefore has to stay alive and unchanged while the manifest is
    // parsed.
    const std::string_view payload_json(reinterpret_cast<const char*>(payload->data()), payload->size());
    auto manifest = parse_manifest(payload_json);
    if (!manifest) return std::unexpected(manifest.error());
    if (auto valid = validate_manifest(*manifest, now, base_url); !valid) return std::unexpected(valid.error());
    // The hash covers the signed payload bytes, so another envelope around the same payload gives
    // the same value.
    return VerifiedManifest{std::move(*manifest), sha256_hex(*payload)};
}

// Plain concatenation: the base is used as given, so a base ending in a slash yields a double
// slash.
std::string installer_url(std::string_view base_url, std::string_view version) {
    return std::string(base_url) + "/kelvara/" + std::string(version) + "/setup";
}

// Runs during verification and again at the start of download_update, because a manifest can
// expire between the two.
UpdateResult<void> validate_manifest(const Manifest& m, std::int64_t now, std::string_view base_url) {
    if (m.schema != 1 || m.product != kUpdateProduct || m.channel != kUpdateChannel || m.target != kUpdateTarget)
        return update_fail(UpdateFailure::InvalidManifest, "Schema, Produkt, Kanal oder Plattform");
    if (auto version = parse_release_version(m.version); !version)
        return update_fail(UpdateFailure::InvalidManifest, version.error());
    // The address must equal the one derived from the version, character for character. The
    // version was parsed just before, so only digits and dots enter the path.
    if (base_url.empty() || m.url != installer_url(base_url, m.version))
        return update_fail(UpdateFailure::InvalidManifest, "Downloadadresse");
    if (m.revision == 0 || m.size == 0 || m.size > kMaxInstallerSize || m.notes.size() > kMaxNotesBytes ||
        !is_lower_hex_digest(m.sha256))
        return update_fail(UpdateFailure::InvalidManifest, "Revision, Größe, Hinweise oder SHA-256");
    // With now = 1000000, published_at may be at most 1000300 and expires_at at least 999700. The
    // subtraction must stand before the two comparisons that read `span`. A manifest from too far
    // in the future is reported as Expired as well.
    std::int64_t span = 0;
    const bool in_window = now >= 0 && m.published_at >= 0 && m.published_at <= now + kClockTolerance &&
                           m.expires_at >= now - kClockTolerance &&
                           !__builtin_sub_overflow(m.expires_at, m.published_at, &span) && span > 0 &&
                           span <= kMaxValiditySpan;
    if (!in_window) return update_fail(UpdateFailure::Expired);
    return {};
}

std::expected<ReleaseVersion, std::string> parse_release_version(std::string_view text) {
    if (text.size() > 64) return std::unexpected(std::string("Versionsnummer zu lang"));
    std::string_view core = text;
    bool extra = false;
    // The plus part is cut off first because it may contain hyphens: in "1.2.3+a-b" the hyphen
    // belongs to the suffix and must not be taken for the start of a pre-release part.
    if (const auto plus = core.find('+'); plus != std::string_view::npos) {
        if (!is_identifier_list(core.substr(plus + 1))) return std::unexpected(std::string("Versionsnummer"));
        core = core.substr(0, plus);
        extra = true;
    }
    if (const auto dash = core.find('-'); dash != std::string_view::npos) {
        if (!is_identifier_list(core.substr(dash + 1))) return std::unexpected(std::string("Versionsnummer"));
        core = core.substr(0, dash);
        extra = true;
    }
    ReleaseVersion v;
    const auto first = core.find('.');
    const auto second = first == std::string_view::npos ? first : core.find('.', first + 1);
    if (second == std::string_view::npos || !parse_number(core.substr(0, first), v.major) ||
        !parse_number(core.substr(first + 1, second - first - 1), v.minor) ||
        !parse_number(core.substr(second + 1), v.patch))
        return std::unexpected(std::string("Versionsnummer"));
    // "1.2.3-rc.1" is well formed but has a suffix, and "1.02.3" parses but prints as "1.2.3";
    // both end here with a different message from malformed text.
    if (extra || v.text() != text) return std::unexpected(std::string("nur kanonische stabile Versionen sind erlaubt"));
    return v;
}

}  // namespace kelvara
