// Our KDBX 4 export opened by keepassxc-cli, and the round trip KeePassXC → Kelvara → KDBX →
// KeePassXC with every mapped field compared.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "interchange/kdbx_reader.hpp"
#include "interchange/kdbx_writer.hpp"
#include "kdbx_peers.hpp"

namespace kelvara {
namespace {

using test::TempDir;

// Judges the KDBX writer by programs that know nothing of Kelvara. A database made with the
// KeePass tools is imported, written out by write_kdbx_export and opened by keepassxc-cli, whose
// output is compared with the original; oathtool and ssh-keygen check the codes and the key. A
// last import closes the circle and compares entry by entry. All files live in the fixture's
// temporary directory, and this fixed time goes into each import and export so that no result
// depends on the clock.
constexpr std::int64_t kNow = 1800000000;

// Weak key derivation on purpose for tests, since each keepassxc-cli call that opens the export
// derives the key anew. The memory is given in bytes: 1 << 20 is what db-info reports as 1024 KB.
KdbxExportOptions fast_options(kdbx::Cipher cipher) {
    KdbxExportOptions o;
    o.cipher = cipher;
    o.kdf = {kdbx::Kdf::Argon2id, {}, 2, 1u << 20, 2, 0x13};
    return o;
}

class KdbxExport : public ::testing::Test {
protected:
    void SetUp() override {
        // Fails rather than skips, so a machine without the programs does not pass unnoticed. The
        // fatal failure in SetUp keeps the test body from running.
        if (!test::have_kdbx_peers()) FAIL() << "keepassxc-cli or python3-pykeepass missing: scripts/setup-deps installs them";
    }
    TempDir dir;
};

// The attributes keepassxc-cli shows for an entry, one per line.
std::string shown(const std::filesystem::path& db, const std::string& entry, const std::string& password,
                  const std::vector<std::string>& extra = {}) {
    // -s shows the password in clear, and the values come in the order of the -a options. An empty
    // attribute still takes a line, so a missing value cannot shift the others unseen.
    std::vector<std::string> args{"show", "-q", "-s", "-a", "Title", "-a", "UserName", "-a", "Password", "-a", "URL", "-a", "Notes"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(db.string());
    args.push_back(entry);
    auto r = test::keepassxc(args, password + "\n");
    // EXPECT and not ASSERT, because ASSERT returns without a value and works only in void
    // functions.
    EXPECT_EQ(r.status, 0) << entry;
    return r.out;
}

std::string oathtool_code(const std::string& secret, const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv{"oathtool", "--totp", "-b"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(secret);
    auto r = test::run_program(argv);
    std::string code(r.out.begin(), r.out.end());
    while (!code.empty() && code.back() == '\n') code.pop_back();
    return code;
}

// keepassxc-cli's code against oathtool's, taken before and after so a step change is no failure.
void expect_same_code(const std::filesystem::path& db, const std::string& entry, const std::string& password,
                      const std::filesystem::path& key_file, const std::string& secret,
                      const std::vector<std::string>& options = {}) {
    const std::string before = oathtool_code(secret, options);
    auto r = test::keepassxc({"show", "-q", "--totp", "-k", key_file.string(), db.string(), entry}, password + "\n");
    const std::string after = oathtool_code(secret, options);
    ASSERT_EQ(r.status, 0);
    std::string code = r.out;
    while (!code.empty() && code.back() == '\n') code.pop_back();
    EXPECT_TRUE(code == before || code == after) << entry << ": " << code << " vs " << before;
}

TEST_F(KdbxExport, KeePassXcToKelvaraToKeePassXc) {
    // KeePassXC's own database: the fixture content, then written once more by keepassxc-cli.
    const auto key_path = dir / "id_ed25519";
    ASSERT_EQ(test::run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "deploy@kelvara", "-f", key_path.string()}).status, 0);
    std::string public_key = test::read_file(key_path.string() + ".pub");
    // Strips the line feeds at the end. If there were nothing else, npos + 1 wraps to 0 and the
    // whole string is erased.
    public_key.erase(public_key.find_last_not_of('\n') + 1);
    const auto original = dir / "original.kdbx";
    ASSERT_TRUE(test::make_fixture(original, {"--ssh-key", key_path.string()}));
    // Two lines on standard input: first the database password, then the one for the new entry.
    // Its & and < have to be escaped in the XML inside the file.
    ASSERT_EQ(test::keepassxc({"add", "-q", "-u", "api", "-p", original.string(), "Arbeit/Konto"}, "pw\nk0nto&<pw>\n").status, 0);

    auto imported = import_kdbx(test::file_bytes(original), "pw", std::nullopt, kNow);
    ASSERT_TRUE(imported) << imported.error();
    VaultData vault;
    vault.entries = std::move(imported->entries);
    vault.projects = std::move(imported->projects);
    // An API key of our own travels as a marked entry.
    Entry api = test::make_entry("api-id", "Wetter-API", "sk-123");
    api.kind = EntryKind::ApiKey;
    vault.entries.push_back(api);

    const auto exported = dir / "export.kdbx";
    const auto key_file = dir / "export.key";
    // KeePass programs read such a file as a 32-byte key written in hex, not as content to be
    // hashed, so both sides must treat it alike.
    test::write_file(key_file, std::string(64, 'a'));  // 64 hex digits
    ASSERT_TRUE(write_kdbx_export(exported, vault, "neu-pw", key_file, fast_options(kdbx::Cipher::ChaCha20), kNow, false));
    struct stat st{};
    ASSERT_EQ(::stat(exported.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // An existing file stays unless replacing was asked for.
    EXPECT_FALSE(write_kdbx_export(exported, vault, "neu-pw", key_file, fast_options(kdbx::Cipher::ChaCha20), kNow, false));

    const std::string pw = "neu-pw";
    const std::vector<std::string> key_args{"-k", key_file.string()};
    auto ls = test::keepassxc({"ls", "-q", "-R", "-k", key_file.string(), exported.string()}, pw + "\n");
    ASSERT_EQ(ls.status, 0);
    EXPECT_EQ(ls.out, "Wurzel-Login\nWetter-API\nArbeit/\n  Mail\n  Konto\n  Server/\n    Web-Server\n    Altes TOTP\nSSH/\n"
                      "  Deploy-Schlüssel\n");

    // Every mapped field as KeePassXC shows it, in the original and in our export.
    auto show_both = [&](const std::string& entry) {
        // The original opens with its password alone, the export with password and key file.
        return std::make_pair(shown(original, entry, "pw"), shown(exported, entry, pw, key_args));
    };
    // Wurzel-Login is left out because its custom fields move into the notes and so differ from
    // the original, and Wetter-API because the original has no such entry. Both are checked
    // separately below.
    for (const char* entry : {"Arbeit/Mail", "Arbeit/Konto", "Arbeit/Server/Web-Server", "Arbeit/Server/Altes TOTP", "SSH/Deploy-Schlüssel"}) {
        auto [before, after] = show_both(entry);
        EXPECT_EQ(before, after) << entry;
    }
    // Custom fields come back as lines of the notes, in the order KeePassXC keeps them.
    EXPECT_EQ(shown(exported, "Wurzel-Login", pw, key_args),
              "Wurzel-Login\nroot-user\nroot-pw\nhttps://root.example\nNotiz\nzweite Zeile\n\nKundennummer: K-42\nPIN: 1234\n");
    auto tags = test::keepassxc({"show", "-q", "-a", "Tags", "-k", key_file.string(), exported.string(), "Wurzel-Login"}, pw + "\n");
    EXPECT_EQ(tags.out, "alt,privat\n");
    // No user name, URL or notes: the empty lines are those attributes, in the order shown() asks
    // for them.
    EXPECT_EQ(shown(exported, "Wetter-API", pw, key_args), "Wetter-API\n\nsk-123\n\n\n");

    expect_same_code(exported, "Arbeit/Mail", pw, key_file, "JBSWY3DPEHPK3PXP");
    // The eight digits are told to oathtool only. keepassxc-cli takes them from the entry, so
    // equal codes prove that the setting was exported with the secret.
    expect_same_code(exported, "Arbeit/Server/Altes TOTP", pw, key_file, "GEZDGNBVGY3TQOJQ", {"--digits=8"});

    // The key attachment is the key ssh-keygen accepts.
    const auto attachment = dir / "exported_key";
    ASSERT_EQ(test::keepassxc({"attachment-export", "-q", "-k", key_file.string(), exported.string(), "SSH/Deploy-Schlüssel",
                               "id_ed25519", attachment.string()},
                              pw + "\n")
                  .status,
              0);
    ::chmod(attachment.c_str(), 0600);
    // -y computes the public key from the private one, so a damaged attachment cannot match.
    // ssh-keygen refuses a private key that others may read, hence the mode 0600 set before.
    auto derived = test::run_program({"ssh-keygen", "-y", "-f", attachment.string()});
    ASSERT_EQ(derived.status, 0);
    EXPECT_EQ(std::string(derived.out.begin(), derived.out.end()), public_key + "\n");

    // And back into Kelvara: the same entries.
    std::optional<std::filesystem::path> key_opt = key_file;
    auto again = import_kdbx(test::file_bytes(exported), pw, key_opt, kNow);
    ASSERT_TRUE(again) << again.error();
    // With the lookup below this rules out both lost and added entries.
    ASSERT_EQ(again->entries.size(), vault.entries.size());
    for (const auto& e : vault.entries) {
        SCOPED_TRACE(e.title);
        // Matched by title and kind; the ids are not compared. Wetter-API is therefore found only
        // if its mark brings it back as an API key and not as a login.
        auto it = std::find_if(again->entries.begin(), again->entries.end(),
                               [&](const Entry& o) { return o.title == e.title && o.kind == e.kind; });
        ASSERT_NE(it, again->entries.end());
        EXPECT_EQ(it->username, e.username);
        EXPECT_EQ(test::reveal(it->password), test::reveal(e.password));
        EXPECT_EQ(it->url, e.url);
        EXPECT_EQ(it->host, e.host);
        EXPECT_EQ(it->port, e.port);
        EXPECT_EQ(it->totp, e.totp);
        EXPECT_EQ(it->ssh_public_key, e.ssh_public_key);
        EXPECT_EQ(test::reveal(it->ssh_private_key), test::reveal(e.ssh_private_key));
        EXPECT_EQ(it->created, e.created);
        EXPECT_EQ(it->updated, e.updated);
    }
}

TEST_F(KdbxExport, AesCipherAndPasswordOnly) {
    VaultData vault;
    // The name with " / " becomes two nested groups, which is why the entry is shown under
    // Eltern/Kind below.
    vault.projects.push_back({"p1", "Eltern / Kind"});
    Entry e = test::make_entry("e1", "Ä & <b>", "p\"w'");
    e.project_id = "p1";
    // The tab survives and the CR LF comes back as a single line feed, as the expected text at the
    // end shows.
    e.notes = test::secret("a\tb\r\nc");
    vault.entries.push_back(e);
    const auto path = dir / "aes.kdbx";
    ASSERT_TRUE(write_kdbx_export(path, vault, "pw", std::nullopt, fast_options(kdbx::Cipher::Aes256), kNow, false));
    auto info = test::keepassxc({"db-info", "-q", path.string()}, "pw\n");
    EXPECT_NE(info.out.find("Cipher: AES 256-bit"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("KDF: Argon2id (2 rounds, 1024 KB)"), std::string::npos) << info.out;
    EXPECT_EQ(shown(path, "Eltern/Kind/Ä & <b>", "pw"), "Ä & <b>\n\np\"w'\n\na\tb\nc\n");
}

}  // namespace
}  // namespace kelvara
