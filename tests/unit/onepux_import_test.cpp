// 1Password's .1pux export, written by the test from the published format (a zip holding
// export.attributes and export.data) and read into our model; damaged archives refused.
#include <gtest/gtest.h>
#include <zip.h>

#include "interchange/import_file.hpp"
#include "interchange/onepux_import.hpp"
#include "kdbx_peers.hpp"
#include "remote/ssh_keys.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"
#include "imported_lookup.hpp"

namespace kelvara {
namespace {

using test::TempDir;

using test::find;
using test::project_of;

bool skipped(const ImportedData& data, std::string_view title, std::string_view reason) {
    for (const auto& s : data.skipped)
        if (s.title == title && s.reason == reason) return true;
    return false;
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '"' || c == '\\')
            out += std::string("\\") + c;
        else
            out += c;
    }
    return out + "\"";
}

// A zip as 1Password writes it; `store` keeps the files uncompressed.
void write_zip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& files) {
    int error = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(z, nullptr);
    for (const auto& [name, content] : files) {
        zip_source_t* s = zip_source_buffer(z, content.data(), content.size(), 0);
        ASSERT_NE(s, nullptr);
        ASSERT_GE(zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8), 0);
    }
    ASSERT_EQ(zip_close(z), 0);
}

// The RFC 8032 test key as PKCS#8, the form 1Password exports Ed25519 keys in.
constexpr std::string_view kRfcSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kRfcPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

std::string pkcs8_pem() {
    auto der = *hex_decode("302e020100300506032b657004220420" + std::string(kRfcSeed));
    return "-----BEGIN PRIVATE KEY-----\n" + base64_encode(der) + "\n-----END PRIVATE KEY-----\n";
}

std::string field(std::string_view title, std::string_view id, std::string_view kind, std::string_view value_json) {
    return R"({"title":)" + json_string(title) + R"(,"id":)" + json_string(id) + R"(,"value":{")" + std::string(kind) +
           "\":" + std::string(value_json) + "},\"guarded\":false,\"multiline\":false,\"indexAtSource\":0}";
}

std::string item(std::string_view category, std::string_view title, std::string_view details, std::string_view extra = "",
                 std::string_view overview_extra = "") {
    return R"({"uuid":"u)" + std::string(title.substr(0, 3)) + R"(","favIndex":0,"createdAt":1614298956,"updatedAt":1635346445,)" +
           R"("state":"active","categoryUuid":")" + std::string(category) + R"(","details":)" + std::string(details) +
           R"(,"overview":{"subtitle":"","title":)" + json_string(title) + std::string(overview_extra) + "}" +
           std::string(extra) + "}";
}

std::string export_data(const std::string& openssh_key) {
    const std::string login = item(
        "001", "Mail",
        R"({"loginFields":[{"value":"anna","id":"","name":"username","fieldType":"T","designation":"username"},)"
        R"({"value":"m@il-Päss","id":"","name":"password","fieldType":"P","designation":"password"},)"
        R"({"value":"1234","id":"","name":"PIN","fieldType":"T"}],"notesPlain":"Notiz\nzweite Zeile",)"
        R"("sections":[{"title":"","name":"s1","fields":[)" +
            field("Einmalpasswort", "TOTP_1", "totp", R"("otpauth://totp/Mail:anna?secret=JBSWY3DPEHPK3PXP&issuer=Mail")") + "," +
            field("Kundennummer", "k1", "string", R"("K-42")") + "," + field("Seit", "d1", "date", "1614298956") +
            R"(]}],"passwordHistory":[{"value":"alt-pw","time":1600000000}]})",
        "", R"(,"url":"https://mail.example","urls":[{"label":"","url":"https://mail.example"},{"label":"alt","url":"https://alt.mail.example"}],"tags":["privat","mail"])");
    const std::string password = item("005", "WLAN", R"({"password":"wlan-pw","notesPlain":""})");
    const std::string api = item("112", "Wetter-API",
                                 R"({"sections":[{"title":"","fields":[)" + field("Benutzername", "username", "string", R"("api-user")") +
                                     "," + field("Zugangsdaten", "credential", "concealed", R"("sk-123")") + "," +
                                     field("Typ", "type", "menu", R"("bearer")") + "," +
                                     field("Hostname", "hostname", "string", R"("https://api.wetter.example")") + "]}]}");
    const std::string server = item("110", "Web-Server",
                                    R"({"sections":[{"title":"","fields":[)" + field("URL", "url", "string", R"("ssh://web.example:2222")") +
                                        "," + field("Benutzername", "username", "string", R"("deploy")") + "," +
                                        field("Passwort", "password", "concealed", R"("srv-pw")") + "]}]}");
    const std::string ssh = item("114", "Deploy-Schlüssel",
                                 R"({"sections":[{"title":"","fields":[)" +
                                     field("privater Schlüssel", "private_key", "sshKey",
                                           R"({"privateKey":)" + json_string(openssh_key) + R"(,"metadata":{"keyType":"ed25519"}})") +
                                     "]}]}");
    const std::string pkcs8 = item("114", "RFC-Schlüssel",
                                   R"({"sections":[{"title":"","fields":[)" +
                                       field("privater Schlüssel", "private_key", "sshKey",
                                             R"({"privateKey":)" + json_string(pkcs8_pem()) + R"(,"metadata":{}})") +
                                       "]}]}");
    const std::string note = item("003", "Tresorcode", R"({"notesPlain":"Code 4711"})");
    const std::string card = item("002", "Visa", R"({"sections":[]})");
    const std::string trashed = item("001", "Alt", R"({"loginFields":[{"value":"x","designation":"password"}]})", R"(,"trashed":true)");
    return R"({"accounts":[{"attrs":{"accountName":"Anna","name":"Anna","email":"anna@example.org","uuid":"A1","domain":"https://my.example/"},)"
           R"("vaults":[{"attrs":{"uuid":"v1","desc":"","avatar":"","name":"Privat","type":"P"},"items":[)" +
           login + "," + password + "," + note + "," + card + "," + trashed +
           R"(]},{"attrs":{"uuid":"v2","name":"Arbeit","type":"E"},"items":[)" + api + "," + server + "," + ssh + "," + pkcs8 +
           "]}]}]}";
}

TEST(OnePuxImport, EveryFieldInPlace) {
    TempDir dir;
    const auto key = dir / "id_ed25519";
    ASSERT_EQ(test::run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "op@kelvara", "-f", key.string()}).status, 0);
    std::string public_key = test::read_file(key.string() + ".pub");
    public_key.erase(public_key.find_last_not_of('\n') + 1);
    const auto file = dir / "export.1pux";
    write_zip(file, {{"export.attributes", R"({"version":3,"description":"1Password Unencrypted Export","createdAt":1635346445})"},
                     {"export.data", export_data(test::read_file(key.string()))},
                     {"files/", ""}});

    auto source = open_import_file(file);
    ASSERT_TRUE(source) << source.error();
    EXPECT_EQ(source->format, ImportFormat::OnePassword);
    EXPECT_FALSE(source->needs_password);
    auto data = read_import(*source, "", std::nullopt, 1800000000);
    ASSERT_TRUE(data) << data.error();
    EXPECT_EQ(data->format, "1Password (1PUX)");
    std::string listed;
    for (const auto& e : data->entries) listed += e.title + " (" + std::string(entry_kind_name(e.kind)) + ") ";
    ASSERT_EQ(data->entries.size(), 8u) << listed;

    const Entry* mail = find(*data, "Mail", EntryKind::Login);
    ASSERT_NE(mail, nullptr);
    EXPECT_EQ(mail->username, "anna");
    EXPECT_EQ(test::reveal(mail->password), "m@il-Päss");
    EXPECT_EQ(mail->url, "https://mail.example");
    EXPECT_EQ(test::reveal(mail->notes),
              "Notiz\nzweite Zeile\n\nPIN: 1234\nKundennummer: K-42\nSeit: 1614298956\nURL: https://alt.mail.example");
    EXPECT_EQ(mail->tags, (std::vector<std::string>{"privat", "mail"}));
    EXPECT_EQ(mail->created, 1614298956);
    EXPECT_EQ(mail->updated, 1635346445);
    EXPECT_EQ(project_of(*data, *mail), "Privat");
    const Entry* code = find(*data, "Mail", EntryKind::Totp);
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(test::reveal(code->password), "JBSWY3DPEHPK3PXP");
    EXPECT_EQ(code->username, "anna");

    const Entry* wlan = find(*data, "WLAN", EntryKind::Login);
    ASSERT_NE(wlan, nullptr);
    EXPECT_EQ(test::reveal(wlan->password), "wlan-pw");

    const Entry* note = find(*data, "Tresorcode", EntryKind::Login);
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(test::reveal(note->notes), "Code 4711");

    const Entry* api = find(*data, "Wetter-API", EntryKind::ApiKey);
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->username, "api-user");
    EXPECT_EQ(test::reveal(api->password), "sk-123");
    EXPECT_EQ(api->url, "https://api.wetter.example");
    EXPECT_EQ(test::reveal(api->notes), "Typ: bearer");
    EXPECT_EQ(project_of(*data, *api), "Arbeit");

    const Entry* server = find(*data, "Web-Server", EntryKind::Server);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->host, "web.example");
    EXPECT_EQ(server->port, 2222);
    EXPECT_EQ(server->username, "deploy");
    EXPECT_EQ(test::reveal(server->password), "srv-pw");

    const Entry* ssh = find(*data, "Deploy-Schlüssel", EntryKind::SshKey);
    ASSERT_NE(ssh, nullptr);
    EXPECT_EQ(ssh->ssh_public_key, public_key);
    const Entry* rfc = find(*data, "RFC-Schlüssel", EntryKind::SshKey);
    ASSERT_NE(rfc, nullptr);
    const auto rfc_public = *hex_decode(kRfcPublic);
    std::array<std::uint8_t, 32> rfc_key{};
    std::copy(rfc_public.begin(), rfc_public.end(), rfc_key.begin());
    // The public half of RFC 8032's first test key, however the comment is written.
    EXPECT_TRUE(rfc->ssh_public_key.starts_with(public_key_line(ed25519_public_blob(rfc_key), "")))
        << rfc->ssh_public_key;
    EXPECT_TRUE(test::reveal(rfc->ssh_private_key).starts_with("-----BEGIN OPENSSH PRIVATE KEY-----"));

    EXPECT_TRUE(skipped(*data, "Visa", "Kreditkarten werden nicht übernommen"));
    EXPECT_TRUE(skipped(*data, "Alt", "im Papierkorb"));
    EXPECT_EQ(data->skipped.size(), 2u);
}

TEST(OnePuxImport, DamagedArchivesNameWhatIsWrong) {
    TempDir dir;
    const auto no_data = dir / "leer.1pux";
    write_zip(no_data, {{"export.attributes", "{}"}});
    const auto bad_json = dir / "kaputt.1pux";
    write_zip(bad_json, {{"export.data", R"({"accounts":[{"vaults":[{"items":[{"createdAt":"x"}]}]}]})"}});
    const auto no_accounts = dir / "ohne.1pux";
    write_zip(no_accounts, {{"export.data", R"({"version":1})"}});
    const auto good = dir / "gut.1pux";
    write_zip(good, {{"export.data", export_data("")}});
    const std::string whole = test::read_file(good);

    const std::vector<std::pair<std::string, std::string>> cases{
        {test::read_file(no_data), "Die ZIP-Datei ist kein 1Password-Export: export.data fehlt"},
        {test::read_file(bad_json), "1Password-Export: JSON: ungültiger Inhalt an Byte 47"},
        {test::read_file(no_accounts), "1Password-Export: die Liste „accounts“ fehlt"},
        {whole.substr(0, whole.size() / 2), "1Password-Export: die ZIP-Datei ist beschädigt"},
        {"PK\x03\x04 kein zip", "1Password-Export: die ZIP-Datei ist beschädigt"},
        {"{}", "Die Datei ist kein 1Password-Export (.1pux): keine ZIP-Datei"},
    };
    for (const auto& [bytes, message] : cases) {
        auto read = import_1pux({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, 0);
        ASSERT_FALSE(read) << message;
        EXPECT_EQ(read.error(), message);
    }
}

}  // namespace
}  // namespace kelvara
