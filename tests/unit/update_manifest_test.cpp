/*
 * Follows an update's metadata from the trusted key file to an accepted manifest: load_trust_keys
 * builds the key set, and verify_update_envelope applies the size limits, the JSON and Base64
 * rules, the signature and the manifest rules. Most tests take a good input, change one thing and
 * compare the resulting error text. Faults in the manifest are made before signing, since a later
 * change would only show up as a bad signature. The time is passed in, so results do not depend on
 * the real clock. Version and Base64 parsing are also tested alone.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>

#include "update_signing.hpp"
#include "updates/manifest.hpp"
#include "util/base64.hpp"

namespace kelvara {
namespace {

using test::kTestNow;
using test::ReleaseKey;

// The expected download address is built from this base and the version, so manifests are signed
// with the same base that verify() passes.
constexpr std::string_view kBase = "https://updates.example.test";

std::string b64(std::string_view text) {
    return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Writes key files with free choice of ids, keys and schema, so that faulty ones can be made too.
std::string key_file_for(const std::vector<std::pair<std::string, std::string>>& keys, int schema = 1) {
    ordered_json file;
    file["schema"] = schema;
    // Set explicitly, so an empty list is written as [] and not as null.
    file["keys"] = ordered_json::array();
    for (const auto& [id, pk] : keys) file["keys"].push_back({{"key_id", id}, {"public_key", pk}});
    return file.dump();
}

// The id is the SHA-256 of the key bytes. Even a useless key gets a matching id this way and
// reaches the checks of the point itself.
std::pair<std::string, std::string> raw_key(const Ed25519PublicKey& bytes) {
    return {sha256_hex(bytes), base64_encode(bytes)};
}

TEST(UpdateTrustKeys, LoadsTheShippedShape) {
    ReleaseKey key;
    auto set = load_trust_keys(key.key_file());
    ASSERT_TRUE(set) << set.error().text();
    // find gives a null pointer for an unknown id, so this has to stop the test before the
    // dereference below.
    ASSERT_NE(set->find(key.key_id()), nullptr);
    EXPECT_EQ(*set->find(key.key_id()), key.public_key);
}

TEST(UpdateTrustKeys, RefusesEveryFaultWithItsText) {
    ReleaseKey a, b;
    const auto good = raw_key(a.public_key);
    // The braces set the first byte and leave the other 31 zero. Ed25519 stores y in little-endian
    // order, so these two keys encode y = 1 and y = 2.
    Ed25519PublicKey identity{1};           // small order
    Ed25519PublicKey not_a_point{2};        // y = 2 has no x on the curve
    // 32 bytes take 43 data characters and one '='; cutting at 43 removes just the padding.
    std::string unpadded = good.second.substr(0, 43);
    std::string odd_bits = good.second;
    // The last data character carries two unused bits, zero in the canonical spelling: set one.
    const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // A canonical last character has an index divisible by four, at most 60, so a next one always
    // exists and differs in the lowest bit only: 'Q' (16) becomes 'R' (17).
    odd_bits[42] = alphabet[alphabet.find(odd_bits[42]) + 1];
    // The copies are duplicates as well, yet the error expected below names the number of keys, so
    // the count is checked before the keys are looked at.
    std::vector<std::pair<std::string, std::string>> seventeen(17, good);
    // The cases with an extra or repeated field also have an empty key list. They still expect
    // InvalidJson, so the shape of the record is judged before its contents.
    struct Case {
        const char* name;
        std::string text;
        UpdateFailure kind;
        std::string detail;
    } cases[] = {
        {"schema 2", key_file_for({good}, 2), UpdateFailure::InvalidTrustKeys, "Schema oder Schlüsselanzahl"},
        {"no key", key_file_for({}), UpdateFailure::InvalidTrustKeys, "Schema oder Schlüsselanzahl"},
        {"17 keys", key_file_for(seventeen), UpdateFailure::InvalidTrustKeys, "Schema oder Schlüsselanzahl"},
        {"extra field", R"({"schema":1,"keys":[],"x":1})", UpdateFailure::InvalidJson, ""},
        {"repeated field", R"({"schema":1,"schema":1,"keys":[]})", UpdateFailure::InvalidJson, ""},
        {"not JSON", "schema", UpdateFailure::InvalidJson, ""},
        {"unpadded key", key_file_for({{good.first, unpadded}}), UpdateFailure::InvalidBase64, ""},
        {"non-zero unused bits", key_file_for({{good.first, odd_bits}}), UpdateFailure::InvalidBase64, ""},
        {"other key's id", key_file_for({{raw_key(b.public_key).first, good.second}}), UpdateFailure::InvalidTrustKeys,
         "Schlüsselkennung stimmt nicht überein"},
        {"not a point", key_file_for({raw_key(not_a_point)}), UpdateFailure::InvalidTrustKeys,
         "ungültiger Ed25519-Schlüssel"},
        {"small order", key_file_for({raw_key(identity)}), UpdateFailure::InvalidTrustKeys,
         "schwacher oder doppelter Schlüssel"},
        {"twice", key_file_for({good, good}), UpdateFailure::InvalidTrustKeys, "schwacher oder doppelter Schlüssel"},
    };
    for (const auto& c : cases) {
        auto set = load_trust_keys(c.text);
        ASSERT_FALSE(set) << c.name;
        EXPECT_EQ(set.error().kind, c.kind) << c.name;
        EXPECT_EQ(set.error().detail, c.detail) << c.name;
    }
    // The full text is the sentence for the kind, a colon and the detail.
    EXPECT_EQ(load_trust_keys(key_file_for({good}, 2)).error().text(),
              "Ungültige Update-Vertrauensschlüssel: Schema oder Schlüsselanzahl");
}

// Verifies against a set that holds a single key. That set is built from key, which therefore has
// to be declared first.
class EnvelopeTest : public ::testing::Test {
protected:
    ReleaseKey key;
    TrustKeySet keys = *load_trust_keys(key.key_file());

    UpdateResult<VerifiedManifest> verify(std::string_view envelope, std::int64_t now = kTestNow) {
        return verify_update_envelope(envelope, keys, now, kBase);
    }
    // Applies the change and signs afterwards, so the signature is valid and any refusal comes
    // from the manifest itself.
    std::string signed_with(const std::function<void(ordered_json&)>& change) {
        auto m = test::manifest_json(kBase);
        change(m);
        return test::sign_manifest(key, m);
    }
    // The failure of verifying `envelope`, or "passes".
    std::string outcome(std::string_view envelope, std::int64_t now = kTestNow) {
        auto v = verify(envelope, now);
        return v ? "passes" : v.error().text();
    }
};

TEST_F(EnvelopeTest, AcceptsASignedManifestAndNamesItsPayloadDigest) {
    // Dumped once and used for both signing and hashing, because the digest covers the exact
    // payload bytes and not the envelope around them.
    const std::string payload = test::manifest_json(kBase).dump();
    auto v = verify(test::sign_envelope(key, payload));
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(v->manifest.version, "1.5.0");
    EXPECT_EQ(v->manifest.revision, 7u);
    EXPECT_EQ(v->payload_sha256,
              sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size())));
}

// The payload limit needs two checks. 32,768 and 32,769 bytes both encode to 43,692 characters, as
// each started group of three bytes gives four, so the length of the text cannot tell them apart
// and the decoded size has to be tested as well.
TEST_F(EnvelopeTest, SizeLimitsComeBeforeEverythingElse) {
    const std::string good = signed_with([](auto&) {});
    // JSON allows spaces at the end, so the envelope can be filled up to exactly the limit and
    // stay valid; one more space is too many.
    std::string at_limit = good + std::string(kMaxEnvelopeBytes - good.size(), ' ');
    EXPECT_EQ(outcome(at_limit), "passes");
    EXPECT_EQ(outcome(at_limit + " "), "Update-Metadaten überschreiten die erlaubte Größe.");
    // 43,693 characters are refused before decoding, even when they are no Base64 at all.
    const std::string sig = base64_encode(key.sign("x"));
    // The signature was made for "x" and fits neither payload here, yet the size is what gets
    // reported.
    EXPECT_EQ(outcome(test::envelope_text(std::string(43'693, '!'), sig, key.key_id())),
              "Update-Metadaten überschreiten die erlaubte Größe.");
    // 43,692 characters decode to 32,769 bytes: one too many.
    EXPECT_EQ(outcome(test::envelope_text(b64(std::string(32'769, 'x')), sig, key.key_id())),
              "Update-Metadaten überschreiten die erlaubte Größe.");
}

TEST_F(EnvelopeTest, RecordFaultsAreInvalidJson) {
    const std::string json_fault = "Ungültiges Update-JSON oder unbekannte Felder.";
    // "eA==" is the Base64 form of "x", so this signature does fit the payload of the hand-written
    // envelopes.
    const std::string sig = base64_encode(key.sign("x"));
    EXPECT_EQ(outcome(R"({"payload":"eA==","signature":")" + sig + R"(","key_id":")" + key.key_id() + R"(","x":1})"),
              json_fault);
    EXPECT_EQ(outcome(R"({"payload":"eA==","payload":"eA==","signature":")" + sig + R"(","key_id":")" +
                      key.key_id() + R"("})"),
              json_fault);
    EXPECT_EQ(outcome(R"({"payload":"eA==","signature":")" + sig + R"("})"), json_fault);
    // From here on the envelope is sound and the signed manifest is at fault. A negative revision
    // and a fractional size already fail when the record is read, whereas a revision of 0 gets
    // through to the manifest rules.
    EXPECT_EQ(outcome(signed_with([](auto& m) { m["mirror"] = "x"; })), json_fault);
    EXPECT_EQ(outcome(signed_with([](auto& m) { m["revision"] = -1; })), json_fault);
    EXPECT_EQ(outcome(signed_with([](auto& m) { m["size"] = 1.5; })), json_fault);
    EXPECT_EQ(outcome(signed_with([](auto& m) { m.erase("notes"); })), json_fault);
}

TEST_F(EnvelopeTest, ASignatureByAKeyOutsideTheSetIsUntrusted) {
    ReleaseKey stranger;
    // The signature is genuine and the id matches its key; the key is just not in the set.
    EXPECT_EQ(outcome(test::sign_manifest(stranger, test::manifest_json(kBase))),
              "Update wurde nicht mit einem vertrauenswürdigen Schlüssel signiert.");
}

TEST_F(EnvelopeTest, OnlyCanonicalBase64Passes) {
    std::string payload = test::manifest_json(kBase).dump();
    while (payload.size() % 3 != 1) payload += ' ';  // two padding characters
    // Signed after the spaces were added, since they are part of the signed bytes.
    const std::string sig = base64_encode(key.sign(payload));
    std::string p = b64(payload);
    const std::string base64_fault = "Ungültige oder nicht kanonische Base64-Daten.";
    const std::string unpadded = p.substr(0, p.find('='));
    ASSERT_NE(unpadded, p) << "fixture: the payload needs padding";
    EXPECT_EQ(outcome(test::envelope_text(unpadded, sig, key.key_id())), base64_fault);
    std::string odd = p;
    // One byte is left over in the last group, so the last data character carries four unused bits
    // and is canonically one of A, Q, g or w. Adding one to the character code gives B, R, h or x,
    // which sets the lowest of those bits.
    const auto last = odd.find('=') - 1;
    odd[last] = static_cast<char>(odd[last] + 1);  // sets an unused low bit
    EXPECT_EQ(outcome(test::envelope_text(odd, sig, key.key_id())), base64_fault);
    EXPECT_EQ(outcome(test::envelope_text("", sig, key.key_id())), base64_fault);
    std::string sig_odd = sig;
    // 64 bytes take 86 data characters and "==", so index 85 is the last data character and the
    // same step works here.
    sig_odd[85] = static_cast<char>(sig_odd[85] + 1);
    EXPECT_EQ(outcome(test::envelope_text(p, sig_odd, key.key_id())), base64_fault);
    EXPECT_EQ(outcome(test::envelope_text(p, sig.substr(0, 86), key.key_id())), base64_fault);
    // Decodes fine, but to 63 bytes: no signature at all.
    const auto full = key.sign(payload);
    // 63 bytes encode without padding to 84 characters. The spelling is canonical, so the wrong
    // length counts as a bad signature and not as bad Base64.
    EXPECT_EQ(outcome(test::envelope_text(p, base64_encode(std::span(full).first(63)), key.key_id())),
              "Update-Signatur ist ungültig.");
}

TEST_F(EnvelopeTest, VerificationIsStrict) {
    const std::string payload = test::manifest_json(kBase).dump();
    const std::string p = b64(payload);
    auto sig = key.sign(payload);
    // Shows that the untouched signature passes, so the refusals below are due to the changes made
    // to it.
    EXPECT_EQ(outcome(test::envelope_text(p, base64_encode(sig), key.key_id())), "passes");

    // S + L verifies under the textbook equation but is not the canonical scalar.
    static constexpr std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0,
                                                0, 0, 0, 0, 0, 0, 0, 0x10};
    auto non_canonical = sig;
    // Bytes 0 to 31 of a signature are R and bytes 32 to 63 are S, lowest byte first. The loop
    // adds with carry: 0xF0 + 0xED = 0x1DD stores 0xDD and passes 1 on. S is below the order, so
    // the sum still fits into 32 bytes.
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        carry += non_canonical[32 + i] + kOrder[i];
        non_canonical[32 + i] = static_cast<std::uint8_t>(carry);
        carry >>= 8;
    }
    EXPECT_EQ(outcome(test::envelope_text(p, base64_encode(non_canonical), key.key_id())),
              "Update-Signatur ist ungültig.");

    // R = identity (small order) with S = k·a: the textbook equation holds, the strict rule refuses.
    std::array<std::uint8_t, 64> expanded{};
    // libsodium keeps the seed in the first 32 bytes of the secret key. Its SHA-512, with the bits
    // adjusted below, yields the secret scalar as Ed25519 defines it.
    crypto_hash_sha512(expanded.data(), key.secret_key.data(), 32);
    // Clears the lowest three bits, then the top bit, and sets the one below it. Without this the
    // scalar would not belong to key.public_key and the check on s_b and k_a would fail.
    expanded[0] &= 248;
    expanded[31] &= 127;
    expanded[31] |= 64;
    std::array<std::uint8_t, 32> a{};
    std::copy_n(expanded.begin(), 32, a.begin());
    std::array<std::uint8_t, 32> reduced_a{};
    std::array<std::uint8_t, 64> wide_a{};
    // The reduction reads 64 bytes, so the scalar goes into the lower half of a zeroed buffer.
    // Reducing it by the group order does not change which point it yields from the base point.
    std::copy(a.begin(), a.end(), wide_a.begin());
    crypto_core_ed25519_scalar_reduce(reduced_a.data(), wide_a.data());
    std::array<std::uint8_t, 64> small_order_sig{};
    small_order_sig[0] = 1;  // R: the identity point
    // The verifier hashes the message with its context label, so k has to be computed over the
    // same bytes and not over the bare payload.
    const auto message = ReleaseKey::signed_message(payload);
    crypto_hash_sha512_state h;
    crypto_hash_sha512_init(&h);
    // k is the hash of R, the public key and the message, in this order. Only the first 32 bytes
    // of the signature go in, as S depends on k and is not known yet.
    crypto_hash_sha512_update(&h, small_order_sig.data(), 32);
    crypto_hash_sha512_update(&h, key.public_key.data(), 32);
    crypto_hash_sha512_update(&h, message.data(), message.size());
    std::array<std::uint8_t, 64> k_wide{};
    crypto_hash_sha512_final(&h, k_wide.data());
    std::array<std::uint8_t, 32> k{};
    crypto_core_ed25519_scalar_reduce(k.data(), k_wide.data());
    // Writes S = k·a into the upper half, which completes the signature.
    crypto_core_ed25519_scalar_mul(small_order_sig.data() + 32, k.data(), reduced_a.data());
    std::array<std::uint8_t, 32> s_b{}, k_a{};
    // The noclamp variants take the scalars as they are; the clamping ones would alter bits and
    // compute different points.
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(s_b.data(), small_order_sig.data() + 32), 0);
    ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(k_a.data(), k.data(), key.public_key.data()), 0);
    // Has to hold before the refusal below means anything: it proves that the signature fails for
    // its small-order R and not for a miscalculation.
    ASSERT_EQ(s_b, k_a) << "fixture: [S]B = R + [k]A with R the identity";
    EXPECT_EQ(outcome(test::envelope_text(p, base64_encode(small_order_sig), key.key_id())),
              "Update-Signatur ist ungültig.");

    // A signature over the payload without the context label does not pass either.
    std::array<std::uint8_t, 64> bare{};
    // The length output may be null, as a detached signature has a fixed size of 64 bytes.
    crypto_sign_detached(bare.data(), nullptr, reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size(),
                         key.secret_key.data());
    EXPECT_EQ(outcome(test::envelope_text(p, base64_encode(bare), key.key_id())), "Update-Signatur ist ungültig.");
}

// Both ends of the validity allow 300 seconds of clock difference, and the span itself may not
// exceed kMaxValiditySpan. Limits are tested in pairs, the last value that passes and the first
// that does not.
TEST_F(EnvelopeTest, ManifestRules) {
    const std::string platform = "Ungültige Update-Metadaten: Schema, Produkt, Kanal oder Plattform";
    const std::string fields = "Ungültige Update-Metadaten: Revision, Größe, Hinweise oder SHA-256";
    const std::string expired = "Update-Metadaten sind abgelaufen oder noch nicht gültig. Systemzeit prüfen.";
    struct Case {
        const char* name;
        std::function<void(ordered_json&)> change;
        std::string expected;
    } cases[] = {
        {"schema 2", [](auto& m) { m["schema"] = 2; }, platform},
        {"other product", [](auto& m) { m["product"] = "orvens-other"; }, platform},
        {"beta channel", [](auto& m) { m["channel"] = "beta"; }, platform},
        {"Windows build", [](auto& m) { m["target"] = "x86_64-pc-windows-msvc"; }, platform},
        {"url of another version", [](auto& m) { m["url"] = installer_url(kBase, "1.6.0"); },
         "Ungültige Update-Metadaten: Downloadadresse"},
        {"url of another host",
         [](auto& m) { m["url"] = installer_url("https://updates.example.org", "1.5.0"); },
         "Ungültige Update-Metadaten: Downloadadresse"},
        {"revision 0", [](auto& m) { m["revision"] = 0; }, fields},
        {"size 0", [](auto& m) { m["size"] = 0; }, fields},
        {"size 256 MiB", [](auto& m) { m["size"] = kMaxInstallerSize; }, "passes"},
        {"size 256 MiB + 1", [](auto& m) { m["size"] = kMaxInstallerSize + 1; }, fields},
        {"notes 8192 bytes", [](auto& m) { m["notes"] = std::string(8192, 'n'); }, "passes"},
        {"notes 8193 bytes", [](auto& m) { m["notes"] = std::string(8193, 'n'); }, fields},
        {"upper-case digest", [](auto& m) { m["sha256"] = std::string(64, 'A'); }, fields},
        {"short digest", [](auto& m) { m["sha256"] = std::string(63, 'a'); }, fields},
        {"published 300 s ahead", [](auto& m) { m["published_at"] = kTestNow + 300; }, "passes"},
        {"published 301 s ahead", [](auto& m) { m["published_at"] = kTestNow + 301; }, expired},
        {"expired 300 s ago",
         [](auto& m) {
             // Moved back as well, so that the manifest still expires after it was published and
             // only the age of the expiry decides.
             m["published_at"] = kTestNow - 1000;
             m["expires_at"] = kTestNow - 300;
         },
         "passes"},
        {"expired 301 s ago",
         [](auto& m) {
             m["published_at"] = kTestNow - 1000;
             m["expires_at"] = kTestNow - 301;
         },
         expired},
        {"valid for 31 days",
         [](auto& m) {
             // Starting 100 seconds in the past rules out a publication time in the future, so
             // only the length of the span is tested.
             m["published_at"] = kTestNow - 100;
             m["expires_at"] = kTestNow - 100 + kMaxValiditySpan;
         },
         "passes"},
        {"valid for 31 days and a second",
         [](auto& m) {
             m["published_at"] = kTestNow - 100;
             m["expires_at"] = kTestNow - 100 + kMaxValiditySpan + 1;
         },
         expired},
        {"expires when published", [](auto& m) { m["expires_at"] = m["published_at"]; }, expired},
        {"published before 1970", [](auto& m) { m["published_at"] = -1; }, expired},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(signed_with(c.change)), c.expected) << c.name;
    // The manifest is unchanged here; it is the current time of -1 that is refused.
    EXPECT_EQ(outcome(signed_with([](auto&) {}), -1), expired) << "a clock before 1970";
}

TEST(ReleaseVersionTest, OnlyCanonicalStableVersions) {
    const std::string canonical = "nur kanonische stabile Versionen sind erlaubt";
    // outcome holds either the version's text or the error, so one comparison serves accepted and
    // refused input alike. Leading zeros and suffixes get the text about canonical versions; a
    // wrong number of parts, an empty suffix or a number of 2^64, too big for 64 bits, does not
    // count as a version number at all. The length limit is 64 characters: "1.4.0-" has 6, so 58
    // more still fit and 59 do not.
    struct Case {
        std::string text;
        std::string outcome;
    } cases[] = {
        {"1.4.10", "1.4.10"},
        {"0.0.0", "0.0.0"},
        {"1.04.0", canonical},
        {"1.4.01", canonical},
        {"1.4.0-beta", canonical},
        {"1.5.0-rc1", canonical},
        {"1.4.0+1", canonical},
        {"1.4.0-rc.1+build.5", canonical},
        {"", "Versionsnummer"},
        {"1.4", "Versionsnummer"},
        {"1.4.0.0", "Versionsnummer"},
        {"v1.4.0", "Versionsnummer"},
        {"1.4.0-", "Versionsnummer"},
        {"1.4.0+", "Versionsnummer"},
        {"1..0", "Versionsnummer"},
        {"18446744073709551616.0.0", "Versionsnummer"},
        {"1.4.0-" + std::string(58, 'a'), canonical},  // 64 characters
        {"1.4.0-" + std::string(59, 'a'), "Versionsnummer zu lang"},
    };
    for (const auto& c : cases) {
        auto v = parse_release_version(c.text);
        EXPECT_EQ(v ? v->text() : v.error(), c.outcome) << c.text;
    }
    // Parts are compared as numbers; as plain text "1.4.10" would sort before "1.4.9".
    EXPECT_LT(*parse_release_version("1.4.9"), *parse_release_version("1.4.10"));
    EXPECT_LT(*parse_release_version("1.4.10"), *parse_release_version("2.0.0"));
}

TEST(CanonicalBase64, LengthAndSpellingAreFixedByTheByteCount) {
    const std::string key = base64_encode(std::vector<std::uint8_t>(32, 0xAB));
    EXPECT_TRUE(decode_canonical_base64(key, 32));
    // 31 bytes would also take 44 characters, but with two '=' instead of one, so the length of
    // the text alone does not settle it.
    EXPECT_FALSE(decode_canonical_base64(key, 31));
    EXPECT_FALSE(decode_canonical_base64(key + "AAAA", 32));
    EXPECT_FALSE(decode_canonical_base64(key.substr(0, 43), 32));
    // The space replaces the first character and keeps the length at 44, so it is the character
    // itself that must be refused and not skipped.
    EXPECT_FALSE(decode_canonical_base64(" " + key.substr(1), 32));
}

}  // namespace
}  // namespace kelvara
