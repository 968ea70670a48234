// Bitwarden's JSON export, plain and password-protected with both of its key derivations, written
// by the test from the published format and read into our model.
#include <gtest/gtest.h>

#include "interchange/bitwarden_import.hpp"
#include "interchange/import_file.hpp"
#include "kdbx_peers.hpp"
#include "imported_lookup.hpp"

namespace kelvara {
namespace {

using test::TempDir;

const std::string kBitwardenFixture = std::string(KELVARA_TEST_PEERS) + "/bitwarden_fixture.py";

using test::find;
using test::project_of;

class BitwardenImport : public ::testing::TestWithParam<const char*> {};

TEST_P(BitwardenImport, EveryFieldInPlace) {
    if (test::run_program({"/usr/bin/python3", "-c", "import argon2, Cryptodome"}).status != 0)
        FAIL() << "python3-argon2 or python3-pycryptodome missing: scripts/setup-deps installs them";
    TempDir dir;
    const auto key = dir / "id_ed25519";
    ASSERT_EQ(test::run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "bw@kelvara", "-f", key.string()}).status, 0);
    std::string public_key = test::read_file(key.string() + ".pub");
    public_key.erase(public_key.find_last_not_of('\n') + 1);
    const std::string kdf = GetParam();
    const auto file = dir / "bitwarden.json";
    std::vector<std::string> argv{"/usr/bin/python3", kBitwardenFixture, file.string(), "--ssh-key", key.string()};
    if (kdf != "plain") argv.insert(argv.end(), {"--password", "export-pw", "--kdf", kdf});
    ASSERT_EQ(test::run_program(argv, {}, std::chrono::seconds(60)).status, 0);

    auto source = open_import_file(file);
    ASSERT_TRUE(source) << source.error();
    EXPECT_EQ(source->format, ImportFormat::Bitwarden);
    EXPECT_EQ(source->needs_password, kdf != "plain");
    if (kdf != "plain") {
        auto wrong = read_import(*source, "falsch", std::nullopt, 0);
        ASSERT_FALSE(wrong);
        EXPECT_EQ(wrong.error(), "Falsches Passwort für den Bitwarden-Export");
    }
    auto data = read_import(*source, "export-pw", std::nullopt, 1800000000);
    ASSERT_TRUE(data) << data.error();
    EXPECT_EQ(data->format, "Bitwarden (JSON)");
    ASSERT_EQ(data->entries.size(), 5u);

    const Entry* mail = find(*data, "Mail", EntryKind::Login);
    ASSERT_NE(mail, nullptr);
    EXPECT_EQ(mail->username, "anna");
    EXPECT_EQ(test::reveal(mail->password), "m@il-Päss \"1\"");
    EXPECT_EQ(mail->url, "https://mail.example.org");
    EXPECT_EQ(test::reveal(mail->notes), "Notiz\n\nURL 2: https://webmail.example.org\nPIN: 1234");
    EXPECT_EQ(project_of(*data, *mail), "Arbeit");
    EXPECT_EQ(mail->created, 1672628645);
    EXPECT_EQ(mail->updated, 1706933106);
    const Entry* code = find(*data, "Mail", EntryKind::Totp);
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(test::reveal(code->password), "JBSWY3DPEHPK3PXP");

    const Entry* server = find(*data, "Web-Server", EntryKind::Server);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->host, "web.example");
    EXPECT_EQ(server->port, 2222);
    EXPECT_EQ(test::reveal(server->password), "srv-pw");
    EXPECT_EQ(project_of(*data, *server), "Arbeit / Server");

    const Entry* note = find(*data, "Tresorcode", EntryKind::Login);
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(test::reveal(note->notes), "Code 4711");
    EXPECT_EQ(project_of(*data, *note), "");

    const Entry* ssh = find(*data, "Deploy-Schlüssel", EntryKind::SshKey);
    ASSERT_NE(ssh, nullptr);
    EXPECT_EQ(ssh->ssh_public_key, public_key);

    ASSERT_EQ(data->skipped.size(), 2u);
    EXPECT_EQ(data->skipped[0].title, "Visa");
    EXPECT_EQ(data->skipped[0].reason, "Zahlungskarten werden nicht übernommen");
    EXPECT_EQ(data->skipped[1].reason, "Identitäten werden nicht übernommen");
}

INSTANTIATE_TEST_SUITE_P(Kdfs, BitwardenImport, ::testing::Values("plain", "pbkdf2", "argon2id"));

TEST(BitwardenJson, RefusedWithTheReason) {
    struct Case {
        const char* json;
        const char* message;
    };
    const Case cases[] = {
        {R"({"encrypted": true, "data": "2.x|y|z"})", "mit dem Kontoschlüssel verschlüsselt"},
        {R"({"encrypted": false})", "die Liste „items“ fehlt"},
        {R"({"encrypted": false, "items": [}")", "Bitwarden-Export: JSON: ungültiger Inhalt an Byte"},
        {R"({"encrypted": true, "passwordProtected": true, "salt": "c2FsdA==", "kdfType": 0, "kdfIterations": 1,
            "encKeyValidation_DO_NOT_EDIT": "2.a|b|c", "data": "2.a|b|c"})",
         "ungültige PBKDF2-Rundenzahl"},
        {R"({"encrypted": true, "passwordProtected": true, "salt": "c2FsdA==", "kdfType": 0, "kdfIterations": 5000,
            "encKeyValidation_DO_NOT_EDIT": "2.AAAAAAAAAAAAAAAAAAAAAA==|AAAAAAAAAAAAAAAAAAAAAA==|AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
            "data": "2.a|b|c"})",
         "Falsches Passwort für den Bitwarden-Export"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto result = import_bitwarden_json(c.json, "pw", 0);
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find(c.message), std::string::npos) << result.error();
    }
}

}  // namespace
}  // namespace kelvara
