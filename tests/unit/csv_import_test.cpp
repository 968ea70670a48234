// Reading login CSV files: the dialect, header recognition, the limits and every message.
#include <gtest/gtest.h>

#include "vault/csv_import.hpp"
#include "test_support.hpp"

namespace kelvara {
namespace {

// One fixed timestamp goes into each parse, so the created and updated times of an entry can be
// compared with an exact value.
constexpr std::int64_t kNow = 1700000123;

// Success comes back as a fixed text instead of an error, so a file that is accepted against
// expectation fails the comparison with a readable message, and error() is not called on a good
// result.
std::string error_of(std::string_view csv) {
    auto read = parse_login_csv(csv, kNow);
    return read ? std::string("(kein Fehler)") : read.error().text();
}

TEST(CsvImport, RejectedFilesGiveTheirMessage) {
    struct Case {
        const char* name;
        // A std::string because the 257-field case is built at run time: "password" plus 256
        // commas makes 257 fields, one named and 256 empty. In the split-character case the bytes
        // C3 and A4 would form a valid character if the two fields were joined, yet the file must
        // still be refused.
        std::string csv;
        std::string message;
    } cases[] = {
        {"empty", "", "Format-Fehler: CSV-Kopfzeile fehlt"},
        {"only BOM and blank lines", "\xEF\xBB\xBF\r\n\n", "Format-Fehler: CSV-Kopfzeile fehlt"},
        {"no password column", "name,pass\nA,geheim\n",
         "Format-Fehler: CSV benötigt eine Spalte password, passwort oder login_password"},
        {"missing trailing comma", "name,url,password,notes\nA,https://a,pw1,\nB,https://b,pw2\n",
         "Format-Fehler: Ungültige CSV-Zeile 3"},
        {"one field too many", "name,password\nA,pw,extra\n", "Format-Fehler: Ungültige CSV-Zeile 2"},
        {"unterminated quote", "name,password\n\"A,pw\n", "Format-Fehler: Ungültige CSV-Zeile 2"},
        {"text after closing quote", "name,password\n\"A\"x,pw\n", "Format-Fehler: Ungültige CSV-Zeile 2"},
        {"Latin-1 umlaut", "name,password\nM\xFCller,pw\n", "Format-Fehler: CSV muss als UTF-8 vorliegen"},
        {"character split across two fields", "name,password\nM\xC3,\xA4pw\n", "Format-Fehler: CSV muss als UTF-8 vorliegen"},
        {"257 fields", "password" + std::string(256, ',') + "\n", "Format-Fehler: CSV-Zeile oder Spaltenzahl zu groß"},
        {"every row skipped", "type,name,password\nnote,A,pw\nLOGIN,B,pw\nlogin,C,\n",
         "Format-Fehler: Keine Login-Zeilen mit Passwort gefunden"},
    };
    // The last case expects LOGIN in capitals to be skipped like a note, while the next test
    // accepts both login and Login. Its third row has the right type but no password.
    for (const auto& c : cases) EXPECT_EQ(error_of(c.csv), c.message) << c.name;
}

TEST(CsvImport, HeadersRowsAndDialect) {
    // Headers in any case with blanks; the left one of two URL columns; quotes with doubled
    // quotes, commas and a line break inside; CR, LF and CRLF endings; a BOM.
    const std::string csv =
        "\xEF\xBB\xBF  Title , USERNAME,url,Website,  Password  ,Notes,type\r\n"
        "\"Mail \"\"privat\"\"\",anna,https://mail.example,https://other.example,\"pa,ss\",\"Zeile 1\nZeile 2\",login\r"
        "   ,bob,,https://ignored.example,pw2,,Login\n"
        ",,,,pw3,,\n"
        ",carl,https://c.example,,pw4,,\n"
        "Notiz,,,,pw5,,note\n"
        "Ohne Passwort,dora,,,,,login\n";
    auto read = parse_login_csv(csv, kNow);
    ASSERT_TRUE(read) << read.error().text();
    // Four of the six data rows remain. The note is dropped for its type and the last row for its
    // empty password; a row with nothing but a password is kept, and an empty type counts as a
    // login.
    ASSERT_EQ(read->size(), 4u);
    const auto& mail = (*read)[0];
    EXPECT_EQ(mail.title, "Mail \"privat\"");
    EXPECT_EQ(mail.username, "anna");
    EXPECT_EQ(mail.url, "https://mail.example");
    EXPECT_EQ(test::reveal(mail.password), "pa,ss");
    EXPECT_EQ(test::reveal(mail.notes), "Zeile 1\nZeile 2");
    EXPECT_EQ(mail.kind, EntryKind::Login);
    EXPECT_EQ(mail.created, kNow);
    EXPECT_EQ(mail.updated, kNow);
    EXPECT_FALSE(mail.project_id);
    EXPECT_EQ((*read)[1].title, "bob");  // blank title, empty URL: the user name
    // This row has neither title, URL nor user name, so the fixed fallback title is used.
    EXPECT_EQ((*read)[2].title, "Importierter Login");
    EXPECT_EQ((*read)[3].title, "https://c.example");  // URL before user name
    EXPECT_NE((*read)[0].id, (*read)[1].id);

    // The same rows without BOM read the same.
    auto plain = parse_login_csv(csv.substr(3), kNow);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->size(), 4u);
}

// Layouts of common exports, as their documentation names the columns.
TEST(CsvImport, CommonExportLayouts) {
    struct Case {
        const char* name;
        const char* csv;
        // The Firefox layout has no title column, so its expected title is the URL.
        const char* title;
        const char* user;
        const char* url;
    } cases[] = {
        {"Chromium browsers", "name,url,username,password,note\nBeispiel,https://example.org/,ich,pw,\n", "Beispiel",
         "ich", "https://example.org/"},
        {"Firefox",
         "\"url\",\"username\",\"password\",\"httpRealm\",\"formActionOrigin\",\"guid\",\"timeCreated\","
         "\"timeLastUsed\",\"timePasswordChanged\"\n"
         "\"https://example.org\",\"ich\",\"pw\",,\"https://example.org\",\"{a-b}\",\"1\",\"2\",\"3\"\n",
         "https://example.org", "ich", "https://example.org"},
        {"Bitwarden",
         "folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,login_totp\n"
         ",,login,Beispiel,,,0,https://example.org,ich,pw,\n,,note,Notiz,text,,0,,,,\n",
         "Beispiel", "ich", "https://example.org"},
        {"Safari", "Title,URL,Username,Password,Notes,OTPAuth\nBeispiel,https://example.org,ich,pw,,\n", "Beispiel",
         "ich", "https://example.org"},
        {"KeePassXC",
         "\"Group\",\"Title\",\"Username\",\"Password\",\"URL\",\"Notes\",\"TOTP\",\"Icon\",\"Last Modified\",\"Created\"\n"
         "\"Root\",\"Beispiel\",\"ich\",\"pw\",\"https://example.org\",\"\",\"\",\"0\",\"2024-01-01T00:00:00Z\","
         "\"2024-01-01T00:00:00Z\"\n",
         "Beispiel", "ich", "https://example.org"},
        {"1Password",
         "Title,Website,Username,Password,One-time password,Favorite status,Archived status,Tags,Notes\n"
         "Beispiel,https://example.org,ich,pw,,false,false,,\n",
         "Beispiel", "ich", "https://example.org"},
        {"LastPass", "url,username,password,totp,extra,name,grouping,fav\nhttps://example.org,ich,pw,,,Beispiel,,0\n",
         "Beispiel", "ich", "https://example.org"},
    };
    for (const auto& c : cases) {
        auto read = parse_login_csv(c.csv, kNow);
        // The ASSERT macros leave the whole test, so the first layout that cannot be read hides
        // the results of those after it. The streamed error text is evaluated only on failure.
        ASSERT_TRUE(read) << c.name << ": " << read.error().text();
        ASSERT_EQ(read->size(), 1u) << c.name;
        EXPECT_EQ((*read)[0].title, c.title) << c.name;
        EXPECT_EQ((*read)[0].username, c.user) << c.name;
        EXPECT_EQ((*read)[0].url, c.url) << c.name;
        EXPECT_EQ(test::reveal((*read)[0].password), "pw") << c.name;
    }
}

TEST(CsvImport, OneTimeCodeColumnBecomesAnAuthenticator) {
    auto read = parse_login_csv("name,username,password,login_totp\nMail,anna,pw,otpauth://totp/Mail:anna?secret=JBFHX9CSUMMI2IFV&digits=8\n"
                                "Shop,bob,pw2,GEZDGNBVGY3TQOJQ\n",
                                kNow);
    ASSERT_TRUE(read) << read.error().text();
    // Two rows give four entries: each login is followed directly by its authenticator, so indexes
    // 0 and 2 are the logins and 1 and 3 the authenticators.
    ASSERT_EQ(read->size(), 4u);
    EXPECT_EQ((*read)[1].kind, EntryKind::Totp);
    EXPECT_EQ((*read)[1].title, "Mail");
    EXPECT_EQ((*read)[1].username, "anna");
    // An authenticator keeps its secret in the password field. The first row supplies a whole
    // otpauth URI, from which the secret and the digit count are taken; the second supplies the
    // bare secret.
    EXPECT_EQ(test::reveal((*read)[1].password), "JBFHX9CSUMMI2IFV");
    EXPECT_EQ((*read)[1].totp.digits, 8);
    EXPECT_EQ(test::reveal((*read)[3].password), "GEZDGNBVGY3TQOJQ");
    auto bad = parse_login_csv("name,password,totp\nMail,pw,nicht-base32!\n", kNow);
    ASSERT_FALSE(bad);
    // One unusable code rejects the whole file, even though the login in that row is complete.
    // Only the line prefix of the message is checked.
    EXPECT_NE(bad.error().text().find("Zeile 2: "), std::string::npos) << bad.error().text();
}

TEST(CsvImport, RecordLimitAndFileReading) {
    std::string csv = "password\n";
    for (std::size_t i = 0; i < kMaxCsvRecords; ++i) csv += "p\n";
    test::TempDir dir;
    test::write_file(dir / "ok.csv", csv);
    auto read = read_login_csv(dir / "ok.csv", kNow);
    ASSERT_TRUE(read) << read.error().text();
    // The header does not count towards the limit: exactly kMaxCsvRecords rows pass, and the
    // single row added below makes the file too large.
    EXPECT_EQ(read->size(), kMaxCsvRecords);
    EXPECT_EQ(error_of(csv + "p\n"), "Format-Fehler: CSV enthält mehr als 50.000 Zeilen");

    auto missing = read_login_csv(dir / "fehlt.csv", kNow);
    ASSERT_FALSE(missing);
    // A file that cannot be opened has its own error kind, so callers can tell it from a format
    // error.
    EXPECT_EQ(missing.error().kind, VaultErrorKind::Io);
    EXPECT_TRUE(is_csv_file_name("export.CSV"));
    EXPECT_FALSE(is_csv_file_name("backup.klv"));
}

}  // namespace
}  // namespace kelvara
