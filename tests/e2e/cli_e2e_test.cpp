// The real kelvara-cli against the real bridge of a session controller in this process: the
// test runs the controller's frames like the window does and clicks the approvals itself. Real
// git asks it for a login, once through "git credential fill" and once for a clone over HTTPS
// from a local server in front of git http-backend.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/approvals/bridge_control.hpp"
#include "app/approvals/cli_approval_control.hpp"
#include "app/session/session_controller.hpp"
#include "secrets/secret_wire.hpp"
#include "child_process.hpp"
#include "session_rig.hpp"
#include "test_support.hpp"

// Declared outside the namespaces so that it names the C library's variable. Passing it on gives
// spawned programs what the fixtures set with setenv().
extern char** environ;

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Tests search whole outputs for this text, and the run test also uses its length of 22 bytes to
// tell when the child has written it completely.
constexpr std::string_view kApiKey = "npm_tok3n-5ecret-value";

// Gives -1 both when the program cannot be started and when it does not end within 60 seconds. It
// runs no controller frames, so it suits only programs that need no approval.
int run_quietly(const std::vector<std::string>& argv) {
    auto child = test::ChildProcess::spawn(argv);
    if (!child) return -1;
    return child->wait_for(60s).value_or(-1);
}

struct Finished {
    // Stays -1 if the program could not be waited for; a program ended by a signal gets 128 plus
    // the signal number.
    int status = -1;
    std::string out;
    std::string err;
};

// One run of a program with its standard streams on pipes, while the controller runs frames.
class Program {
public:
    // Standard input gets `input` and then its end, unless `keep_input_open`.
    Program(const std::vector<std::string>& argv, const std::string& input, bool keep_input_open = false) {
        int in[2], out[2], err[2];
        // Close-on-exec keeps the parent's pipe ends out of the child. If the child inherited the
        // write end of its own input, it would not see the end of that input. The results are
        // joined with | so that a single -1 makes the sum nonzero.
        EXPECT_EQ(::pipe2(in, O_CLOEXEC) | ::pipe2(out, O_CLOEXEC) | ::pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The copies made by dup2 do not carry the close-on-exec flag, so exactly the three
        // standard streams survive in the child.
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<char*> args;
        // The pointers refer to the strings in `argv`, which live until the constructor returns.
        // The list must end with a null pointer.
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // Searches PATH, so plain names such as "git" work as well as full paths. Errors come back
        // as the return value.
        EXPECT_EQ(::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ), 0) << argv[0];
        posix_spawn_file_actions_destroy(&actions);
        // The parent must give up the child's ends: while it held a write end itself, finish()
        // would not see the end of that stream.
        for (const int fd : {in[0], out[1], err[1]}) ::close(fd);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
        // The whole input is written before the first frame runs, so it should be short enough for
        // the pipe or be read by the program without waiting for the bridge.
        test::write_all(in_, input);
        if (!keep_input_open) close_input();
    }
    // finish() sets `pid_` to -1 once the process is reaped, so the kill is for a run that was not
    // finished and cannot hit a number the system has given out again.
    ~Program() {
        close_input();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
        ::close(err_);
    }
    pid_t pid() const { return pid_; }
    void close_input() {
        // Called by the constructor, a test callback and the destructor. The exchange makes a
        // second call do nothing; closing the same number twice could hit a descriptor opened in
        // between.
        if (in_ >= 0) ::close(std::exchange(in_, -1));
    }

    // Runs frames (and `each_frame`, the test acting as the user) until the program ends.
    Finished finish(SessionController& app, const std::function<void()>& each_frame = {}) {
        Finished done;
        const auto until = std::chrono::steady_clock::now() + 120s;
        bool out_open = true, err_open = true;
        // Runs until both streams have ended or 120 seconds have passed. Both are read side by
        // side, because a program blocks once a pipe that nobody empties is full.
        while ((out_open || err_open) && std::chrono::steady_clock::now() < until) {
            test::frame_without_window(app);
            if (each_frame) each_frame();
            pollfd ready[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
            if (::poll(ready, 2, 10) <= 0) continue;
            char buffer[4096];
            for (int i = 0; i < 2; ++i) {
                // Tests for a nonzero value and not for POLLIN, since a closed pipe without data
                // may report only a hang-up. The read then returns 0 and marks this stream as
                // ended.
                if (!ready[i].revents) continue;
                const ssize_t got = ::read(ready[i].fd, buffer, sizeof buffer);
                if (got <= 0) {
                    (i == 0 ? out_open : err_open) = false;
                    continue;
                }
                (i == 0 ? done.out : done.err).append(buffer, static_cast<std::size_t>(got));
            }
        }
        int status = 0;
        if (::waitpid(pid_, &status, 0) == pid_) {
            pid_ = -1;
            // Follows the shell's convention: exit 42 gives 42, while death by SIGKILL, signal 9,
            // gives 128 + 9 = 137.
            done.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return done;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
};

// Unlike a fixture that starts everything, SetUp() leaves the bridge off. Tests can so check the
// case without a session, change entries or swap the queue before they call start_bridge().
class CliEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // kelvara-cli inherits this and finds the session file where the bridge writes it.
        ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
        app.emplace(clock, home / "vault.klv", test::kFastKdf);
        ASSERT_TRUE(test::create_vault_as_user(*app, "richtig-lang"));
        Entry mail = test::make_entry("e1", "Mail", "pw-mail-1");
        mail.username = "anna";
        mail.url = "https://mail.example/login";
        Entry npm = test::make_entry("e2", "npm", std::string(kApiKey));
        npm.kind = EntryKind::ApiKey;
        npm.project_id = "p1";
        Entry bank = test::make_entry("e3", "Bank", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
        bank.kind = EntryKind::Totp;
        // Two entries share a title, so a lookup by "Doppelt" is ambiguous and has to be settled
        // by id.
        Entry twin_a = test::make_entry("e4", "Doppelt", "a");
        Entry twin_b = test::make_entry("e5", "Doppelt", "b");
        app->vault->data.projects = {{"p1", "Web"}};
        app->vault->data.entries = {std::move(mail), std::move(npm), std::move(bank), std::move(twin_a),
                                    std::move(twin_b)};
        // The command line works under the MCP switch; with it off, the CLI is turned away with
        // status 4 even while the bridge runs. The value takes effect in start_bridge().
        app->bridge.mcp_access = true;
        app->bridge.browser_autofill = false;
    }
    void start_bridge() {
        apply_bridge_switches(*app);
        ASSERT_TRUE(app->bridge.running()) << app->status->text;
    }
    void TearDown() override {
        app.reset();
        ::unsetenv("XDG_DATA_HOME");
    }

    // Each call is a process of its own whose input ends right after `input`. Without `each_frame`
    // an approval would stay unanswered, so such calls also show that the command does not wait
    // for a click.
    Finished cli(std::vector<std::string> args, const std::function<void()>& each_frame = {},
                 const std::string& input = {}) {
        args.insert(args.begin(), KELVARA_CLI_BINARY);
        Program run(args, input);
        return run.finish(*app, each_frame);
    }
    // Answers the command-line window as soon as it appears, remembering what it showed.
    std::function<void()> click(bool allow) {
        return [this, allow] {
            if (!app->bridge.approval) return;
            // The view is taken before the answer, while the approval is still pending. A later
            // approval overwrites it, so tests check `shown` right after the run it belongs to.
            shown = cli_approval_view(*app);
            answer_cli_approval(*app, allow);
        };
    }

    test::TempDir home;
    SystemClock clock;
    std::optional<SessionController> app;
    CliApprovalView shown;
};

TEST_F(CliEndToEnd, ListsShowsAndGetsValuesAfterTheClick) {
    start_bridge();
    // No click is passed: listing must succeed without an approval and therefore must not contain
    // a secret.
    Finished listed = cli({"list", "--json"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const json entries = json::parse(listed.out);
    ASSERT_EQ(entries.size(), 5u);
    // The output keeps the order of the vault, where npm is second, and shows the project's name
    // "Web" in place of its id p1.
    EXPECT_EQ(entries[1]["title"], "npm");
    EXPECT_EQ(entries[1]["project"], "Web");
    EXPECT_FALSE(listed.out.contains(kApiKey));
    EXPECT_EQ(json::parse(cli({"list", "--project", "Web", "--json"}).out).size(), 1u);

    Finished shown_entry = cli({"show", "Mail", "--json"});
    ASSERT_EQ(shown_entry.status, 0) << shown_entry.err;
    EXPECT_EQ(json::parse(shown_entry.out)["username"], "anna");

    Finished got = cli({"get", "Mail", "--json"}, click(true));
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(json::parse(got.out)["value"], "pw-mail-1");
    EXPECT_EQ(shown.heading, "Zugriff über die Kommandozeile");
    EXPECT_EQ(shown.requester, "kelvara-cli get Mail --json");
    // Only the file name is compared, as the folder depends on where the program was built.
    EXPECT_EQ(fs::path(shown.executable).filename(), "kelvara-cli");
    EXPECT_EQ(shown.items, std::vector<std::string>{"„Mail“ · Passwort"});

    Finished code = cli({"totp", "Bank", "--json"}, click(true));
    ASSERT_EQ(code.status, 0) << code.err;
    const std::string digits = json::parse(code.out)["value"].get<std::string>();
    // The code changes with the system clock, so its form is checked and not its value: six
    // characters, all digits.
    EXPECT_EQ(digits.size(), 6u);
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);

    Finished twins = cli({"get", "Doppelt"});
    // Fails before an approval is requested, and the message lists both ids to choose from.
    EXPECT_EQ(twins.status, 8);
    EXPECT_TRUE(twins.err.contains("passt auf 2 Einträge")) << twins.err;
    EXPECT_TRUE(twins.err.contains("\n  e4  Login") && twins.err.contains("\n  e5  Login")) << twins.err;
}

TEST_F(CliEndToEnd, RunHandsTheKeyOnlyToTheChildAfterTheClick) {
    start_bridge();
    const fs::path written = home / "token.out";
    // The shell writes its variable to a file and then blocks in `read` until its input ends. That
    // holds the CLI and its child alive for the inspection; printf %s adds no newline, so the file
    // is as long as the key.
    Program run({KELVARA_CLI_BINARY, "run", "--env", "TOKEN=npm", "--", "sh", "-c",
             "printf %s \"$TOKEN\" > '" + written.string() + "'; read line; exit 42"},
            "", true);
    // The callback runs after every frame, so these flags make the answer and the inspection
    // happen once and in that order.
    bool asked = false, checked = false;
    std::string cli_environment;
    const Finished done = run.finish(*app, [&] {
        if (app->bridge.approval && !asked) {
            asked = true;
            EXPECT_FALSE(fs::exists(written)) << "the child started before the click";
            shown = cli_approval_view(*app);
            answer_cli_approval(*app, true);
        }
        // The child has the key and waits for its input: the CLI's own environment is read now.
        if (asked && !checked && fs::exists(written) && fs::file_size(written) == kApiKey.size()) {
            // The redirection creates the file before printf fills it, so existence alone could be
            // seen at size 0; the condition waits for all 22 bytes.
            checked = true;
            // Has to be read while the CLI is running. The number still belongs to it, because
            // finish() reaps the process only after the streams have ended.
            cli_environment = test::read_file("/proc/" + std::to_string(run.pid()) + "/environ");
            // Ends the shell's `read`, so it goes on to exit 42; without this the run would last
            // until the time limit.
            run.close_input();
        }
    });
    // If the inspection did not take place, the checks for a missing key below would pass on an
    // empty string.
    ASSERT_TRUE(checked) << done.err;
    EXPECT_EQ(done.status, 42);
    EXPECT_EQ(test::read_file(written), kApiKey);
    EXPECT_FALSE(cli_environment.empty());
    EXPECT_FALSE(cli_environment.contains(kApiKey));
    EXPECT_FALSE(done.out.contains(kApiKey));
    EXPECT_FALSE(done.err.contains(kApiKey));
    // Compares only the beginning, since the rest of the command contains the temporary path.
    EXPECT_TRUE(shown.requester.starts_with("kelvara-cli run --env TOKEN=npm -- sh -c ")) << shown.requester;
    EXPECT_EQ(shown.items, std::vector<std::string>{"„npm“ · Passwort"});
}

TEST_F(CliEndToEnd, EachRefusalHasItsExitStatus) {
    // Runs before start_bridge(), so there is no session file yet and the CLI ends with status 3.
    Finished no_session = cli({"list"});
    EXPECT_EQ(no_session.status, 3);
    EXPECT_TRUE(no_session.err.starts_with("kelvara-cli: Kelvara läuft nicht")) << no_session.err;

    start_bridge();
    const fs::path out = home / "app.conf";
    // Needs a secret and a plain field from two entries, which lets the test see that one approval
    // covers both.
    test::write_file(home / "app.tpl", "key={{ kelvara:npm:password }}\nuser={{ kelvara:Mail:username }}\n");
    Finished refused = cli({"inject", "--in", (home / "app.tpl").string(), "--out", out.string()}, click(false));
    EXPECT_EQ(refused.status, 5);
    EXPECT_EQ(refused.err, "kelvara-cli: Vom Nutzer abgelehnt\n");
    EXPECT_FALSE(fs::exists(out));
    // run and inject ask once for everything they need.
    EXPECT_EQ(shown.items, (std::vector<std::string>{"„npm“ · Passwort", "„Mail“ · Benutzername"}));

    Finished injected = cli({"inject", "--in", (home / "app.tpl").string(), "--out", out.string()}, click(true));
    ASSERT_EQ(injected.status, 0) << injected.err;
    EXPECT_EQ(test::read_file(out), "key=" + std::string(kApiKey) + "\nuser=anna\n");
    // The mask drops special bits such as setuid; what remains must be 0600, as the file now holds
    // the key.
    EXPECT_EQ(fs::status(out).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // Status 7 covers both an entry that does not exist and an existing one without the requested
    // field.
    EXPECT_EQ(cli({"get", "Fehlt"}).status, 7);
    EXPECT_EQ(cli({"get", "Mail", "--field", "totp"}).status, 7);

    app->bridge.mcp_access = false;
    // Autofill keeps the bridge running while MCP is off. The CLI therefore reaches it and gets
    // status 4, not the 3 of a missing session.
    app->bridge.browser_autofill = true;
    apply_bridge_switches(*app);
    Finished off = cli({"list"});
    EXPECT_EQ(off.status, 4);
    EXPECT_TRUE(off.err.contains("MCP ist für diese Sitzung aus")) << off.err;
}

TEST_F(CliEndToEnd, AnUnansweredApprovalTimesOut) {
    // Swapped in before the bridge starts, so that the approval expires after two seconds, well
    // within the 120 that finish() waits.
    app->bridge.queue = std::make_shared<BridgeQueue>(2s);
    start_bridge();
    Finished late = cli({"get", "Mail"});
    EXPECT_EQ(late.status, 6);
    EXPECT_EQ(late.err, "kelvara-cli: Zeitüberschreitung – keine Freigabe erteilt\n");
    EXPECT_EQ(late.out, "");
}

// Bad input, and a stand-in bridge that answers what the real one never would.
TEST_F(CliEndToEnd, BadInputIsRefusedAndNothingSecretIsPrinted) {
    const fs::path out = home / "out.conf";
    test::write_file(home / "broken.tpl", "ok={{ kelvara:Mail:password }}\nbad={{ kelvara:Mail }}\n");
    const struct {
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {{"lsit"}, 2, "kelvara-cli: Unbekannter Befehl „lsit“"},
        {{"get", "Mail", "--field", "notes"}, 2, "kelvara-cli: Unbekanntes Feld „notes“"},
        {{"inject", "--in", (home / "broken.tpl").string(), "--out", out.string()}, 2,
         "kelvara-cli: Vorlage Zeile 2: Verweis ohne Feld"},
        {{"inject", "--in", (home / "fehlt.tpl").string()}, 1, "kelvara-cli: Vorlage „"},
        {{"show", "Mail"}, 3, "kelvara-cli: Kelvara läuft nicht"},
    };
    // The bridge is not running here. Faulty input is still reported as such, so it is found
    // before the session is looked up; the well-formed "show" gets as far as status 3.
    for (const auto& c : cases) {
        const Finished done = cli(c.args);
        EXPECT_EQ(done.status, c.status) << c.args[0] << done.err;
        EXPECT_TRUE(done.err.starts_with(c.message)) << done.err;
        EXPECT_EQ(done.out, "");
    }
    EXPECT_FALSE(fs::exists(out));

    // A stand-in bridge: each connection gets the next of these lines.
    const std::vector<std::string> answers = {
        R"({"ok":true,"result":[{"id":"e1","title":"Mail"}]})" "\n" ,
        R"({"ok":true,"result":{"values":["hostile-1","hostile-2"]}})" "\n",
        R"({"ok":true,"result":[{"id":"e1","title":"Mail"}]})" "\n",
        R"({"ok":true,"result":{"values":[{"a":"hostile-3"}]}})" "\n",
        R"({"ok":true,"result":[{"id":"e1","title":"Mail"}]})" "\n",
        "{\"ok\":true,\"result\":{\"values\":[\"" + std::string(4'000'000, 'x') + "\"" "\n",
        R"({"ok":true,"result":[{"id":"e1"}]})" "\n",
    };
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one; getsockname() reads it back for the
    // session file.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t size = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    fs::create_directories(home / "norlan" / "Kelvara" / "data");
    // Written after listen(), so a CLI that finds the file can connect even if the thread has not
    // reached accept() yet.
    test::write_file(home / "norlan" / "Kelvara" / "data" / "mcp-session.json",
                     "{\"port\":" + std::to_string(ntohs(address.sin_port)) + ",\"token\":\"t\"}");
    // Needs its own thread because cli() blocks this one. The seven answers match the connections
    // exactly: three "get" runs with two each, a lookup and a value request, and one "list". With
    // fewer connections join() would wait forever.
    std::thread bridge([&] {
        for (const auto& answer : answers) {
            const int peer = ::accept(listener, nullptr, nullptr);
            if (peer < 0) return;
            (void)read_wire_line(peer, kWireRequestLimit, kWireRequestTime);
            // Sent after the request has been read, since closing a socket with unread data can
            // reset the connection and lose the answer.
            test::write_all(peer, answer);
            ::close(peer);
        }
    });
    // The runs get, in turn, two values where one was asked for, an object in place of a string,
    // and a line of about 4 MB with its brackets left open.
    for (int i = 0; i < 3; ++i) {
        const Finished done = cli({"get", "Mail"});
        EXPECT_EQ(done.status, 9) << done.err;
        EXPECT_EQ(done.out, "");
        // Neither the text nor the bulk of a bad answer may reach the terminal.
        EXPECT_FALSE(done.err.contains("hostile")) << done.err;
        EXPECT_LT(done.err.size(), 200u);
    }
    const Finished no_title = cli({"list"});
    EXPECT_EQ(no_title.status, 9) << no_title.err;
    bridge.join();
    ::close(listener);
}

// git's own credential machinery with kelvara-cli as its helper.
class CliGit : public CliEndToEnd {
protected:
    void SetUp() override {
        CliEndToEnd::SetUp();
        // git reads no configuration of this machine's user or system.
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        ::setenv("GIT_TERMINAL_PROMPT", "0", 1);
    }
    void TearDown() override {
        // Also clears GIT_SSL_CAINFO, which only the clone test sets; removing a variable that is
        // not set does no harm.
        for (const char* name : {"HOME", "GIT_CONFIG_NOSYSTEM", "GIT_TERMINAL_PROMPT", "GIT_SSL_CAINFO"})
            ::unsetenv(name);
        CliEndToEnd::TearDown();
    }
    std::vector<std::string> git(std::vector<std::string> args) {
        // The empty helper clears the list git has gathered so far, so no other helper can supply
        // a login. The "!" makes git run the next one as a shell command, to which it adds get,
        // store or erase.
        std::vector<std::string> argv = {"git", "-c", "credential.helper=",
                                         "-c", std::string("credential.helper=!") + KELVARA_CLI_BINARY + " git-credential"};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
};

TEST_F(CliGit, CredentialFillGetsTheLoginOfTheHost) {
    app->vault->data.entries[0].url = "https://git.example/org/repo";
    start_bridge();
    // The blank line ends git's description of the login it wants.
    Program fill(git({"credential", "fill"}), "protocol=https\nhost=git.example\npath=org/repo.git\n\n");
    const Finished done = fill.finish(*app, click(true));
    ASSERT_EQ(done.status, 0) << done.err;
    EXPECT_TRUE(done.out.contains("username=anna\npassword=pw-mail-1\n")) << done.out;
    EXPECT_EQ(shown.heading, "git credential für git.example");
    EXPECT_EQ(shown.requester, "kelvara-cli git-credential get");
    EXPECT_EQ(shown.items, std::vector<std::string>{"„Mail“ · anna"});

    // store and erase change nothing and say so.
    Program store(git({"credential", "approve"}), "protocol=https\nhost=git.example\nusername=anna\npassword=neu\n\n");
    // git's "approve" calls the helper with store. No click is passed, so this must end without an
    // approval.
    const Finished stored = store.finish(*app);
    EXPECT_EQ(stored.status, 0);
    EXPECT_TRUE(stored.err.contains("Kelvara speichert und löscht nichts für git")) << stored.err;
}

TEST_F(CliGit, CloneOverHttpsSucceedsOnlyAfterTheClick) {
    const fs::path d = home.path();
    const std::string ca = (d / "ca.pem").string(), ca_key = (d / "ca.key").string();
    const std::string cert = (d / "server.pem").string(), key = (d / "server.key").string();
    ASSERT_EQ(run_quietly({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                 "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=Kelvara Git CA",
                                 "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                                 "keyUsage=critical,keyCertSign"}),
              0);
    // The clone address uses an IP number, so the certificate must carry it as an IP name; the
    // common name alone would not be enough for git's TLS check.
    ASSERT_EQ(run_quietly({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                 "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                                 "-addext", "subjectAltName=IP:127.0.0.1", "-CA", ca, "-CAkey", ca_key}),
              0);
    // A bare repository with one commit, served behind basic authentication.
    const fs::path repos = d / "repos", work = d / "work";
    fs::create_directories(work);
    // The branch must match the one pushed below: a clone checks out the branch that HEAD names,
    // and with another there would be no README.
    ASSERT_EQ(run_quietly({"git", "init", "-q", "--bare", "-b", "main", (repos / "project.git").string()}), 0);
    test::write_file(work / "README", "hallo\n");
    for (const auto& step : std::vector<std::vector<std::string>>{
             {"git", "-C", work.string(), "init", "-q", "-b", "main"},
             {"git", "-C", work.string(), "add", "README"},
             {"git", "-C", work.string(), "-c", "user.name=T", "-c", "user.email=t@example", "commit", "-q", "-m", "eins"},
             {"git", "-C", work.string(), "push", "-q", (repos / "project.git").string(), "main"}})
        ASSERT_EQ(run_quietly(step), 0) << step[3];
    // The server expects the same name and password as the Mail entry, so a clone succeeds only
    // with the login from the vault.
    auto server = test::ChildProcess::spawn(
        {"python3", KELVARA_TEST_PEERS "/git_https_server.py", repos.string(), cert, key, "anna", "pw-mail-1"},
        {.out = true});
    ASSERT_TRUE(server);
    const auto port = test::read_line(server->out_fd(), 20s);
    ASSERT_TRUE(port) << "the git server did not start";
    ::setenv("GIT_SSL_CAINFO", ca.c_str(), 1);
    const std::string url = "https://127.0.0.1:" + *port + "/project.git";
    // The port is known only once the server runs, and it is part of the host that git asks for,
    // so the entry gets its address here, before the bridge starts.
    app->vault->data.entries[0].url = "https://127.0.0.1:" + *port + "/";
    start_bridge();

    // The refusal comes first and uses a folder of its own, so its missing README cannot be
    // confused with the later clone. With terminal prompts off, git fails instead of asking for a
    // password.
    Program refused(git({"clone", "-q", url, (d / "refused").string()}), "");
    const Finished no = refused.finish(*app, click(false));
    EXPECT_NE(no.status, 0);
    EXPECT_FALSE(fs::exists(d / "refused" / "README"));
    EXPECT_EQ(shown.heading, "git credential für 127.0.0.1:" + *port);

    Program allowed(git({"clone", "-q", url, (d / "clone").string()}), "");
    const Finished yes = allowed.finish(*app, click(true));
    ASSERT_EQ(yes.status, 0) << yes.err;
    EXPECT_EQ(test::read_file(d / "clone" / "README"), "hallo\n");
    EXPECT_FALSE(yes.err.contains("pw-mail-1"));
}

}  // namespace
}  // namespace kelvara
