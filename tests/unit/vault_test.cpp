/*
 * Pins down how vault contents are read from and written to JSON, and which rules projects,
 * listings and the two-factor state must meet. Text goes through parse_vault_data into a VaultData
 * and back through serialize_vault_data. Two validators then treat the same data differently:
 * validate_after_read repairs what it can so that a vault still opens, while validate_for_save
 * refuses it. Error texts are compared word for word, so rewording one means changing it here too.
 */
#include "vault/vault.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vault/vault_file.hpp"

namespace kelvara {
namespace {

using test::make_entry;

TEST(VaultData, MissingKeysTakeTheirDefaults) {
    auto empty = parse_vault_data("{}");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->entries.empty());
    EXPECT_FALSE(empty->mfa);

    // Unknown keys are skipped together with their whole value, here a nested object with an
    // array, a number with an exponent and a null, and a plain true at the top level.
    auto data = parse_vault_data(
        R"({"entries":[{"id":"e1","title":"T","created":1,"updated":2,"future_key":{"x":[1,2.5e3,null]}}],)"
        R"("projects":[],"unknown":true})");
    ASSERT_TRUE(data) << data.error();
    const Entry& e = data->entries.at(0);
    EXPECT_EQ(e.kind, EntryKind::Login);
    EXPECT_EQ(e.username, "");
    EXPECT_EQ(e.port, 0);
    EXPECT_EQ(e.totp, TotpSettings{});
    // An absent project_id is an empty optional, not an empty string.
    EXPECT_FALSE(e.project_id);
}

TEST(VaultData, UnreadableContent) {
    const std::string entry_head = R"({"entries":[{"id":"e","title":"t","created":1,"updated":1)";
    // After the missing keys come an unknown kind, a port above 65535, a port written as a
    // fraction although its value is whole, a key given twice, half a surrogate pair, a project
    // without a name, text after the end, and a top level that is no object.
    const char* cases[] = {
        R"({"entries":[{"title":"t","created":1,"updated":1}]})",  // no id
        R"({"entries":[{"id":"e","created":1,"updated":1}]})",     // no title
        R"({"entries":[{"id":"e","title":"t","updated":1}]})",     // no created
        R"({"entries":[{"id":"e","title":"t","created":1}]})",     // no updated
        R"({"entries":[{"id":"e","title":"t","created":1,"updated":1,"kind":"Passkey"}]})",
        R"({"entries":[{"id":"e","title":"t","created":1,"updated":1,"port":70000}]})",
        R"({"entries":[{"id":"e","title":"t","created":1,"updated":1,"port":22.0}]})",
        R"({"entries":[{"id":"e","title":"t","created":1,"updated":1,"id":"again"}]})",
        R"({"entries":[{"id":"e","title":"t\ud800","created":1,"updated":1}]})",
        R"({"projects":[{"id":"p"}]})",
        R"({"entries":[]} trailing)",
        R"([])",
    };
    for (const char* text : cases) {
        auto data = parse_vault_data(text);
        ASSERT_FALSE(data) << text;
        // All causes share one message, which doesn't tell where the reading stopped.
        EXPECT_EQ(data.error(), "Entschlüsselter Tresorinhalt ist ungültig.");
    }
}

// Strings are scanned eight bytes at a time: an escape, a raw control character or the closing
// quote must be found wherever it falls within such a word.
TEST(VaultData, StringsReadRightAtEveryOffset) {
    // Offsets 0 to 19 take the special character through all eight positions of a word at least
    // twice. In the escaped text head and tail always add up to 19 letters, so only the escapes
    // move; in the plain text the closing quote moves with them.
    for (std::size_t at = 0; at < 20; ++at) {
        const std::string head(at, 'a'), tail(19 - at, 'z');
        // Puts the title in as it stands, without escaping: callers pass JSON source, so "\\n"
        // arrives as a backslash and an n.
        auto wrap = [](const std::string& title) {
            return R"({"entries":[{"id":"e","title":")" + title + R"(","created":1,"updated":1}]})";
        };
        auto escaped = parse_vault_data(wrap(head + "\\n\\\"" + tail + "\\u00fc"));
        ASSERT_TRUE(escaped) << at;
        EXPECT_EQ(escaped->entries.at(0).title, head + "\n\"" + tail + "ü");
        auto plain = parse_vault_data(wrap(head + "ü"));
        ASSERT_TRUE(plain) << at;
        EXPECT_EQ(plain->entries.at(0).title, head + "ü");
        // JSON allows no raw character below 0x20 in a string. 0x1f is the last of them, and a tab
        // is refused as well unless it is escaped.
        for (char raw : {'\x01', '\x1f', '\t'})
            EXPECT_FALSE(parse_vault_data(wrap(head + raw + tail))) << at << " " << int(raw);
    }
}

TEST(VaultData, WriterAndReaderAgree) {
    VaultData data;
    // Quotes, a line break, a tab and 0x01 need escaping, while the umlauts must be written as
    // they are.
    Entry e = make_entry("e1", "Bank \"Süd\"\n\t\x01", "pässwörd\\\"");
    e.kind = EntryKind::Totp;
    e.tags = {"a", "b c"};
    e.project_id = "p1";
    e.totp = {TotpAlgorithm::Sha512, 8, 60};
    e.port = 65535;
    e.notes = test::secret("Zeile 1\nZeile 2 😀");
    // Times are signed: a negative one must survive the round trip.
    e.created = -5;
    data.entries.push_back(e);
    data.projects.push_back({"p1", "Privat", 1700000001});
    data.deleted.push_back({"gone", 1700000002});
    data.ai_api_key = test::secret("sk-123");
    data.ai_model = "m";
    data.trusted_hosts.push_back({"example.org", 22, "AAAA"});
    data.mfa.emplace();
    data.mfa->secret = test::secret(std::string(32, 'A'));
    data.mfa->last_step = 57000000;
    // Only the first three bytes are given; the rest of the hash is zero and is written out too.
    data.mfa->recovery_hashes.push_back(RecoveryHash{1, 2, 3});

    auto text = serialize_vault_data(data);
    ASSERT_TRUE(text);
    // The order of the keys is fixed, and empty fields are written rather than left out. This
    // check and the next leave a gap only within the zeros of the recovery hash.
    EXPECT_TRUE(text->view().starts_with(
        R"({"entries":[{"id":"e1","title":"Bank \"Süd\"\n\t\u0001","kind":"Totp","username":"","password":"pässwörd\\\"",)"
        R"("url":"","notes":"Zeile 1\nZeile 2 😀","tags":["a","b c"],"project_id":"p1",)"
        R"("totp":{"algorithm":"Sha512","digits":8,"period":60},"host":"","port":65535,"ssh_public_key":"",)"
        R"("ssh_private_key":"","ssh_key_type":"","ssh_fingerprint":"","created":-5,"updated":1700000000}],)"
        R"("projects":[{"id":"p1","name":"Privat","updated":1700000001}],"ai_api_key":"sk-123","ai_model":"m",)"
        R"("trusted_hosts":[{"host":"example.org","port":22,"key":"AAAA"}],)"
        R"("mfa":{"version":1,"secret":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","last_step":57000000,"recovery_hashes":[[1,2,3,0,)"))
        << text->view();
    EXPECT_TRUE(text->view().ends_with(R"(]]},"deleted":[{"id":"gone","at":1700000002}]})")) << text->view();

    auto back = parse_vault_data(text->view());
    ASSERT_TRUE(back) << back.error();
    auto again = serialize_vault_data(*back);
    // Comparing the second text with the first covers the written fields at once, without
    // comparing the structures member by member.
    EXPECT_EQ(again->view(), text->view());
}

// Large vaults are read on two threads, the second starting at a guessed entry after the middle:
// whatever the guess hits, the result and the failures are those of one reader.
TEST(VaultData, LargeVaultsReadAsOnOneThread) {
    // The padding brings the texts above 1 MiB: 20000 tombstones with 60 y each are 1.2 million
    // bytes before any key is counted.
    auto text_of = [](int entries, int tombstones) {
        VaultData data;
        for (int i = 0; i < entries; ++i)
            data.entries.push_back(make_entry("e" + std::to_string(i), "Titel " + std::to_string(i) + std::string(90, 'x'),
                                              "pw" + std::to_string(i)));
        for (int i = 0; i < tombstones; ++i) data.deleted.push_back({"gone-" + std::to_string(i) + std::string(60, 'y'), i});
        return std::string(serialize_vault_data(data)->view());
    };
    // In the second text the ten entries lie at the very front, so there is no entry after the
    // middle, only tombstones.
    const std::string many_entries = text_of(8000, 0), many_tombstones = text_of(10, 20000);
    ASSERT_GT(many_entries.size(), 1u << 20);
    ASSERT_GT(many_tombstones.size(), 1u << 20);
    // Changes a copy, at the first match from `near` on. If the pattern is missing, find returns
    // npos and replace throws, so a text can't slip through unchanged.
    auto replaced = [](std::string text, std::size_t near, std::string_view what, std::string_view with) {
        const auto at = text.find(what, near);
        return text.replace(at, what.size(), with);
    };
    for (const auto& text : {many_entries, many_tombstones}) {
        auto read = parse_vault_data(text);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(serialize_vault_data(*read)->view(), text);
    }
    // One place in each half, so that the same fault is tried before and after the middle.
    const std::size_t back = many_entries.size() * 3 / 4, front = many_entries.size() / 4;
    // "titel" counts as an unknown key and leaves the entry without a title. The byte 0xff never
    // occurs in UTF-8, and 0xc3 needs a continuation byte where an n follows. The last case breaks
    // the first entry that starts after the middle.
    const std::string broken[] = {
        replaced(many_entries, back, "\"title\"", "\"titel\""),
        replaced(many_entries, front, "\"title\"", "\"titel\""),
        replaced(many_entries, back, "Titel", "Ti\xfftel"),
        replaced(many_entries, front, "Titel", "Ti\xfftel"),
        replaced(many_tombstones, many_tombstones.size() * 3 / 4, "gone", "go\xc3ne"),
        replaced(many_entries, many_entries.size() / 2, ",{\"id\":", ",{\"id\":1,"),
    };
    for (const auto& text : broken) {
        auto read = parse_vault_data(text);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), "Entschlüsselter Tresorinhalt ist ungültig.");
    }
}

TEST(Projects, ValidationRules) {
    struct Case {
        std::vector<Project> projects;
        std::string error;
    };
    // IDs must be unique, 1 to 128 long and without a line break. Names are compared trimmed and
    // in lower case, so "Server" equals " server ". The last four pairs need lower-casing beyond
    // ASCII, one of them outside the BMP.
    const Case cases[] = {
        {{{"a", "Server"}, {"b", " server "}}, "Doppelter Projektname"},
        {{{std::string(129, 'x'), "Server"}}, "Ungültige oder doppelte Projekt-ID"},
        {{{std::string(128, 'x'), "Server"}}, ""},
        {{{"a", "X"}, {"a", "Y"}}, "Ungültige oder doppelte Projekt-ID"},
        {{{"", "X"}}, "Ungültige oder doppelte Projekt-ID"},
        {{{"a\n", "X"}}, "Ungültige oder doppelte Projekt-ID"},
        {{{"a", "   "}}, "Projektname muss 1 bis 100 Zeichen ohne Steuerzeichen enthalten"},
        {{{"a", std::string(100, 'x')}}, ""},
        {{{"a", std::string(101, 'x')}}, "Projektname muss 1 bis 100 Zeichen ohne Steuerzeichen enthalten"},
        {{{"a", "Ab\tc"}}, "Projektname muss 1 bis 100 Zeichen ohne Steuerzeichen enthalten"},
        {{{"a", "Übersicht"}, {"b", "ÜBERSICHT"}}, "Doppelter Projektname"},
        {{{"a", "Սերվեր"}, {"b", "ՍԵՐՎԵՐ"}}, "Doppelter Projektname"},
        {{{"a", "𐐀"}, {"b", "𐐨"}}, "Doppelter Projektname"},
        {{{"a", "Ⴀ"}, {"b", "ⴀ"}}, "Doppelter Projektname"},
    };
    for (const auto& c : cases) {
        auto result = validate_project_list(c.projects);
        // Success is turned into an empty text, so "" in the table means that the list is
        // accepted.
        EXPECT_EQ(result ? std::string() : result.error(), c.error) << c.projects[0].name;
    }
    VaultData vault;
    vault.projects = {{"a", "Server"}, {"b", "Privat"}};
    EXPECT_FALSE(check_project_name_unique(vault, "server"));
    // The third argument names the project to leave out of the comparison, so "a" may keep its own
    // name while "b" could not take it.
    EXPECT_TRUE(check_project_name_unique(vault, "server", "a"));
    EXPECT_EQ(*validate_project_name("  Neu  "), "Neu");
}

// A name that equals an earlier one only under today's lower-casing was accepted when the vault
// was saved; reading renames the later project instead of refusing the whole vault.
TEST(Projects, DuplicateNamesAreRenamedOnRead) {
    struct Case {
        std::vector<std::string> names;
        std::vector<std::string> read;
    };
    const std::string long_name(100, 'x');
    // A renamed project takes the first free number, checked against later projects too: " server
    // " becomes "server (3)" because the third project already holds "server (2)". At full length
    // the name is cut to make room, 96 letters and the four characters of " (2)" giving the limit
    // of 100.
    const Case cases[] = {
        {{"Ⴀ", "ⴀ"}, {"Ⴀ", "ⴀ (2)"}},
        {{"Server", " server ", "server (2)"}, {"Server", "server (3)", "server (2)"}},
        {{"𐐀", "𐐨", "𐐨"}, {"𐐀", "𐐨 (2)", "𐐨 (3)"}},
        {{long_name, long_name}, {long_name, std::string(96, 'x') + " (2)"}},
        {{"Server", "Privat"}, {"Server", "Privat"}},
    };
    for (const auto& c : cases) {
        VaultData vault;
        // The IDs p0, p1, … differ, so that only the names can clash.
        for (std::size_t i = 0; i < c.names.size(); ++i) vault.projects.push_back({"p" + std::to_string(i), c.names[i]});
        const auto renamed = validate_after_read(vault);
        ASSERT_TRUE(renamed) << c.names[1];
        std::vector<std::string> read, told;
        for (std::size_t i = 0; i < c.names.size(); ++i) {
            read.push_back(vault.projects[i].name);
            // Builds the expected messages from the name as stored, spaces included, and only for
            // projects whose name changed. For the last case the list must stay empty.
            if (vault.projects[i].name != c.names[i]) told.push_back("„" + c.names[i] + "“ → „" + c.read[i] + "“");
        }
        EXPECT_EQ(read, c.read);
        EXPECT_EQ(*renamed, told) << "the renamings the status line names";
        EXPECT_TRUE(validate_for_save(vault)) << "the next save must go through";
    }
}

TEST(Projects, DanglingReferencesAreCleanedOnReadAndRefusedOnSave) {
    VaultData vault;
    vault.entries.push_back(make_entry("e1", "A"));
    vault.entries[0].project_id = "gone";
    EXPECT_EQ(validate_for_save(vault).error(), "Eintrag verweist auf ein unbekanntes Projekt");
    // Reading drops only the reference: the entry itself stays, now without a project, and can be
    // saved again.
    ASSERT_TRUE(validate_after_read(vault));
    EXPECT_FALSE(vault.entries[0].project_id);
    EXPECT_TRUE(validate_for_save(vault));
}

TEST(Projects, AssignEntryProject) {
    VaultData vault;
    vault.projects = {{"p", "P"}};
    vault.entries.push_back(make_entry("e1", "A"));
    // The result holds a bool telling whether the entry changed, hence the dereference: tested
    // directly, it would only say whether an error came back. The entry has no project yet, so
    // neither call changes it.
    EXPECT_EQ(*assign_entry_project(vault, "e1", ProjectFilter::all(), 5), false);
    EXPECT_EQ(*assign_entry_project(vault, "e1", ProjectFilter::without_project(), 5), false);
    EXPECT_EQ(*assign_entry_project(vault, "e1", ProjectFilter::project("p"), 5), true);
    EXPECT_EQ(vault.entries[0].updated, 5);
    // Assigning the same project again is no change, so updated stays at 5 instead of moving to 9.
    EXPECT_EQ(*assign_entry_project(vault, "e1", ProjectFilter::project("p"), 9), false);
    EXPECT_EQ(vault.entries[0].updated, 5);
    EXPECT_EQ(assign_entry_project(vault, "x", ProjectFilter::all(), 5).error(), "Eintrag nicht gefunden");
    EXPECT_EQ(assign_entry_project(vault, "e1", ProjectFilter::project("q"), 5).error(), "Projekt nicht gefunden");
}

TEST(Metadata, QueryAndSecretFreeFields) {
    VaultData vault;
    Entry web = make_entry("e1", "Webmail", "password");
    web.tags = {"privat", "mail"};
    web.url = "https://mail.example";
    web.notes = test::secret("findme");
    Entry api = make_entry("e2", "Cloud", "sk-long-and-random-1234");
    api.kind = EntryKind::ApiKey;
    Entry login = make_entry("e3", "Forum", "");
    vault.entries = {web, api, login};

    auto all = list_metadata(vault);
    ASSERT_EQ(all.size(), 3u);
    // Strength is rated only for a login with a password. The API key's secret is reported through
    // has_api_key and gets no rating, and an empty password gives null instead of a weak rating.
    EXPECT_EQ(all[0]["password_strength"], "schwach");
    EXPECT_EQ(all[0]["has_password"], true);
    EXPECT_TRUE(all[1]["password_strength"].is_null());
    EXPECT_EQ(all[1]["has_api_key"], true);
    EXPECT_EQ(all[1]["kind"], "API-Key");
    EXPECT_TRUE(all[2]["password_strength"].is_null());
    EXPECT_EQ(all[2]["has_password"], false);
    // These keys must be absent altogether, not present with an empty value.
    for (const char* hidden : {"password", "notes", "url", "project_id", "totp", "created", "ssh_private_key"})
        EXPECT_FALSE(all[0].contains(hidden)) << hidden;

    // Tags are searched regardless of case. Notes and URL are not searched, since a hit would
    // reveal content that the listing leaves out.
    EXPECT_EQ(list_metadata(vault, "PRIVAT").size(), 1u);
    EXPECT_EQ(list_metadata(vault, "findme").size(), 0u);
    EXPECT_EQ(list_metadata(vault, "mail.example").size(), 0u);
    EXPECT_EQ(list_metadata(vault, "").size(), 3u);

    // The result is the index into vault.entries, here 1 for the second entry.
    EXPECT_EQ(*find_entry_for_request(vault, json{{"id", "e2"}}), 1u);
    // An id that is a number instead of a string is treated as missing.
    EXPECT_EQ(find_entry_for_request(vault, json{{"id", 2}}).error(), "Parameter 'id' fehlt");
    EXPECT_EQ(find_entry_for_request(vault, json{{"id", "zz"}}).error(), "Eintrag nicht gefunden");
}

TEST(Mfa, Validation) {
    auto state = [](std::string secret, std::uint8_t version, std::size_t hashes) {
        MfaState m;
        m.version = version;
        m.secret = test::secret(secret);
        // The first byte i + 1 makes each hash different, because equal hashes are refused.
        for (std::size_t i = 0; i < hashes; ++i) m.recovery_hashes.push_back(RecoveryHash{static_cast<std::uint8_t>(i + 1)});
        return m;
    };
    const std::string good(32, 'B');
    // Ten recovery hashes are the most allowed; the eleventh gives the same message as an unknown
    // version.
    EXPECT_TRUE(validate_mfa(state(good, 1, 10)));
    EXPECT_EQ(validate_mfa(state(good, 1, 11)).error(), "Ungültige oder nicht unterstützte Tresor-2FA-Konfiguration.");
    EXPECT_EQ(validate_mfa(state(good, 2, 1)).error(), "Ungültige oder nicht unterstützte Tresor-2FA-Konfiguration.");
    EXPECT_EQ(validate_mfa(state(std::string(31, 'B'), 1, 1)).error(), "Ungültiger Tresor-2FA-Schlüssel.");
    // This secret has the right length of 32 and fails only on the digit 1, which Base32 doesn't
    // use.
    EXPECT_EQ(validate_mfa(state(std::string(31, 'B') + "1", 1, 1)).error(), "Ungültiger Tresor-2FA-Schlüssel.");
    auto late = state(good, 1, 0);
    // The limit itself is still valid, and so is a state without recovery hashes.
    late.last_step = kMaxMfaLastStep;
    EXPECT_TRUE(validate_mfa(late));
    late.last_step = kMaxMfaLastStep + 1;
    EXPECT_FALSE(validate_mfa(late));
    auto twins = state(good, 1, 2);
    twins.recovery_hashes[1] = twins.recovery_hashes[0];
    EXPECT_EQ(validate_mfa(twins).error(), "Ungültige Wiederherstellungscodes in der Tresor-2FA-Konfiguration.");
}

}  // namespace
}  // namespace kelvara
