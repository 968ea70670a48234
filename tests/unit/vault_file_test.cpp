/*
 * Seals small vaults into temporary files, opens them again and checks the file layout, the error
 * texts and the key derivation. Most tests call write_vault, then read the file as ordered JSON,
 * change a field, write it back and pass it to open_error, which turns the outcome into a text.
 * write_vault and open_error default to the same password, so a plain call succeeds unless the
 * file was changed. Fast derivation parameters keep the many openings cheap. Each test builds its
 * own directory and vault, so none depends on another.
 */
#include "vault/vault_file.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "util/base64.hpp"
#include "vault/vault_store.hpp"

namespace kelvara {
namespace {

using test::kFastKdf;

// Wrong password, wrong key file and altered ciphertext must all give exactly this text, so that
// the message does not reveal which of them was at fault.
const std::string kDecryptText = "Entschlüsselung fehlgeschlagen. Prüfe Master-Passwort, Schlüsseldatei und Tresordatei.";

// The member order matters: dir is initialised first because both paths are built from it.
// key_file is only a path until write_vault creates the file.
struct Sealed {
    test::TempDir dir;
    std::filesystem::path vault = dir / "vault.klv";
    std::filesystem::path key_file = dir / "key.klkey";
};

// Dereferences the result unchecked, so pass only parameters that derive_key accepts. A null
// key_file derives from the password alone.
LockedKey key_of(std::string_view password, const Salt& salt, const LockedKey* key_file = nullptr) {
    return *derive_key(password, salt, kFastKdf, key_file);
}

// A vault file sealed with the fast parameters; format 2 when `with_key_file`.
void write_vault(Sealed& s, const VaultData& data, bool with_key_file = false) {
    Salt salt{};
    // A fixed salt makes its Base64 text predictable: three bytes of 3 encode as "AwMD", which
    // ExactLayout expects to find in the file.
    salt.fill(3);
    std::optional<LockedKey> file_key;
    if (with_key_file) {
        std::array<std::uint8_t, 32> raw{};
        raw.fill(0x42);
        test::write_file(s.key_file, std::string(key_file_bytes(raw).view()));
        // The key is read back from the file just written, so sealing uses the same key file path
        // that opening will use.
        file_key = *read_key_file(s.key_file);
    }
    // The pointer refers into file_key, which must stay alive until the derivation returns.
    auto key = key_of("master-pass", salt, file_key ? &*file_key : nullptr);
    test::write_file(s.vault, *seal_vault(data, key, salt, kFastKdf, with_key_file ? 2 : 1));
}

VaultData sample_data() {
    VaultData data;
    data.entries.push_back(test::make_entry("e1", "Bank", "s3cret-Ä"));
    data.projects.push_back({"p1", "Privat"});
    return data;
}

// Returns an empty string when the vault opens, so comparing with "" checks for success and any
// other text is the error shown to the user.
std::string open_error(const std::filesystem::path& path, std::string_view password = "master-pass",
                       std::optional<std::filesystem::path> key_file = std::nullopt) {
    auto vault = open_vault(path, password, key_file, std::nullopt);
    return vault ? std::string() : vault.error().text();
}

TEST(VaultFile, RoundTripBothFormats) {
    for (bool with_key_file : {false, true}) {
        Sealed s;
        write_vault(s, sample_data(), with_key_file);
        // In the format 1 pass write_vault has not created s.key_file, so this already succeeds
        // with a path to a file that does not exist.
        auto vault = open_vault(s.vault, "master-pass", s.key_file, std::nullopt);
        ASSERT_TRUE(vault) << vault.error().text();
        EXPECT_EQ(vault->format(), with_key_file ? 2u : 1u);
        EXPECT_EQ(vault->params, kFastKdf);
        EXPECT_EQ(vault->data.entries.at(0).title, "Bank");
        EXPECT_EQ(test::reveal(vault->data.entries[0].password), "s3cret-Ä");
        if (!with_key_file) {
            // A key file given to a format-1 vault is ignored.
            EXPECT_TRUE(open_vault(s.vault, "master-pass", s.dir / "missing.klkey", std::nullopt));
        }
    }
}

TEST(VaultFile, ExactLayout) {
    Sealed s;
    write_vault(s, sample_data());
    const std::string file = test::read_file(s.vault);
    // Ordered parsing is essential here: it keeps the keys as they stand in the file, so dumping
    // again can reproduce it byte for byte.
    const auto parsed = *parse_ordered_json(file);
    // The same bytes as a two-space pretty print in declared key order, without final newline.
    EXPECT_EQ(file, parsed.dump(2));
    // The comparison stops at the opening quote of the nonce, since its value and the ciphertext
    // change with every seal.
    EXPECT_TRUE(file.starts_with("{\n  \"magic\": \"KLVAULT\",\n  \"format\": 1,\n  \"kdf\": {\n    \"algo\": \"argon2id\",\n"
                                 "    \"m_cost\": 8,\n    \"t_cost\": 1,\n    \"p_cost\": 1,\n    \"salt\": \"AwMDAwMDAwMDAwMDAwMDAw==\"\n"
                                 "  },\n  \"nonce\": \""))
        << file;
    std::vector<std::string> keys;
    for (const auto& [key, value] : parsed.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"magic", "format", "kdf", "nonce", "ciphertext"}));
    EXPECT_EQ(base64_decode(parsed["nonce"].get<std::string>())->size(), 24u);
    EXPECT_FALSE(file.ends_with("\n"));
}

TEST(VaultFile, TwoSealsDifferOnlyInNonceAndCiphertext) {
    Salt salt{};
    auto key = key_of("pw", salt);
    const auto data = sample_data();
    // Data, key, salt and parameters are the same in both calls, so any difference must come from
    // the nonce that seal_vault picks for itself.
    auto a = *parse_ordered_json(*seal_vault(data, key, salt, kFastKdf, 1));
    auto b = *parse_ordered_json(*seal_vault(data, key, salt, kFastKdf, 1));
    EXPECT_NE(a["nonce"], b["nonce"]);
    EXPECT_NE(a["ciphertext"], b["ciphertext"]);
    // What remains is magic, format and the kdf block, which must match exactly.
    a.erase("nonce"), a.erase("ciphertext"), b.erase("nonce"), b.erase("ciphertext");
    EXPECT_EQ(a, b);
}

TEST(VaultFile, WrongSecretsAndTamperingLookAlike) {
    Sealed s;
    write_vault(s, sample_data(), true);
    // A missing key file gets its own message, because the format number stands readable in the
    // envelope and no secret is needed to notice it.
    EXPECT_EQ(open_error(s.vault), "Dieser Tresor benötigt seine separate Schlüsseldatei (.klkey).");
    EXPECT_EQ(open_error(s.vault, "wrong", s.key_file), kDecryptText);

    std::array<std::uint8_t, 32> other{};
    // This key file is well formed but holds other bytes, so it passes read_key_file's checks and
    // the failure shows up only at decryption.
    test::write_file(s.dir / "other.klkey", std::string(key_file_bytes(other).view()));
    EXPECT_EQ(open_error(s.vault, "master-pass", s.dir / "other.klkey"), kDecryptText);

    auto file = *parse_ordered_json(test::read_file(s.vault));
    auto bytes = *base64_decode(file["ciphertext"].get<std::string>());
    // One bit flips in the decoded bytes, which are then encoded again. The JSON and Base64 stay
    // valid, so only the check of the ciphertext itself can fail.
    bytes[bytes.size() / 2] ^= 1;
    file["ciphertext"] = base64_encode(bytes);
    test::write_file(s.vault, file.dump(2));
    EXPECT_EQ(open_error(s.vault, "master-pass", s.key_file), kDecryptText);
}

// A large vault is decrypted by one thread while another checks its tag, and read by both: a
// change anywhere in it, or a wrong password, fails as with a small one.
TEST(VaultFile, LargeVaultsOpenOnTwoThreads) {
    Sealed s;
    VaultData data;
    for (int i = 0; i < 6000; ++i)
        data.entries.push_back(test::make_entry("e" + std::to_string(i), "Konto " + std::to_string(i), "pw-" + std::to_string(i)));
    write_vault(s, data);
    auto vault = open_vault(s.vault, "master-pass", std::nullopt, std::nullopt);
    ASSERT_TRUE(vault) << vault.error().text();
    // Asserted, because the next lines index entries 5999 and 4000.
    ASSERT_EQ(vault->data.entries.size(), 6000u);
    EXPECT_EQ(vault->data.entries[5999].title, "Konto 5999");
    EXPECT_EQ(test::reveal(vault->data.entries[4000].password), "pw-4000");
    EXPECT_EQ(open_error(s.vault, "wrong"), kDecryptText);

    const auto good = *parse_ordered_json(test::read_file(s.vault));
    const auto sealed = *base64_decode(good["ciphertext"].get<std::string>());
    // Guards the premise of the test: should entries ever shrink so that 6000 of them fit into 1
    // MiB (1048576 bytes), it stops here instead of passing on a small vault.
    ASSERT_GT(sealed.size(), std::size_t{1} << 20);
    // Covers the first byte, one well inside, the last byte before the final 16, and the very last
    // byte.
    for (const std::size_t at : {std::size_t{0}, sealed.size() / 3, sealed.size() - 17, sealed.size() - 1}) {
        // Starts from the intact bytes each time, so exactly one byte is wrong per round and a
        // failure can be tied to its offset.
        auto changed = sealed;
        changed[at] ^= 0x20;
        auto file = good;
        file["ciphertext"] = base64_encode(changed);
        test::write_file(s.vault, file.dump(2));
        EXPECT_EQ(open_error(s.vault), kDecryptText) << at;
    }
}

TEST(VaultFile, EnvelopeChecksInOrder) {
    Sealed s;
    write_vault(s, sample_data());
    const auto good = *parse_ordered_json(test::read_file(s.vault));
    struct Case {
        // Edits a fresh copy of the good envelope, so rows do not affect one another and can be
        // added in any order.
        std::function<void(ordered_json&)> change;
        std::string error;
    };
    const std::string params = "Format-Fehler: Nicht unterstützte Argon2id-Parameter";
    const std::string salt_nonce = "Format-Fehler: Ungültiger Salt oder ungültige Nonce";
    const std::string salt15 = base64_encode(std::vector<std::uint8_t>(15, 1));
    // Where two fields are bad, the row fixes which error wins. A p_cost of 9 is refused by the
    // envelope's own limits, while 0 gets past them and is refused as an Argon2 parameter, with a
    // different message.
    const Case cases[] = {
        {[](auto& f) { f["magic"] = "KLVAULT "; }, "Format-Fehler: Keine gültige Tresordatei"},
        {[](auto& f) { f["format"] = 3; }, "Format-Fehler: Dateiformat 3 wird von dieser Version nicht unterstützt"},
        {[](auto& f) { f["kdf"]["algo"] = "argon2i"; }, params},
        {[](auto& f) { f["kdf"]["t_cost"] = 11; }, params},
        {[](auto& f) { f["kdf"]["p_cost"] = 9; }, params},
        {[](auto& f) { f["kdf"]["m_cost"] = 262145; }, params},
        // At the limit the parameters pass; the 15-byte salt is what fails, before any derivation.
        {[&](auto& f) { f["kdf"]["m_cost"] = 262144, f["kdf"]["salt"] = salt15; }, salt_nonce},
        {[](auto& f) { f["nonce"] = base64_encode(std::vector<std::uint8_t>(12, 1)); }, salt_nonce},
        {[](auto& f) {
             // The template keyword is required because f has a deduced type; without it the <
             // after get would be read as less-than.
             auto salt = f["kdf"]["salt"].template get<std::string>();
             // 16 salt bytes encode to 24 characters; cutting two leaves 22, which is no longer
             // canonical Base64.
             f["kdf"]["salt"] = salt.substr(0, salt.size() - 2);  // "==" dropped
         },
         ""},
        {[](auto& f) { f["kdf"]["p_cost"] = 0; }, "Argon2-Parameter ungültig: "},
        // The ciphertext is decoded while the key is derived; its error still comes first.
        {[](auto& f) { f["kdf"]["p_cost"] = 0, f["ciphertext"] = "AAA*"; }, ""},
        {[](auto& f) { f["ciphertext"] = "AAA"; }, ""},
        {[](auto& f) { f.erase("nonce"); }, "Format-Fehler: JSON"},
        {[](auto& f) { f["format"] = -1; }, "Format-Fehler: JSON"},
        {[](auto& f) { f["ciphertext"] = ""; }, kDecryptText},
    };
    for (const auto& c : cases) {
        auto file = good;
        c.change(file);
        test::write_file(s.vault, file.dump(2));
        const std::string error = open_error(s.vault);
        // An empty expectation means that the error must come from Base64 decoding; the rest of
        // that message is left open.
        if (c.error.empty()) {
            EXPECT_TRUE(error.starts_with("Format-Fehler: Base64")) << error;
        } else {
            // Compares beginnings only, since some expected texts, such as the JSON and Argon2
            // ones, are followed by details.
            EXPECT_TRUE(error.starts_with(c.error)) << error << " / expected " << c.error;
        }
    }
    // Well-formed JSON that is not an envelope object is reported as a JSON format error too.
    test::write_file(s.vault, std::string(128, '[') + std::string(128, ']'));
    EXPECT_TRUE(open_error(s.vault).starts_with("Format-Fehler: JSON")) << open_error(s.vault);
}

// The derivation starts from the fields this program writes before the ciphertext; a file laid
// out otherwise, or with them beyond the first bytes, opens all the same.
TEST(VaultFile, OpensWhateverTheLayoutOfItsFields) {
    Sealed s;
    write_vault(s, sample_data());
    const auto good = *parse_ordered_json(test::read_file(s.vault));
    ordered_json ciphertext_first;
    // ordered_json writes keys in the order of insertion, so assigning this one first moves it to
    // the front of the file.
    ciphertext_first["ciphertext"] = good["ciphertext"];
    for (const auto& [key, value] : good.items())
        if (key != "ciphertext") ciphertext_first[key] = value;
    ordered_json long_start;
    // An unknown field is tolerated, and its 5000 characters push all the known ones far from the
    // start of the file.
    long_start["note"] = std::string(5000, 'x');
    for (const auto& [key, value] : good.items()) long_start[key] = value;
    for (const auto& file : {ciphertext_first, long_start, good}) {
        test::write_file(s.vault, file.dump(2));
        auto vault = open_vault(s.vault, "master-pass", std::nullopt, std::nullopt);
        ASSERT_TRUE(vault) << vault.error().text();
        EXPECT_EQ(vault->data.entries.size(), sample_data().entries.size());
    }
}

// JSON faults are named where they are.
TEST(VaultFile, JsonFaultsNameTheirByte) {
    const std::string envelope = R"({"magic":"KLVAULT1","format":1,"kdf":{"algo":"argon2id","m_cost":8,"t_cost":1,)"
                                 R"("p_cost":1,"salt":"AAAAAAAAAAAAAAAAAAAAAA=="},"nonce":"AAAA","ciphertext":"AAAA"})";
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {envelope + " x", "JSON: ungültiger Inhalt an Byte " + std::to_string(envelope.size() + 1)},
        {"{\"magic\":\"KLVAULT1\",\"format\":1,\"kdf\":tru}", "JSON: ungültiger Inhalt an Byte 37"},
        {"{\"magic\" \"KLVAULT1\"}", "JSON: ungültiger Inhalt an Byte 9"},
    };
    for (const auto& c : cases) {
        // Called directly, the parser returns the bare message; errors from open_vault carry
        // "Format-Fehler: " in front.
        auto parsed = parse_vault_envelope(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
}

TEST(VaultFile, SizeLimitIsExactly32MiB) {
    Sealed s;
    write_vault(s, sample_data());
    std::string file = test::read_file(s.vault);
    // White space keeps the file valid while it reaches the limit.
    file.insert(1, kMaxVaultFileSize - file.size(), ' ');
    test::write_file(s.vault, file);
    EXPECT_EQ(open_error(s.vault), "");
    // A file of exactly the limit opened above; a single further blank makes it too large.
    file.insert(1, " ");
    test::write_file(s.vault, file);
    EXPECT_EQ(open_error(s.vault), "Format-Fehler: Datei ist zu groß (max. 32 MiB)");
}

TEST(VaultFile, KeyFileRules) {
    test::TempDir dir;
    std::array<std::uint8_t, 32> raw{};
    raw.fill(5);
    const std::string good(key_file_bytes(raw).view());
    // An 8-byte header followed by the 32 raw key bytes; substr(8) below therefore swaps the
    // header and keeps the key.
    ASSERT_EQ(good.size(), 40u);
    const std::string invalid = "Die ausgewählte Datei ist keine gültige Kelvara-Schlüsseldatei.";
    struct Case {
        std::string content;
        bool ok;
    };
    for (const auto& [content, ok] : {Case{good, true}, Case{"KLKEY02\n" + good.substr(8), false},
                                      Case{good + "x", false}, Case{good.substr(0, 39), false}, Case{"", false}}) {
        test::write_file(dir / "k", content);
        auto key = read_key_file(dir / "k");
        EXPECT_EQ(key.has_value(), ok) << content.size();
        if (key) {
            EXPECT_EQ(key->bytes()[0], 5);
        } else {
            // Wrong header, one byte too many, one too few and no content share one message,
            // unlike a file that cannot be read, which is an I/O error.
            EXPECT_EQ(key.error().text(), invalid);
        }
    }
    EXPECT_TRUE(read_key_file(dir / "missing").error().text().starts_with("E/A-Fehler: "));
}

TEST(DeriveKey, FastPathMatchesReference) {
    Salt salt{};
    salt.fill(9);
    const KdfParams params{64, 2, 1};
    auto fast = derive_key("pässwort", salt, params, nullptr);
    auto reference = detail::derive_key_reference("pässwort", salt, params, nullptr);
    ASSERT_TRUE(fast && reference);
    // Copies both keys into vectors for comparison. The parentheses matter: braces would make a
    // vector holding the two iterators.
    EXPECT_EQ(std::vector(fast->bytes().begin(), fast->bytes().end()),
              std::vector(reference->bytes().begin(), reference->bytes().end()));
    // The key file is Argon2's secret input: it changes the key.
    std::array<std::uint8_t, 32> raw{};
    auto file_key = LockedKey::lock(raw);
    auto with_file = derive_key("pässwort", salt, params, &file_key);
    EXPECT_NE(std::vector(fast->bytes().begin(), fast->bytes().end()),
              std::vector(with_file->bytes().begin(), with_file->bytes().end()));
    // A zero as the last parameter must come back as an error value of its own kind, not as a key.
    EXPECT_EQ(derive_key("x", salt, {64, 1, 0}, nullptr).error().kind, VaultErrorKind::ArgonParams);
}

TEST(DeriveKey, DefaultParametersAgreeToo) {
    Salt salt{};
    salt.fill(1);
    // Repeats the comparison with the parameters KdfParams{} supplies, so agreement is not shown
    // for a small setting alone.
    auto fast = derive_key("master", salt, KdfParams{}, nullptr);
    auto reference = detail::derive_key_reference("master", salt, KdfParams{}, nullptr);
    ASSERT_TRUE(fast && reference);
    EXPECT_EQ(std::vector(fast->bytes().begin(), fast->bytes().end()),
              std::vector(reference->bytes().begin(), reference->bytes().end()));
}

}  // namespace
}  // namespace kelvara
