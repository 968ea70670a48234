#pragma once
// A release key pair made for one test, and the signed metadata a release server would publish.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "updates/manifest.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"

namespace kelvara::test {

inline constexpr std::int64_t kTestNow = 1'750'000'000;

struct ReleaseKey {
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};

    ReleaseKey() { crypto_sign_keypair(public_key.data(), secret_key.data()); }
    std::string key_id() const { return sha256_hex(public_key); }
    std::string public_base64() const { return base64_encode(public_key); }
    std::string key_file() const {
        return R"({"schema":1,"keys":[{"key_id":")" + key_id() + R"(","public_key":")" + public_base64() + R"("}]})";
    }
    static std::vector<std::uint8_t> signed_message(std::string_view payload) {
        std::vector<std::uint8_t> message(kUpdateSignatureContext.begin(), kUpdateSignatureContext.end());
        message.push_back(0);
        message.insert(message.end(), payload.begin(), payload.end());
        return message;
    }
    std::array<std::uint8_t, crypto_sign_BYTES> sign(std::string_view payload) const {
        const auto message = signed_message(payload);
        std::array<std::uint8_t, crypto_sign_BYTES> signature{};
        crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_key.data());
        return signature;
    }
};

// The fields of a release, written in the manifest's key order.
inline ordered_json manifest_json(std::string_view base_url, std::string_view version = "1.5.0",
                                  std::uint64_t revision = 7, std::string_view sha256 = std::string(64, 'a'),
                                  std::uint64_t size = 1000) {
    ordered_json m;
    m["schema"] = 1;
    m["product"] = "orvens-kelvara";
    m["channel"] = "stable";
    m["target"] = "x86_64-unknown-linux-gnu";
    m["version"] = version;
    m["revision"] = revision;
    m["published_at"] = kTestNow - 3600;
    m["expires_at"] = kTestNow + 86400;
    m["notes"] = "Schnellere Suche.";
    m["url"] = installer_url(base_url, version);
    m["sha256"] = sha256;
    m["size"] = size;
    return m;
}

inline std::string envelope_text(std::string_view payload_b64, std::string_view signature_b64, std::string_view key_id) {
    ordered_json e;
    e["payload"] = payload_b64;
    e["signature"] = signature_b64;
    e["key_id"] = key_id;
    return e.dump();
}

inline std::string sign_envelope(const ReleaseKey& key, std::string_view payload) {
    const std::vector<std::uint8_t> bytes(payload.begin(), payload.end());
    return envelope_text(base64_encode(bytes), base64_encode(key.sign(payload)), key.key_id());
}

inline std::string sign_manifest(const ReleaseKey& key, const ordered_json& manifest) {
    return sign_envelope(key, manifest.dump());
}

}  // namespace kelvara::test
