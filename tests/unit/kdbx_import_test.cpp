// KeePass databases written by KeePassXC (keepassxc-cli) and by pykeepass, read into our model,
// and damaged files refused with the reason.
#include <gtest/gtest.h>

#include <algorithm>

#include "interchange/kdbx_reader.hpp"
#include "util/base64.hpp"
#include "kdbx_peers.hpp"
#include "imported_lookup.hpp"

namespace kelvara {
namespace {

using test::TempDir;

constexpr std::int64_t kNow = 1800000000;

class KdbxImport : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::have_kdbx_peers()) FAIL() << "keepassxc-cli or python3-pykeepass missing: scripts/setup-deps installs them";
    }
    TempDir dir;
};

using test::find;
using test::project_of;

bool skipped(const ImportedData& data, std::string_view title, std::string_view reason_part) {
    return std::any_of(data.skipped.begin(), data.skipped.end(), [&](const SkippedItem& s) {
        return s.title == title && s.reason.find(reason_part) != std::string::npos;
    });
}

// Everything the fixture script's "full" content holds, as our model has it.
void expect_full_content(const ImportedData& data, const std::string& public_key) {
    std::string listed;
    for (const auto& e : data.entries) listed += e.title + " (" + std::string(entry_kind_name(e.kind)) + ") ";
    ASSERT_EQ(data.entries.size(), 6u) << listed;
    const Entry* root = find(data, "Wurzel-Login", EntryKind::Login);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->username, "root-user");
    EXPECT_EQ(test::reveal(root->password), "root-pw");
    EXPECT_EQ(root->url, "https://root.example");
    EXPECT_EQ(test::reveal(root->notes), "Notiz\nzweite Zeile\n\nPIN: 1234\nKundennummer: K-42");
    EXPECT_EQ(root->tags, (std::vector<std::string>{"privat", "alt"}));
    EXPECT_EQ(project_of(data, *root), "");
    EXPECT_EQ(root->created, 1614594030);
    EXPECT_EQ(root->updated, 1614680430);

    const Entry* mail = find(data, "Mail", EntryKind::Login);
    ASSERT_NE(mail, nullptr);
    EXPECT_EQ(test::reveal(mail->password), "m@il-Päss");  // not the one in its history
    EXPECT_EQ(project_of(data, *mail), "Arbeit");
    const Entry* mail_code = find(data, "Mail", EntryKind::Totp);
    ASSERT_NE(mail_code, nullptr);
    EXPECT_EQ(test::reveal(mail_code->password), "JBSWY3DPEHPK3PXP");
    EXPECT_EQ(mail_code->totp, TotpSettings{});
    EXPECT_EQ(mail_code->username, "anna");
    EXPECT_EQ(project_of(data, *mail_code), "Arbeit");

    const Entry* server = find(data, "Web-Server", EntryKind::Server);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->host, "web.example");
    EXPECT_EQ(server->port, 2222);
    EXPECT_EQ(server->username, "deploy");
    EXPECT_EQ(test::reveal(server->password), "srv-pw");
    EXPECT_EQ(project_of(data, *server), "Arbeit / Server");

    const Entry* old_code = find(data, "Altes TOTP", EntryKind::Totp);
    ASSERT_NE(old_code, nullptr);
    EXPECT_EQ(test::reveal(old_code->password), "GEZDGNBVGY3TQOJQ");
    EXPECT_EQ(old_code->totp.digits, 8);
    EXPECT_EQ(old_code->username, "bob");
    EXPECT_EQ(find(data, "Altes TOTP", EntryKind::Login), nullptr);

    const Entry* key = find(data, "Deploy-Schlüssel", EntryKind::SshKey);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->ssh_public_key, public_key);
    EXPECT_EQ(key->ssh_key_type, "ssh-ed25519");
    EXPECT_TRUE(test::reveal(key->ssh_private_key).starts_with("-----BEGIN OPENSSH PRIVATE KEY-----"));
    EXPECT_EQ(project_of(data, *key), "SSH");

    std::vector<std::string> projects;
    for (const auto& p : data.projects) projects.push_back(p.name);
    std::sort(projects.begin(), projects.end());
    EXPECT_EQ(projects, (std::vector<std::string>{"Arbeit", "Arbeit / Server", "SSH"}));
    EXPECT_TRUE(skipped(data, "Gelöscht", "Papierkorb"));
    EXPECT_TRUE(skipped(data, "Mail", "foto.jpg"));
    EXPECT_EQ(data.skipped.size(), 2u);
}

std::string make_ssh_key(const TempDir& dir) {
    const auto key = dir / "id_ed25519";
    EXPECT_EQ(test::run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "deploy@kelvara", "-f", key.string()}).status, 0);
    std::string pub = test::read_file(key.string() + ".pub");
    while (!pub.empty() && (pub.back() == '\n' || pub.back() == '\r')) pub.pop_back();
    return pub;
}

TEST_F(KdbxImport, Kdbx4WrittenByKeePassXcWithPasswordAndKeyFile) {
    const auto db = dir / "c4.kdbx";
    ASSERT_TRUE(test::make_fixture(db, {"--content", "none"}));
    // keepassxc-cli writes the database itself from here on (KDBX 4, Argon2id, ChaCha20).
    ASSERT_EQ(test::keepassxc({"mkdir", "-q", db.string(), "Privat"}, "pw\n").status, 0);
    ASSERT_EQ(test::keepassxc({"mkdir", "-q", db.string(), "Privat/Bank"}, "pw\n").status, 0);
    ASSERT_EQ(test::keepassxc({"add", "-q", "-u", "kunde", "--url", "https://bank.example", "--notes", "Zeile 1\nZeile 2", "-p",
                               db.string(), "Privat/Bank/Konto"},
                              "pw\nGeh€im \"1\" <&>\n")
                  .status,
              0);
    ASSERT_EQ(test::keepassxc({"add", "-q", "-u", "ich", "-p", db.string(), "Notizbuch"}, "pw\nzweites\n").status, 0);
    const auto key_file = dir / "db.key";
    ASSERT_EQ(test::keepassxc({"db-edit", "-q", "--set-key-file", key_file.string(), db.string()}, "pw\n").status, 0);

    const auto bytes = test::file_bytes(db);
    auto data = import_kdbx(bytes, "pw", key_file, kNow);
    ASSERT_TRUE(data) << data.error();
    EXPECT_EQ(data->format, "KeePass (KDBX 4.0)");
    ASSERT_EQ(data->entries.size(), 2u);
    const Entry* konto = find(*data, "Konto", EntryKind::Login);
    ASSERT_NE(konto, nullptr);
    EXPECT_EQ(konto->username, "kunde");
    EXPECT_EQ(test::reveal(konto->password), "Geh€im \"1\" <&>");
    EXPECT_EQ(konto->url, "https://bank.example");
    EXPECT_EQ(test::reveal(konto->notes), "Zeile 1\nZeile 2");
    EXPECT_EQ(project_of(*data, *konto), "Privat / Bank");
    EXPECT_GT(konto->created, 1700000000);
    const Entry* notebook = find(*data, "Notizbuch", EntryKind::Login);
    ASSERT_NE(notebook, nullptr);
    EXPECT_EQ(project_of(*data, *notebook), "");
    EXPECT_EQ(test::reveal(notebook->password), "zweites");

    // Without the key file, or with the wrong password, nothing opens.
    auto no_key = import_kdbx(bytes, "pw", std::nullopt, kNow);
    ASSERT_FALSE(no_key);
    EXPECT_EQ(no_key.error(), "Falsches Passwort oder falsche Schlüsseldatei");
    EXPECT_FALSE(import_kdbx(bytes, "falsch", key_file, kNow));
}

struct FixtureCase {
    const char* name;
    std::vector<std::string> args;
    bool from_keepassxc_31;  // starts from a KDBX 3.1 database made by keepassxc-cli db-create
    const char* format;
};

class KdbxFixtureImport : public KdbxImport, public ::testing::WithParamInterface<FixtureCase> {};

TEST_P(KdbxFixtureImport, EveryFieldInPlace) {
    const auto& c = GetParam();
    const std::string public_key = make_ssh_key(dir);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--ssh-key", (dir / "id_ed25519").string()});
    if (c.from_keepassxc_31) {
        const auto base = dir / "base.kdbx";
        ASSERT_EQ(test::keepassxc({"db-create", "-q", "-p", "-t", "100", base.string()}, "pw\npw\n").status, 0);
        args.insert(args.end(), {"--base", base.string()});
    }
    const auto db = dir / "full.kdbx";
    ASSERT_TRUE(test::make_fixture(db, args));
    auto data = import_kdbx(test::file_bytes(db), "pw", std::nullopt, kNow);
    ASSERT_TRUE(data) << data.error();
    EXPECT_EQ(data->format, c.format);
    expect_full_content(*data, public_key);
}

INSTANTIATE_TEST_SUITE_P(Formats, KdbxFixtureImport,
                         ::testing::Values(FixtureCase{"Kdbx4Argon2idChaCha20", {"--kdf", "argon2id", "--cipher", "chacha20"}, false, "KeePass (KDBX 4.0)"},
                                           FixtureCase{"Kdbx4Argon2dAes", {"--kdf", "argon2d", "--cipher", "aes256"}, false, "KeePass (KDBX 4.0)"},
                                           FixtureCase{"Kdbx31AesKdfSalsa20", {}, true, "KeePass (KDBX 3.1)"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(KdbxImport, KeyFilesOfEveryKind) {
    struct KeyCase {
        const char* name;
        std::string content;
    };
    const std::string hex64 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    const std::vector<KeyCase> cases = {
        {"xml-v1", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KeyFile><Meta><Version>1.00</Version></Meta><Key>"
                   "<Data>ABEiM0RVZneImaq7zN3u/wARIjNEVWZ3iJmqu8zd7v8=</Data></Key></KeyFile>\n"},
        {"xml-v2", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KeyFile>\n<Meta><Version>2.0</Version></Meta>\n<Key>\n"
                   "<Data Hash=\"4773D12E\">\n 00112233 44556677 8899AABB CCDDEEFF\n 00112233 44556677 8899AABB CCDDEEFF\n</Data>\n"
                   "</Key>\n</KeyFile>\n"},
        {"raw32", std::string("0123456789abcdef0123456789ABCDEF")},
        {"hex64", hex64},
        {"hashed", std::string(300, 'k') + "\x01\x02"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto key = dir / (std::string(c.name) + ".key");
        test::write_file(key, c.content);
        const auto db = dir / (std::string(c.name) + ".kdbx");
        ASSERT_TRUE(test::make_fixture(db, {"--content", "none", "--keyfile", key.string()}));
        // keepassxc-cli agrees that the key file opens the database.
        ASSERT_EQ(test::keepassxc({"ls", "-q", "-k", key.string(), db.string()}, "pw\n").status, 0);
        auto data = import_kdbx(test::file_bytes(db), "pw", key, kNow);
        EXPECT_TRUE(data) << data.error();
    }
    // A v2 file whose check sum does not match its key.
    const auto broken = dir / "broken.key";
    test::write_file(broken, std::string(cases[1].content).replace(cases[1].content.find("4773D12E"), 8, "00000000"));
    auto refused = import_kdbx(test::file_bytes(dir / "xml-v2.kdbx"), "pw", broken, kNow);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Schlüsseldatei: Prüfsumme stimmt nicht");
}

TEST_F(KdbxImport, DamagedFilesNameWhatIsWrong) {
    const auto db = dir / "small.kdbx";
    ASSERT_TRUE(test::make_fixture(db, {"--content", "none", "--cipher", "aes256"}));
    ASSERT_EQ(test::keepassxc({"add", "-q", "-u", "u", "-p", db.string(), "Eins"}, "pw\ngeheim\n").status, 0);
    const auto good = test::file_bytes(db);
    ASSERT_TRUE(import_kdbx(good, "pw", std::nullopt, kNow));
    auto header = kdbx::parse_outer_header(good);
    ASSERT_TRUE(header);
    const std::size_t first_block = header->size + 64;

    struct Damage {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string password;
        std::string message;
    };
    auto changed = [&](auto edit) {
        auto b = good;
        edit(b);
        return b;
    };
    std::vector<Damage> cases = {
        {"not kdbx", {'h', 'a', 'l', 'l', 'o', ' ', 'w', 'e', 'l', 't', '!', '!', '!'}, "pw", "Keine KeePass-Datenbank (KDBX)"},
        {"truncated", changed([](auto& b) { b.resize(b.size() - 100); }), "pw", "Die Datei ist abgeschnitten: Block bei Byte " + std::to_string(first_block)},
        {"block byte flipped", changed([&](auto& b) { b[first_block + 40] ^= 1; }), "pw",
         "Die Datei ist beschädigt: beschädigter Block bei Byte " + std::to_string(first_block)},
        {"block hmac flipped", changed([&](auto& b) { b[first_block] ^= 0x80; }), "pw",
         "Die Datei ist beschädigt: beschädigter Block bei Byte " + std::to_string(first_block)},
        {"header byte flipped", changed([&](auto& b) { b[50] ^= 1; /* inside the master seed */ }), "pw", "Prüfsumme der Kopfdaten stimmt nicht"},
        {"huge header field", changed([](auto& b) { b[13] = 0xff, b[14] = 0xff, b[15] = 0xff, b[16] = 0x7f; }), "pw",
         "Kopfdatenfeld 2 bei Byte 12 ist zu groß (2147483647 Bytes)"},
        {"twofish", changed([](auto& b) {
             const std::uint8_t twofish[16] = {0xad, 0x68, 0xf2, 0x9f, 0x57, 0x6f, 0x4b, 0xb9, 0xa3, 0x6a, 0xd4, 0x7a, 0xf9, 0x65, 0x34, 0x6c};
             std::copy(twofish, twofish + 16, b.begin() + 17);
         }),
         "pw", "Twofish wird nicht unterstützt"},
        {"endless key derivation", changed([](auto& b) {
             const std::uint8_t key[] = {'I', 8, 0, 0, 0};
             auto at = std::search(b.begin(), b.begin() + 300, std::begin(key), std::end(key));
             std::fill(at + 5, at + 13, 0x7f);
         }),
         "pw", "Die Durchläufe der Schlüsselableitung (Argon2) sind zu viele"},
        {"wrong password", good, "falsch", "Falsches Passwort oder falsche Schlüsseldatei"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = import_kdbx(c.bytes, c.password, std::nullopt, kNow);
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find(c.message), std::string::npos) << result.error();
    }
}

// Protected values share one key stream in document order: those in history and in the recycle
// bin move it along without being imported, and Meta's attachments take their place in it
// wherever Meta stands.
TEST(KdbxContent, ProtectedValuesFollowTheDocumentOrder) {
    for (const bool meta_last : {false, true}) {
        SCOPED_TRACE(meta_last ? "Meta after Root" : "Meta first");
        const std::vector<std::uint8_t> stream_key(64, 7);
        auto stream = kdbx::ProtectedStream::open(kdbx::InnerStream::ChaCha20, stream_key);
        ASSERT_TRUE(stream);
        auto enciphered = [&](std::string_view plain) {
            std::vector<std::uint8_t> bytes(plain.begin(), plain.end());
            stream->apply(bytes);
            return base64_encode(bytes);
        };
        auto value = [&](std::string_view key, std::string_view plain) {
            return "<String><Key>" + std::string(key) + "</Key><Value Protected=\"True\">" + enciphered(plain) + "</Value></String>";
        };
        const std::string bin_uuid = "AAAAAAAAAAAAAAAAAAAAAA==";
        // One value per statement: the key stream runs in the order of these calls.
        auto root = [&] {
            std::string x = "<Root><Group><Name>R</Name><Entry>";
            x += value("Password", "pw-a");
            x += "<String><Key>Title</Key><Value>A</Value></String><History><Entry>";
            x += value("Password", "old-a");
            x += "</Entry></History><Binary><Key>notiz.txt</Key><Value Ref=\"0\"/></Binary></Entry><Entry>";
            x += value("Title", "Geheim");
            x += value("Password", "pw-b");
            x += "</Entry><Group><UUID>" + bin_uuid + "</UUID><Name>Papierkorb</Name><Entry>";
            x += value("Password", "pw-c");
            x += value("Title", "Gelöscht");
            x += "</Entry></Group><Entry><String><Key>Title</Key><Value>D</Value></String>";
            x += value("Password", "pw-d");
            return x + "</Entry></Group></Root>";
        };
        auto meta = [&] {
            const std::string binary = enciphered("Anhang");
            return "<Meta><RecycleBinUUID>" + bin_uuid + "</RecycleBinUUID><Binaries><Binary ID=\"0\" Protected=\"True\">" +
                   binary + "</Binary></Binaries></Meta>";
        };
        std::string xml = "<?xml version=\"1.0\"?><KeePassFile>";
        if (meta_last) {
            xml += root();
            xml += meta();
        } else {
            xml += meta();
            xml += root();
        }
        xml += "</KeePassFile>";

        kdbx::Decrypted content;
        content.header.major = 3;
        content.header.minor = 1;
        content.stream = kdbx::InnerStream::ChaCha20;
        content.stream_key.append(stream_key.data(), stream_key.size());
        content.xml.append(xml);
        auto data = read_kdbx_content(content, kNow);
        ASSERT_TRUE(data) << data.error();
        ASSERT_EQ(data->entries.size(), 3u);
        EXPECT_EQ(test::reveal(data->entries[0].password), "pw-a");
        EXPECT_EQ(data->entries[1].title, "Geheim");
        EXPECT_EQ(test::reveal(data->entries[1].password), "pw-b");
        EXPECT_EQ(data->entries[2].title, "D");
        EXPECT_EQ(test::reveal(data->entries[2].password), "pw-d");
        EXPECT_TRUE(skipped(*data, "Gelöscht", "Papierkorb"));
        EXPECT_TRUE(skipped(*data, "A", "notiz.txt"));
        ASSERT_EQ(content.binaries.size(), 1u);
        EXPECT_EQ(content.binaries[0].view(), "Anhang");
    }
}

// A large file is mapped on a second thread: the entries, their secrets and what is left out
// stay in the file's order.
TEST(KdbxContent, ManyEntriesKeepTheirOrder) {
    const std::vector<std::uint8_t> stream_key(64, 9);
    auto stream = kdbx::ProtectedStream::open(kdbx::InnerStream::Salsa20, stream_key);
    ASSERT_TRUE(stream);
    constexpr int kCount = 3000;
    std::string xml = "<?xml version=\"1.0\"?><KeePassFile><Meta/><Root><Group><Name>R</Name><Group><Name>G</Name>";
    for (int i = 0; i < kCount; ++i) {
        const std::string n = std::to_string(i);
        xml += "<Entry><String><Key>Title</Key><Value>E" + n + "</Value></String>";
        if (i % 100 == 0) {
            // Left out: the attachment by the reader, the broken code by the mapping.
            xml += "<String><Key>otp</Key><Value>kein Code</Value></String><Binary><Key>b" + n + "</Key><Value Ref=\"0\"/></Binary></Entry>";
            continue;
        }
        std::string secret = "pw-" + n;
        std::vector<std::uint8_t> bytes(secret.begin(), secret.end());
        stream->apply(bytes);
        xml += "<String><Key>Password</Key><Value Protected=\"True\">" + base64_encode(bytes) + "</Value></String></Entry>";
    }
    xml += "</Group></Group></Root></KeePassFile>";
    kdbx::Decrypted content;
    content.header.major = 4;
    content.stream = kdbx::InnerStream::Salsa20;
    content.stream_key.append(stream_key.data(), stream_key.size());
    content.binaries.emplace_back().append("x");
    content.xml.append(xml);
    auto data = read_kdbx_content(content, kNow);
    ASSERT_TRUE(data) << data.error();
    ASSERT_EQ(data->entries.size(), static_cast<std::size_t>(kCount));
    for (std::size_t i = 0; i < kCount; ++i) {
        const Entry& e = data->entries[i];
        ASSERT_EQ(e.title, "E" + std::to_string(i));
        ASSERT_EQ(test::reveal(e.password), i % 100 == 0 ? "" : "pw-" + std::to_string(i));
        ASSERT_EQ(project_of(*data, e), "G");
    }
    // Per such entry its attachment, then its code, in the file's order.
    ASSERT_EQ(data->skipped.size(), static_cast<std::size_t>(2 * kCount / 100));
    for (std::size_t j = 0; j < data->skipped.size(); j += 2) {
        const std::string title = "E" + std::to_string(j / 2 * 100);
        EXPECT_EQ(data->skipped[j].title, title);
        EXPECT_NE(data->skipped[j].reason.find("Anhang"), std::string::npos);
        EXPECT_EQ(data->skipped[j + 1].title, title);
        EXPECT_TRUE(data->skipped[j + 1].reason.starts_with("Einmalcode nicht übernommen")) << data->skipped[j + 1].reason;
    }
}

// In a large file the walk and the making of entries run on two threads and find different
// faults (a damaged protected value, an attachment pointing nowhere); the one first in the file
// is reported, as a single pass would.
TEST(KdbxContent, InALargeFileTheFirstDamageDecides) {
    const std::string broken_value = "<String><Key>Password</Key><Value Protected=\"True\">!!kein Base64!!</Value></String>";
    const std::string dangling = "<Binary><Key>a.txt</Key><Value Ref=\"7\"/></Binary>";
    const struct {
        std::string at_1200, at_2400, message;
    } cases[] = {
        {dangling, broken_value, "verweist ins Leere"},
        {broken_value, dangling, "ungültiges Base64"},
    };
    for (const auto& c : cases) {
        std::string xml = "<?xml version=\"1.0\"?><KeePassFile><Meta/><Root><Group><Name>R</Name>";
        for (int i = 0; i < 3000; ++i) {
            xml += "<Entry><String><Key>Title</Key><Value>E" + std::to_string(i) + "</Value></String>";
            if (i == 1200) xml += c.at_1200;
            if (i == 2400) xml += c.at_2400;
            xml += "</Entry>";
        }
        xml += "</Group></Root></KeePassFile>";
        kdbx::Decrypted content;
        content.header.major = 4;
        content.stream_key.append(std::string(64, 'k'));
        content.xml.append(xml);
        auto data = read_kdbx_content(content, kNow);
        ASSERT_FALSE(data);
        EXPECT_NE(data.error().find(c.message), std::string::npos) << data.error();
    }
}

TEST(KdbxFormat, GzipBombIsRefused) {
    // 40 MiB of the same byte packs into a few dozen KiB.
    WipedBuffer inner;
    kdbx::write_inner_header(inner, std::vector<std::uint8_t>(64, 7), {});
    inner.append("<?xml version=\"1.0\"?><KeePassFile><Meta/><Root><Group><Name>R</Name><Notes>");
    inner.append(std::string(40u << 20, 'A'));
    inner.append("</Notes></Group></Root></KeePassFile>");
    auto composite = kdbx::composite_key("pw", nullptr);
    ASSERT_TRUE(composite);
    kdbx::SealOptions options;
    options.kdf = {kdbx::Kdf::Argon2id, {}, 1, 1u << 20, 1, 0x13};
    auto sealed = kdbx::seal(inner.bytes(), *composite, options);
    ASSERT_TRUE(sealed) << sealed.error();
    ASSERT_LT(sealed->size(), 1u << 20);
    auto result = import_kdbx(*sealed, "pw", std::nullopt, kNow);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("gzip-Bombe"), std::string::npos) << result.error();
}

}  // namespace
}  // namespace kelvara
