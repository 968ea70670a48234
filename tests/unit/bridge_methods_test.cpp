// What the bridge answers: every method with its errors, generated password lengths, and the
// origin rule of browser autofill (checked a second time against Node's URL).
#include "bridge/bridge_methods.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "passwords/generator.hpp"
#include "test_support.hpp"

namespace kelvara {
namespace {

VaultData sample_vault() {
    VaultData vault;
    Entry login = test::make_entry("e1", "Mail", "pw-eins");
    login.username = "anna";
    login.tags = {"privat"};
    Entry key = test::make_entry("e2", "Server-Schlüssel", "");
    key.kind = EntryKind::SshKey;
    key.ssh_public_key = "ssh-ed25519 AAAAC3 anna@pc";
    Entry server = test::make_entry("e3", "Router", "pw-drei");
    server.kind = EntryKind::Server;
    server.host = "router.lan";
    server.project_id = "p1";
    vault.entries = {std::move(login), std::move(key), std::move(server)};
    vault.projects = {{"p1", "Heimnetz"}};
    return vault;
}

TEST(BridgeMethods, AnswersEveryMethodWithItsResultOrError) {
    const VaultData vault = sample_vault();
    struct Case {
        const char* method;
        json params;
        Result<json> expected;
    };
    const std::vector<Case> cases = {
        {"get_username", {{"id", "e1"}}, json{{"username", "anna"}}},
        {"get_username", {{"id", 5}}, fail("Parameter 'id' fehlt")},
        {"get_username", nullptr, fail("Parameter 'id' fehlt")},
        {"get_username", {{"id", "nope"}}, fail("Eintrag nicht gefunden")},
        {"get_password", {{"id", "e1"}}, json{{"password", "pw-eins"}}},
        {"get_password", {{"id", "e3"}}, json{{"password", "pw-drei"}}},
        {"get_password", {{"id", "e2"}}, fail("Dieser Eintrag enthält kein über MCP freigebbares Passwort.")},
        {"get_password", {{"id", "nope"}}, fail("Eintrag nicht gefunden")},
        {"get_ssh_public_key", {{"id", "e2"}}, json{{"public_key", "ssh-ed25519 AAAAC3 anna@pc"}}},
        {"get_ssh_public_key", {{"id", "e1"}}, json{{"public_key", ""}}},
        {"get_ssh_private_key", {{"id", "e2"}}, fail("Private Schlüssel bleiben im Tresor. Nutze den SSH-Agenten.")},
        {"delete_everything", nullptr, fail("Unbekannte Methode: delete_everything")},
        {"", nullptr, fail("Unbekannte Methode: ")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dispatch_bridge_method(&vault, true, c.method, c.params), c.expected) << c.method << " " << c.params;

    // The switch is reported before the lock, and both before anything about the method.
    EXPECT_EQ(dispatch_bridge_method(&vault, false, "get_ssh_private_key", nullptr), fail("MCP ist für diese Sitzung aus"));
    EXPECT_EQ(dispatch_bridge_method(nullptr, false, "list_entries", nullptr), fail("MCP ist für diese Sitzung aus"));
    EXPECT_EQ(dispatch_bridge_method(nullptr, true, "get_ssh_private_key", nullptr), fail("Tresor gesperrt"));
}

TEST(BridgeMethods, ListsAndSearchesMetadataWithoutSecrets) {
    const VaultData vault = sample_vault();
    auto all = dispatch_bridge_method(&vault, true, "list_entries", nullptr);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ((*all)[0]["id"], "e1");
    EXPECT_EQ((*all)[0]["has_password"], true);
    EXPECT_FALSE(all->dump().contains("pw-eins"));
    json expected = list_metadata(vault);
    for (auto& entry : expected) entry["project"] = nullptr;
    expected[2]["project"] = "Heimnetz";
    EXPECT_EQ(*all, expected);

    const struct {
        json params;
        std::vector<std::string> ids;
    } searches[] = {
        {{{"query", "ANNA"}}, {"e1"}},
        {{{"query", "router.lan"}}, {"e3"}},
        {{{"query", "PRIVAT"}}, {"e1"}},
        {{{"query", ""}}, {"e1", "e2", "e3"}},
        {{{"query", 7}}, {"e1", "e2", "e3"}},
        {nullptr, {"e1", "e2", "e3"}},
    };
    for (const auto& s : searches) {
        auto found = dispatch_bridge_method(&vault, true, "search_entries", s.params);
        ASSERT_TRUE(found);
        std::vector<std::string> ids;
        for (const auto& m : *found) ids.push_back(m["id"].get<std::string>());
        EXPECT_EQ(ids, s.ids) << s.params;
    }
}

TEST(BridgeMethods, RevealsTheFieldsACommandLineAsksFor) {
    VaultData vault = sample_vault();
    Entry codes = test::make_entry("e4", "Bank", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
    codes.kind = EntryKind::Totp;
    vault.entries.push_back(std::move(codes));
    vault.entries[0].url = "https://mail.example/login";
    const auto fields = [](std::vector<std::pair<std::string, std::string>> items) {
        json list = json::array();
        for (auto& [id, field] : items) list.push_back({{"id", id}, {"field", field}});
        return json{{"fields", list}};
    };
    const struct {
        json params;
        Result<json> expected;
    } cases[] = {
        {fields({{"e1", "password"}, {"e1", "username"}, {"e1", "url"}, {"e3", "password"}}),
         json{{"values", {"pw-eins", "anna", "https://mail.example/login", "pw-drei"}}}},
        {fields({{"e2", "public-key"}}), json{{"values", {"ssh-ed25519 AAAAC3 anna@pc"}}}},
        // RFC 6238's example key at 59 s gives 287082 with SHA-1 and six digits.
        {fields({{"e4", "totp"}}), json{{"values", {"287082"}}}},
        {fields({{"e2", "password"}}), fail("Private Schlüssel bleiben im Tresor. Nutze den SSH-Agenten.")},
        {fields({{"e3", "username"}}), fail("Feld nicht vorhanden: „Router“ hat kein Feld username")},
        {fields({{"e1", "totp"}}), fail("Feld nicht vorhanden: „Mail“ hat kein Feld totp")},
        {fields({{"nope", "password"}}), fail("Eintrag nicht gefunden: nope")},
        {fields({{"e1", "notes"}}), fail("Unbekanntes Feld: notes")},
        {json{{"fields", json::array()}}, fail("Parameter 'fields' fehlt")},
        {json{{"fields", {{{"id", "e1"}}}}}, fail("Jeder Wert braucht 'id' und 'field'")},
        {fields(std::vector<std::pair<std::string, std::string>>(65, {"e1", "password"})),
         fail("Höchstens 64 Werte in einer Anfrage")},
    };
    for (const auto& c : cases) {
        auto items = reveal_items(vault, c.params);
        const Result<json> got = items ? reveal_values(vault, *items, 59) : Result<json>(fail(items.error()));
        EXPECT_EQ(got, c.expected) << c.params;
    }
}

TEST(BridgeMethods, GitGetsLoginsOfTheHostsHttpsOrigin) {
    VaultData vault = sample_vault();
    vault.entries[0].url = "git.example/org";
    Entry other = test::make_entry("e4", "Git Bob", "pw-bob");
    other.username = "bob";
    other.url = "https://git.example:443/";
    vault.entries.push_back(std::move(other));
    const auto ids = [&](const json& params) {
        std::vector<std::string> found;
        for (const auto index : git_candidates(vault, params)) found.push_back(vault.entries[index].id);
        return found;
    };
    using Ids = std::vector<std::string>;
    EXPECT_EQ(ids({{"protocol", "https"}, {"host", "git.example"}}), (Ids{"e1", "e4"}));
    EXPECT_EQ(ids({{"protocol", "https"}, {"host", "GIT.example"}, {"username", "bob"}}), Ids{"e4"});
    EXPECT_EQ(ids({{"protocol", "https"}, {"host", "git.example:8443"}}), Ids{});
    EXPECT_EQ(ids({{"protocol", "http"}, {"host", "git.example"}}), Ids{});
    EXPECT_EQ(ids({{"protocol", "https"}, {"host", "evil@git.example"}}), Ids{});
    EXPECT_EQ(git_request_origin({{"protocol", "http"}, {"host", "git.example"}}), fail("Kein passender Login: nur HTTPS"));
    EXPECT_EQ(git_login(vault.entries[3]), json({{"values", {"bob", "pw-bob"}}}));
}

TEST(BridgeMethods, GeneratedPasswordsHaveTheClampedLength) {
    const struct {
        json params;
        std::size_t length;
    } cases[] = {{{{"length", 3}}, 6},       {{{"length", 500}}, 128}, {{{"length", 64}}, 64},
                 {{{"length", 20.5}}, 20},   {{{"length", -5}}, 20},   {{{"length", "30"}}, 20},
                 {json::object(), 20},       {nullptr, 20},            {{{"length", 6.0}}, 20}};
    const VaultData vault;
    for (const auto& c : cases) {
        EXPECT_EQ(generated_password_length(c.params), c.length) << c.params;
        auto made = dispatch_bridge_method(&vault, true, "generate_password", c.params);
        ASSERT_TRUE(made);
        const std::string password = (*made)["password"].get<std::string>();
        EXPECT_EQ(password.size(), c.length);
        EXPECT_EQ(password.find_first_of(kAmbiguousCharacters), std::string::npos) << password;
    }
}

struct OriginCase {
    const char* entry_url;
    const char* origin;
    bool matches;
};

const std::vector<OriginCase> kOriginCases = {
    {"example.com", "https://example.com", true},
    {"  example.com/login  ", "https://example.com", true},
    {"https://example.com:443/login", "https://example.com", true},
    {"example.com:443", "https://example.com", true},
    {"https://example.com:8443/", "https://example.com:8443", true},
    {"https://example.com:8443/", "https://example.com", false},
    {"https://example.com/", "https://example.com:8443", false},
    {"http://example.com", "https://example.com", false},
    {"http://example.com", "http://example.com", false},
    {"https://anna:geheim@example.com", "https://example.com", false},
    {"https://anna@example.com", "https://example.com", false},
    {"https://EXAMPLE.Com/Konto", "https://example.com", true},
    {"https://example.com", "https://EXAMPLE.com", false},
    {"https://example.com/a/b?c=d#e", "https://example.com", true},
    {"https://example.com", "https://example.com/", false},
    {"https://bücher.de/", "https://xn--bcher-kva.de", true},
    {"https://0x7f.1/", "https://127.0.0.1", true},
    {"https://[0:0::1]:8443/", "https://[::1]:8443", true},
    {"ftp://example.com", "https://example.com", false},
    {"https://exa mple.com", "https://exa mple.com", false},
    {"", "https://", false},
};

TEST(BridgeAutofill, MatchesLoginsByTheExactHttpsOrigin) {
    for (const auto& c : kOriginCases) {
        VaultData vault;
        Entry entry = test::make_entry("e1", "Seite", "pw");
        entry.url = c.entry_url;
        vault.entries.push_back(std::move(entry));
        const auto found = fill_candidates(&vault, true, {{"origin", c.origin}});
        EXPECT_EQ(!found.empty(), c.matches) << c.entry_url << " vs " << c.origin;
    }
}

TEST(BridgeAutofill, OffersOnlyLoginsWithAPasswordInVaultOrder) {
    VaultData vault;
    for (const char* id : {"a", "b", "c", "d", "e"}) {
        Entry entry = test::make_entry(id, id, "pw");
        entry.url = "https://shop.example";
        vault.entries.push_back(std::move(entry));
    }
    vault.entries[1].kind = EntryKind::Server;
    vault.entries[2].password = ProtectedSecret();
    vault.entries[4].url = "https://other.example";
    const json params = {{"origin", "https://shop.example"}};
    EXPECT_EQ(fill_candidates(&vault, true, params), (std::vector<std::size_t>{0, 3}));
    EXPECT_TRUE(fill_candidates(&vault, false, params).empty());
    EXPECT_TRUE(fill_candidates(nullptr, true, params).empty());
    EXPECT_TRUE(fill_candidates(&vault, true, {{"origin", 1}}).empty());
    EXPECT_TRUE(fill_candidates(&vault, true, nullptr).empty());

    auto login = fill_login(vault.entries[0]);
    vault.entries[0].username = "anna";
    EXPECT_EQ(fill_login(vault.entries[0]), json({{"password", "pw"}, {"username", "anna"}}));
    EXPECT_TRUE(login);
}

// Node's URL reads each entry address a second time: the origin it gives (with the same
// scheme-less, http(s)-only and no-credentials rules) must agree with ours.
TEST(BridgeAutofill, OriginsAgreeWithNode) {
    test::TempDir dir;
    json inputs = json::array();
    for (const auto& c : kOriginCases) inputs.push_back(c.entry_url);
    test::write_file(dir / "origins.js", R"JS(
const cases = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));
console.log(JSON.stringify(cases.map((text) => {
  const t = text.trim();
  try {
    const u = new URL(t.includes('://') ? t : 'https://' + t);
    if (u.protocol !== 'https:' || u.hostname === '' || u.username !== '' || u.password !== '') return null;
    return u.origin;
  } catch (e) { return null; }
})));
)JS");
    test::write_file(dir / "origins.json", inputs.dump());
    const auto node = test::run_program({"node", (dir / "origins.js").string(), (dir / "origins.json").string()});
    const auto answers = json::parse(node.out.begin(), node.out.end(), nullptr, false);
    ASSERT_TRUE(answers.is_array()) << "node gave no answer; scripts/setup-deps installs it";
    ASSERT_EQ(answers.size(), kOriginCases.size());
    for (std::size_t i = 0; i < kOriginCases.size(); ++i) {
        const auto ours = https_origin_of(kOriginCases[i].entry_url);
        if (answers[i].is_null())
            EXPECT_EQ(ours, std::nullopt) << kOriginCases[i].entry_url;
        else
            EXPECT_EQ(ours, answers[i].get<std::string>()) << kOriginCases[i].entry_url;
    }
}

}  // namespace
}  // namespace kelvara
