// kelvara-cli's parsers (arguments, templates, git's credential lines) and its commands
// against a stand-in bridge.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <map>

#include <string>
#include <vector>

#include "cli/cli_commands.hpp"
#include "cli/git_credential.hpp"
#include "cli/secret_values.hpp"
#include "cli/template.hpp"
#include "test_support.hpp"

namespace kelvara::cli {
namespace {

using namespace std::string_literals;

Result<Arguments> parse(std::vector<std::string_view> args) { return parse_arguments(args); }

TEST(CliArguments, ReadsEveryCommand) {
    auto list = parse({"list", "--project", "Web", "--kind=ssh-key", "--json"});
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(list->command, Command::List);
    EXPECT_EQ(list->project, "Web");
    EXPECT_EQ(list->kind, "ssh-key");
    EXPECT_TRUE(list->json);

    auto get = parse({"get", "Mail: privat", "--field", "username"});
    ASSERT_TRUE(get) << get.error();
    EXPECT_EQ(get->entry, "Mail: privat");
    EXPECT_EQ(get->field, "username");
    EXPECT_EQ(parse({"get", "--", "-seltsam"})->entry, "-seltsam");
    EXPECT_EQ(parse({"totp", "Bank"})->field, "totp");

    auto run = parse({"run", "--env", "TOKEN=npm:password", "--env=USER=Mail: privat:username", "--env", "KEY=a:b",
                      "--", "sh", "-c", "echo --env"});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->env, (std::vector<EnvBinding>{{"TOKEN", {"npm", "password"}},
                                                 {"USER", {"Mail: privat", "username"}},
                                                 {"KEY", {"a:b", "password"}}}));
    EXPECT_EQ(run->program, (std::vector<std::string>{"sh", "-c", "echo --env"}));

    auto inject = parse({"inject", "--in", "a.tpl", "--out", "a.conf"});
    ASSERT_TRUE(inject);
    EXPECT_EQ(inject->template_in, "a.tpl");
    EXPECT_EQ(inject->out, "a.conf");
    EXPECT_EQ(parse({"git-credential", "get"})->git_action, "get");
}

TEST(CliArguments, RefusesBadInputWithTheReason) {
    struct Case {
        std::vector<std::string_view> args;
        std::string message;
    };
    const Case cases[] = {
        {{}, "Kein Befehl angegeben"},
        {{"lsit"}, "Unbekannter Befehl „lsit“"},
        {{"get", "x", "--field", "notes"}, "Unbekanntes Feld „notes“"},
        {{"get", "x", "--field"}, "Option --field braucht einen Wert"},
        {{"get"}, "get braucht einen Eintrag"},
        {{"show", "a", "b"}, "Unerwartetes Argument „b“"},
        {{"list", "--kind", "auto"}, "Unbekannte Art „auto“"},
        {{"list", "--all"}, "Unbekannte Option „--all“"},
        {{"run", "--env", "TOKEN"}, "--env erwartet NAME=EINTRAG[:feld]"},
        {{"run", "--env", "1X=a", "--", "true"}, "Ungültiger Name einer Umgebungsvariablen: „1X“"},
        {{"run", "--env", "A=a", "--env", "A=b", "--", "true"}, "Umgebungsvariable A ist doppelt angegeben"},
        {{"run", "--env", "A=a"}, "run braucht einen Befehl nach „--“"},
        {{"run", "true"}, "Unerwartetes Argument „true“ – der Befehl folgt nach „--“"},
        {{"inject", "--out", "x"}, "inject braucht --in VORLAGE"},
        {{"git-credential", "fill"}, "git-credential kennt nur get, store und erase"},
    };
    for (const auto& c : cases) {
        auto parsed = parse(c.args);
        ASSERT_FALSE(parsed) << c.message;
        EXPECT_TRUE(parsed.error().starts_with(c.message)) << parsed.error();
    }
}

TEST(CliTemplate, ReplacesReferencesAndLeavesOtherBracesAlone) {
    auto parsed = parse_template("a={{ kelvara:DB:prod:password }}\nb={{kelvara:abc-1:username}} {{ name }} }}\n");
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_EQ(parsed->references.size(), 2u);
    EXPECT_EQ(parsed->references[0], (FieldReference{"DB:prod", "password"}));
    EXPECT_EQ(parsed->references[1], (FieldReference{"abc-1", "username"}));
    std::vector<WipedBuffer> values;
    values.push_back(WipedBuffer::copy_of("geheim"));
    values.push_back(WipedBuffer::copy_of("anna"));
    EXPECT_EQ(render_template(*parsed, values).view(), "a=geheim\nb=anna {{ name }} }}\n");

    auto none = parse_template("nichts {{ zu }} tun");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->references.empty());
    EXPECT_EQ(render_template(*none, {}).view(), "nichts {{ zu }} tun");
}

TEST(CliTemplate, NamesTheLineOfABrokenReference) {
    const std::pair<std::string, std::string> cases[] = {
        {"x\n{{ kelvara:DB:password", "Vorlage Zeile 2: Verweis ohne schließendes „}}“"},
        {"{{ kelvara:DB:password\n}}", "Vorlage Zeile 1: Verweis ohne schließendes „}}“"},
        {"{{ kelvara:DB }}", "Vorlage Zeile 1: Verweis ohne Feld"},
        {"{{ kelvara: :password }}", "Vorlage Zeile 1: Verweis ohne Eintrag"},
        {"\n\n{{ kelvara:DB:notes }}", "Vorlage Zeile 3: unbekanntes Feld „notes“"},
        {"\xff{{ kelvara:DB:password }}", "Vorlage ist kein gültiges UTF-8"},
    };
    for (const auto& [text, message] : cases) {
        auto parsed = parse_template(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_TRUE(parsed.error().starts_with(message)) << parsed.error();
    }
}

TEST(CliGitCredential, ReadsGitsRequest) {
    auto request = parse_git_credential_input("protocol=https\nhost=git.example:8443\nusername=anna\npassword=alt\n\nx=y\n");
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->protocol, "https");
    EXPECT_EQ(request->host, "git.example:8443");
    EXPECT_EQ(request->username, "anna");

    auto from_url = parse_git_credential_input("url=https://bob:pw@github.com/org/repo.git\ncapability[]=authtype\n");
    ASSERT_TRUE(from_url) << from_url.error();
    EXPECT_EQ(from_url->protocol, "https");
    EXPECT_EQ(from_url->host, "github.com");
    EXPECT_EQ(from_url->username, "bob");

    for (const std::string& bad : {"host=a\n"s, "protocol=https\n"s, "protocol=https\nhost\n"s,
                                  "protocol=https\nhost=a\0b\n"s, "url=github.com\n"s}) {
        EXPECT_FALSE(parse_git_credential_input(bad)) << bad;
    }
    EXPECT_EQ(git_credential_answer("anna", "pw")->view(), "username=anna\npassword=pw\n");
    EXPECT_FALSE(git_credential_answer("anna", "p\nw"));
}

// Answers each method with a fixed line and records what was asked.
struct StandInBridge {
    std::map<std::string, std::string> answers;
    std::vector<std::pair<std::string, json>> calls;
    client::BridgeCall call() {
        return [this](std::string_view method, const json& params) -> Result<WipedBuffer> {
            calls.emplace_back(std::string(method), params);
            const auto it = answers.find(std::string(method));
            if (it == answers.end()) return fail("Lesefehler: Unvollständige oder zu große Nachricht");
            return WipedBuffer::copy_of(it->second);
        };
    }
};

struct Ran {
    int status;
    std::string out;
    std::string err;
};

Ran run_with(StandInBridge& bridge, std::vector<std::string_view> args) {
    test::TempDir dir;
    auto parsed = parse(std::move(args));
    EXPECT_TRUE(parsed) << parsed.error();
    const int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int status = run_command(*parsed, bridge.call(), Streams{in, out, err}, nullptr);
    for (const int fd : {in, out, err}) ::close(fd);
    return {status, test::read_file(dir / "out"), test::read_file(dir / "err")};
}

const std::string kList =
    R"({"ok":true,"result":[{"id":"e1","title":"Mail","kind":"Login","username":"anna","project":"Web"},)"
    R"({"id":"e2","title":"Doppelt","kind":"Server","username":"root","project":null},)"
    R"({"id":"e3","title":"Doppelt","kind":"Login","username":"bob","project":"Web"}]})";

TEST(CliCommands, ResolvesIdsAndTitlesAndListsAnAmbiguousTitle) {
    StandInBridge bridge;
    bridge.answers["list_entries"] = kList;
    bridge.answers["reveal_fields"] = R"({"ok":true,"result":{"values":["pw-1"]}})";
    Ran got = run_with(bridge, {"get", "Mail", "--json"});
    EXPECT_EQ(got.status, kExitOk) << got.err;
    EXPECT_EQ(json::parse(got.out), json({{"entry", "Mail"}, {"field", "password"}, {"value", "pw-1"}}));
    EXPECT_EQ(bridge.calls.back().second, json({{"fields", {{{"id", "e1"}, {"field", "password"}}}}}));

    got = run_with(bridge, {"show", "Doppelt"});
    EXPECT_EQ(got.status, kExitAmbiguous);
    EXPECT_TRUE(got.err.contains("\n  e2  Server  root\n  e3  Login  bob  (Web)\n")) << got.err;
    EXPECT_EQ(run_with(bridge, {"show", "e3"}).status, kExitOk);
    EXPECT_EQ(run_with(bridge, {"show", "Fehlt"}).status, kExitNoEntry);

    got = run_with(bridge, {"list", "--project", "Web", "--kind", "login"});
    EXPECT_EQ(got.out, "e1\tLogin\tMail\tanna\tWeb\ne3\tLogin\tDoppelt\tbob\tWeb\n");
}

TEST(CliCommands, MapsBridgeErrorsToExitStatuses) {
    const std::pair<std::string, int> cases[] = {
        {R"({"ok":false,"error":"Vom Nutzer abgelehnt"})", kExitDenied},
        {R"({"ok":false,"error":"Zeitüberschreitung – keine Freigabe erteilt"})", kExitTimeout},
        {R"({"ok":false,"error":"MCP ist für diese Sitzung aus"})", kExitSwitchOff},
        {R"({"ok":false,"error":"Tresor gesperrt"})", kExitUnavailable},
        {R"({"ok":false,"error":"Feld nicht vorhanden: Mail hat kein totp"})", kExitNoEntry},
        {R"({"ok":true,"result":{"values":["a","b"]}})", kExitBadAnswer},
        {R"({"ok":true,"result":{"values":[1]}})", kExitBadAnswer},
        {R"({"ok":true,"result":{"values":["a"],"more":"b"}})", kExitBadAnswer},
        {R"({"ok":true,"result":["a"]})", kExitBadAnswer},
        {R"({"ok":true,"result":{"values":"a"}})", kExitBadAnswer},
        {R"({"ok":"ja"})", kExitBadAnswer},
    };
    for (const auto& [answer, status] : cases) {
        StandInBridge bridge;
        bridge.answers["list_entries"] = kList;
        bridge.answers["reveal_fields"] = answer;
        const Ran got = run_with(bridge, {"totp", "e1"});
        EXPECT_EQ(got.status, status) << answer << got.err;
        EXPECT_EQ(got.out, "") << answer;
        EXPECT_TRUE(got.err.starts_with("kelvara-cli: ")) << got.err;
    }
    StandInBridge gone;
    EXPECT_EQ(run_with(gone, {"list"}).status, kExitUnavailable);
    gone.answers["list_entries"] = R"({"ok":true,"result":{"no":"list"}})";
    EXPECT_EQ(run_with(gone, {"list"}).status, kExitBadAnswer);
}

TEST(CliCommands, SecretValuesAreReadOnlyFromTheirPlace) {
    auto values = read_secret_values(R"({"values":["a\"b","\u00e4"]})", 2);
    ASSERT_TRUE(values);
    EXPECT_EQ((*values)[0].view(), "a\"b");
    EXPECT_EQ((*values)[1].view(), "ä");
    WipedBuffer quoted;
    append_json_string(quoted, "a\"\\\n\x01");
    EXPECT_EQ(quoted.view(), R"("a\"\\\u000a\u0001")");
}

}  // namespace
}  // namespace kelvara::cli
