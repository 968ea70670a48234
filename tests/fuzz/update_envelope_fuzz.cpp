// Release metadata from the update server: the signed envelope, and the manifest inside it.
// Input starting with 'S' is taken as a payload and signed here with the trusted test key, so
// mutations reach the manifest reader behind the signature; anything else is a whole envelope.
// The same bytes are also read as a trusted key file and as a version number.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "updates/manifest.hpp"
#include "util/base64.hpp"

namespace {

constexpr std::int64_t kNow = 1'760'000'000;
constexpr std::string_view kBaseUrl = "https://updates.example:8443";

struct TestKey {
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};
    std::string id;
    kelvara::TrustKeySet trusted;
};

const TestKey& test_key() {
    static const TestKey key = [] {
        TestKey k;
        if (sodium_init() < 0) __builtin_trap();
        const std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{7};
        crypto_sign_seed_keypair(k.public_key.data(), k.secret_key.data(), seed.data());
        k.id = kelvara::sha256_hex(k.public_key);
        k.trusted.add(k.id, k.public_key);
        return k;
    }();
    return key;
}

std::string signed_envelope(std::string_view payload) {
    const TestKey& key = test_key();
    std::vector<std::uint8_t> message(kelvara::kUpdateSignatureContext.begin(), kelvara::kUpdateSignatureContext.end());
    message.push_back(0);
    message.insert(message.end(), payload.begin(), payload.end());
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), key.secret_key.data());
    const std::span<const std::uint8_t> payload_bytes(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
    return R"({"payload":")" + kelvara::base64_encode(payload_bytes) + R"(","signature":")" +
           kelvara::base64_encode(signature) + R"(","key_id":")" + key.id + R"("})";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelvara;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const bool sign = input.starts_with('S');
    const std::string envelope = sign ? signed_envelope(input.substr(1)) : std::string(input);
    if (const auto verified = verify_update_envelope(envelope, test_key().trusted, kNow, kBaseUrl)) {
        // Only a manifest that passes every rule comes through.
        const Manifest& m = verified->manifest;
        if (!validate_manifest(m, kNow, kBaseUrl) || !parse_release_version(m.version) ||
            !is_lower_hex_digest(verified->payload_sha256) || m.url != installer_url(kBaseUrl, m.version))
            __builtin_trap();
        if (sign && verified->payload_sha256 != sha256_hex(std::span(data + 1, size - 1))) __builtin_trap();
    }
    if (const auto keys = load_trust_keys(input); keys && (keys->size() == 0 || keys->size() > 16)) __builtin_trap();
    if (const auto version = parse_release_version(input); version && version->text() != input.substr(0, version->text().size()))
        __builtin_trap();
    return 0;
}
