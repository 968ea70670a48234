// SSH keys against the real ssh-keygen: files it writes import, keys we generate it reads, and
// every refusal ends with its message and nothing opened.
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "child_process.hpp"
#include "remote/bcrypt_pbkdf.hpp"
#include "remote/ssh_keys.hpp"
#include "remote/ssh_wire.hpp"
#include "test_support.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"

namespace kelvara {
namespace {

using test::TempDir;

std::string to_string(const std::vector<char>& bytes) { return {bytes.begin(), bytes.end()}; }

// Runs ssh-keygen; its output with the exit status, or nothing when it failed.
std::optional<std::string> ssh_keygen(std::vector<std::string> args) {
    args.insert(args.begin(), "ssh-keygen");
    auto result = test::run_program(args, {}, std::chrono::seconds(30));
    if (result.status != 0) return std::nullopt;
    return to_string(result.out);
}

std::filesystem::path keygen_file(const TempDir& dir, const std::string& name, const std::string& type,
                                  const std::string& passphrase, std::vector<std::string> extra = {}) {
    const auto path = dir / name;
    std::vector<std::string> args{"-q", "-t", type, "-N", passphrase, "-C", "test@kelvara", "-f", path.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    EXPECT_TRUE(ssh_keygen(args)) << "ssh-keygen " << type;
    return path;
}

std::string without_newline(std::string text) {
    while (text.ends_with('\n')) text.pop_back();
    return text;
}

// An encrypted Ed25519 container with the given KDF values; what it encrypts never matters,
// since the limits are checked first.
std::string crafted_key(std::uint32_t rounds, std::size_t salt_size, std::string_view kdf = "bcrypt") {
    SshWriter options;
    options.string(std::vector<std::uint8_t>(salt_size, 7));
    options.u32(rounds);
    const std::array<std::uint8_t, 32> public_key{1};
    SshWriter container;
    container.raw(std::string_view("openssh-key-v1\0", 15));
    container.string("aes256-ctr");
    container.string(kdf);
    container.string(options.buffer().bytes());
    container.u32(1);
    container.string(ed25519_public_blob(public_key));
    container.string(std::vector<std::uint8_t>(64, 9));
    return "-----BEGIN OPENSSH PRIVATE KEY-----\n" + base64_encode(container.buffer().bytes()) +
           "\n-----END OPENSSH PRIVATE KEY-----\n";
}

TEST(BcryptPbkdf, MatchesThePublishedVectors) {
    struct Case {
        std::string password, salt;
        std::uint32_t rounds;
        std::string hex;
    };
    using namespace std::string_literals;
    const Case cases[] = {
        {"password", "salt", 4, "5bbf0cc293587f1c3635555c27796598d47e579071bf427e9d8fbe842aba34d9"},
        {"password", "\0"s, 4, "c12b566235eee04c212598970a579a67"},
        {"\0"s, "salt", 4, "6051be18c2f4f82cbf0efee5471b4bb9"},
        {"password\0"s, "salt\0"s, 4,
         "74d710c5e44c4c94f408fae507b2bf2faa27c8dba9562868b17972eb7f56ac1500be13207559e7dfbfe173e0848e374c0f20488eefd3d1d92150742d30e55090"},
        {"pass\0wor"s, "sa\0l"s, 4, "c2bffd9db38f6569efef4372f4de83c0"},
        {"pass\0word"s, "sa\0lt"s, 4, "4ba4ac3925c0e8d7f0cdb6bb1684a56f"},
        {"password", "salt", 8,
         "e1367ec5151a33faac4cc1c144cd23fa15d5548493ecc99b9b5d9c0d3b27bec76227ea66088b849b20ab7aa478010246e74bba51723fefa9f9474d6508845e8d"},
        {"password", "salt", 42,
         "834b353c4d19f0bc9adc22def5be486db9a0b6537656bd71082072e82f5bf0828adcca200cce7de80bd082a751bd2a2a44195d8af5386d70c687fec6f9de3795f4f5d88343bf03b0b491c3d9ff9360ce6f7bee5e1931f5ef"},
        {"p", "s", 1, "ca"},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> out(c.hex.size() / 2);
        const std::span salt(reinterpret_cast<const std::uint8_t*>(c.salt.data()), c.salt.size());
        ASSERT_TRUE(bcrypt_pbkdf(c.password, salt, c.rounds, out));
        EXPECT_EQ(hex_encode(out), c.hex) << c.rounds << " rounds, " << out.size() << " bytes";
    }
    std::vector<std::uint8_t> out(16);
    const std::uint8_t salt[] = {1};
    EXPECT_FALSE(bcrypt_pbkdf("", salt, 4, out));
    EXPECT_FALSE(bcrypt_pbkdf("pw", salt, 0, out));
    EXPECT_FALSE(bcrypt_pbkdf("pw", {}, 4, out));
}

TEST(SshKeyImport, TakesKeysThatSshKeygenWrites) {
    TempDir dir;
    struct Case {
        const char* name;
        const char* passphrase;
        std::vector<std::string> extra;
    };
    const Case cases[] = {{"plain", "", {}}, {"protected", "pw", {}}, {"one-round", "pw", {"-a", "1"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = keygen_file(dir, c.name, "ed25519", c.passphrase, c.extra);
        auto imported = import_key_file(path, c.passphrase);
        ASSERT_TRUE(imported) << imported.error();
        EXPECT_EQ(imported->private_key.view(), test::read_file(path));  // stored unchanged, encrypted if it was
        EXPECT_EQ(imported->public_key, without_newline(test::read_file(path.string() + ".pub")));
        EXPECT_EQ(imported->key_type, "ssh-ed25519");
        const auto listed = ssh_keygen({"-l", "-E", "sha256", "-f", path.string() + ".pub"});
        ASSERT_TRUE(listed);
        EXPECT_NE(listed->find(" " + imported->fingerprint + " "), std::string::npos) << *listed;
    }
    // An unencrypted key ignores a passphrase; an encrypted one needs the right one.
    EXPECT_TRUE(import_key_file(dir / "plain", "unused"));
    EXPECT_EQ(import_key_file(dir / "protected", "").error(),
              "Diese Schlüsseldatei ist verschlüsselt. Bitte ihre Passphrase eingeben.");
    EXPECT_EQ(import_key_file(dir / "protected", "falsch").error(),
              "Die Passphrase ist falsch oder die verschlüsselte Schlüsseldatei ist beschädigt.");
}

TEST(SshKeyImport, RefusesWhatIsNoEd25519KeyInOpenSshFormat) {
    TempDir dir;
    const std::string only_ed25519 = "Der Import unterstützt derzeit nur Ed25519-Schlüssel.";
    const std::string wrong_format =
        "Erwartet wird ein privater Ed25519-Schlüssel im OpenSSH-Format; .pub, PuTTY/PPK und PEM/PKCS#8 werden nicht "
        "unterstützt.";
    const std::string invalid =
        "Der OpenSSH-Privatschlüssel ist ungültig oder verwendet einen nicht unterstützten Schlüsseltyp.";
    const std::string kdf_limits = "SSH-Schlüssel überschreitet die erlaubten KDF-Grenzen";
    const auto ed25519 = keygen_file(dir, "ed", "ed25519", "");
    const std::string text = test::read_file(ed25519);
    test::write_file(dir / "pkcs8", "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIGw=\n-----END PRIVATE KEY-----\n");

    struct Case {
        std::string name;
        std::string content;  // empty: the file is already there
        std::string message;
    };
    const Case cases[] = {
        {"rsa", "", only_ed25519},
        {"ecdsa", "", only_ed25519},
        {"ed.pub", "", wrong_format},
        {"pkcs8", "", wrong_format},
        {"blank-line", "\n" + text, wrong_format},
        {"bom", "\xEF\xBB\xBF" + text, wrong_format},
        {"not-utf8", "\xFF" + text, "Die Datei ist kein gültiger OpenSSH-Privatschlüssel."},
        {"truncated", text.substr(0, text.size() / 2), invalid},
        {"bad-base64", text.substr(0, 40) + "*" + text.substr(41), invalid},
        {"257-rounds", crafted_key(257, 16), kdf_limits},
        {"0-rounds", crafted_key(0, 16), kdf_limits},
        {"65-byte-salt", crafted_key(16, 65), kdf_limits},
        {"empty-salt", crafted_key(16, 0), kdf_limits},
        {"kdf-none", crafted_key(16, 16, "none"), invalid},  // options where "none" has none
        {"kdf-unknown", crafted_key(16, 16, "scrypt"), kdf_limits},
    };
    keygen_file(dir, "rsa", "rsa", "", {"-b", "1024"});
    keygen_file(dir, "ecdsa", "ecdsa", "");
    for (const Case& c : cases) {
        if (!c.content.empty()) test::write_file(dir / c.name, c.content);
        auto imported = import_key_file(dir / c.name, "pw");
        ASSERT_FALSE(imported) << c.name;
        EXPECT_EQ(imported.error(), c.message) << c.name;
    }
}

TEST(SshKeyImport, ChecksTheFileBeforeReadingIt) {
    TempDir dir;
    const std::string not_regular = "Bitte eine reguläre Schlüsseldatei auswählen.";
    const std::string too_large = "Die Schlüsseldatei darf höchstens 1 MiB groß sein.";
    test::write_file(dir / "exactly-1-mib", std::string(kMaxSshKeyFileSize, 'A'));
    test::write_file(dir / "one-byte-more", std::string(kMaxSshKeyFileSize + 1, 'A'));
    std::filesystem::create_directory(dir / "folder");
    std::filesystem::create_symlink(dir / "exactly-1-mib", dir / "link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const std::pair<std::string, std::string> cases[] = {
        {"missing", "Die ausgewählte Schlüsseldatei ist nicht lesbar."},
        {"folder", not_regular},
        {"link", not_regular},
        {"fifo", not_regular},
        {"one-byte-more", too_large},
        // Passes the size checks and fails only on its content.
        {"exactly-1-mib",
         "Erwartet wird ein privater Ed25519-Schlüssel im OpenSSH-Format; .pub, PuTTY/PPK und PEM/PKCS#8 werden "
         "nicht unterstützt."},
    };
    for (const auto& [name, message] : cases) EXPECT_EQ(import_key_file(dir / name, "").error(), message) << name;
}

TEST(SshKeyImport, ADamagedEncryptedKeyIsNotTakenForTheRightPassphrase) {
    TempDir dir;
    const auto path = keygen_file(dir, "key", "ed25519", "pw", {"-a", "1"});
    // Counter mode: a flipped bit of the ciphertext flips the same bit of the plaintext. Byte 20
    // lies in the key type, byte 60 in the public key, byte 100 in the seed.
    for (const std::size_t at : {20, 60, 100}) {
        auto key = parse_openssh_private_key(test::read_file(path));
        ASSERT_TRUE(key);
        key->private_section.data()[at] ^= 1;
        const auto decrypted = decrypt_private_key(*key, "pw");
        ASSERT_FALSE(decrypted) << at;
        EXPECT_EQ(decrypted.error(), "Die Passphrase ist falsch oder die verschlüsselte Schlüsseldatei ist beschädigt.");
    }
}

TEST(SshKeyGeneration, SshKeygenReadsWhatWeWrite) {
    TempDir dir;
    for (const std::string passphrase : {"", "geheim pw"}) {
        SCOPED_TRACE(passphrase);
        auto generated = generate_key("anna@example.org", passphrase);
        ASSERT_TRUE(generated) << generated.error();
        EXPECT_TRUE(generated->public_key.starts_with("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI"));
        EXPECT_TRUE(generated->public_key.ends_with(" anna@example.org"));
        const auto path = dir / "generated";
        std::filesystem::remove(path);
        test::write_file(path, std::string(generated->private_key.view()));
        std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

        const auto key = parse_openssh_private_key(generated->private_key.view());
        ASSERT_TRUE(key);
        EXPECT_EQ(key->encrypted(), !passphrase.empty());
        if (!passphrase.empty()) {
            EXPECT_EQ(key->cipher, "aes256-ctr");
            EXPECT_EQ(key->kdf, "bcrypt");
            EXPECT_EQ(key->rounds, 16u);
            EXPECT_EQ(key->salt.size(), 16u);
            EXPECT_FALSE(ssh_keygen({"-y", "-P", "", "-f", path.string()}));
        }
        const auto derived = ssh_keygen({"-y", "-P", passphrase, "-f", path.string()});
        ASSERT_TRUE(derived);
        EXPECT_EQ(without_newline(*derived), generated->public_key);

        test::write_file(dir / "generated.pub", generated->public_key + "\n");
        const auto listed = ssh_keygen({"-l", "-E", "sha256", "-f", (dir / "generated.pub").string()});
        ASSERT_TRUE(listed);
        EXPECT_NE(listed->find(" " + generated->fingerprint + " "), std::string::npos) << *listed;
    }
}

TEST(SshKeyOpen, GivesLibsshTheKeyOnlyWithItsPassphrase) {
    TempDir dir;
    auto generated = generate_key("k", "pw");
    ASSERT_TRUE(generated);
    const auto stored = ProtectedSecret::protect(generated->private_key.view());
    ASSERT_TRUE(stored);
    auto opened = open_private_key(*stored, "pw");
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(ssh_key_type(opened->get()), SSH_KEYTYPE_ED25519);
    EXPECT_TRUE(ssh_key_is_private(opened->get()));
    char* exported = nullptr;
    ASSERT_EQ(ssh_pki_export_pubkey_base64(opened->get(), &exported), SSH_OK);
    EXPECT_NE(generated->public_key.find(exported), std::string::npos);
    ssh_string_free_char(exported);

    const std::string invalid_for_use = "SSH-Schlüssel oder Passphrase ungültig; KDF-Grenzen beachten.";
    const auto rsa = keygen_file(dir, "rsa", "rsa", "", {"-b", "1024"});
    const std::pair<std::string, std::string> failures[] = {
        {std::string(generated->private_key.view()), invalid_for_use},  // no passphrase
        {crafted_key(257, 16), invalid_for_use},
        {crafted_key(16, 65), invalid_for_use},
        {test::read_file(rsa), "Die SSH-Anmeldung unterstützt derzeit Ed25519-Privatschlüssel."},
        {"ssh-ed25519 AAAA", "Ungültiger OpenSSH-Privatschlüssel."},
        {std::string(kMaxSshKeyFileSize + 1, 'A'), "SSH-Schlüssel oder Passphrase ist zu groß."},
    };
    for (const auto& [text, message] : failures) {
        const auto secret = ProtectedSecret::protect(text);
        ASSERT_TRUE(secret);
        EXPECT_EQ(open_private_key(*secret, "").error(), message) << text.substr(0, 40);
    }
    EXPECT_EQ(open_private_key(*stored, std::string(kMaxSshPassphraseSize + 1, 'p')).error(),
              "SSH-Schlüssel oder Passphrase ist zu groß.");
}

TEST(SshKeyImport, RunsOnItsOwnThreadAndAnswersOnce) {
    TempDir dir;
    const auto path = keygen_file(dir, "key", "ed25519", "");
    auto receiver = start_key_import(path, WipedBuffer::copy_of(""));
    ASSERT_TRUE(receiver);
    auto result = receiver->receive_for(std::chrono::seconds(30));
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result);
    EXPECT_FALSE(receiver->receive_for(std::chrono::seconds(30)));  // one answer, then the thread is gone
}

TEST(SshPublicKey, LinesAndFileNames) {
    const std::array<std::uint8_t, 32> key{};
    const auto blob = ed25519_public_blob(key);
    const std::string base = "ssh-ed25519 " + base64_encode(blob);
    EXPECT_EQ(public_key_line(blob, ""), base);
    EXPECT_EQ(public_key_line(blob, "a b"), base + " a b");
    // A comment from a key file can not break the line or the vault's UTF-8.
    EXPECT_EQ(public_key_line(blob, "a\nssh-ed25519 AAAA evil"), base + " a?ssh-ed25519 AAAA evil");
    EXPECT_EQ(public_key_line(blob, "\xFF\xFEx"), base + " ??x");

    const std::pair<std::string, std::string> names[] = {
        {"Mein Server #1", "Mein_Server__1.pub"}, {"!!!", "ssh_key.pub"},         {"", "ssh_key.pub"},
        {"_a_", "a.pub"},                         {"a/b\\c", "a_b_c.pub"},         {"Über-Größe", "Über-Größe.pub"},
        {"日本 key²", "日本_key².pub"},            {"../etc/passwd", "etc_passwd.pub"},
    };
    for (const auto& [title, file] : names) EXPECT_EQ(public_key_file_name(title), file) << title;
}

TEST(SshPublicKey, ExportWritesExactlyTheLine) {
    TempDir dir;
    test::write_file(dir / "key.pub", std::string(4096, 'x'));
    ASSERT_TRUE(write_public_key_file(dir / "key.pub", "ssh-ed25519 AAAA k"));
    EXPECT_EQ(test::read_file(dir / "key.pub"), "ssh-ed25519 AAAA k");
    EXPECT_EQ(write_public_key_file(dir / "missing" / "key.pub", "x").error(), "Datei oder Ordner nicht gefunden (os error 2)");
}

}  // namespace
}  // namespace kelvara
