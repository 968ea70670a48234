// The real kelvara-mcp against the real bridge of a session controller in this process: the
// test runs the controller's frames like the window does and clicks the approvals itself.
// Once more with the official MCP SDK client in front of kelvara-mcp.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "app/session/session_controller.hpp"
#include "app/approvals/bridge_control.hpp"
#include "child_process.hpp"
#include "mcp/native_messaging.hpp"
#include "node_package.hpp"
#include "session_rig.hpp"
#include "test_support.hpp"

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads lines from a child's output while the controller runs its frames.
class FramePump {
public:
    // Holds a reference and a bare descriptor and owns neither, so the controller and the child
    // process must outlive the pump.
    FramePump(SessionController& app, int fd) : app_(app), fd_(fd) {}

    // The next line; `each_frame` runs after every frame (the test acting as the user).
    std::optional<std::string> next_line(const std::function<void()>& each_frame = {},
                                         std::chrono::seconds bound = 120s) {
        const auto until = std::chrono::steady_clock::now() + bound;
        for (;;) {
            // One read can bring several lines, so the buffer is searched first. With two lines in
            // it, the first is returned and the second waits for the next call, which then runs no
            // frame.
            if (const auto feed = pending_.find('\n'); feed != std::string::npos) {
                std::string line = pending_.substr(0, feed);
                pending_.erase(0, feed + 1);
                return line;
            }
            if (std::chrono::steady_clock::now() > until) return std::nullopt;
            // The child's answer can depend on this frame: an approval appears and is answered in
            // this same thread, so a blocking read here would leave both sides waiting.
            test::frame_without_window(app_);
            if (each_frame) each_frame();
            pollfd ready{fd_, POLLIN, 0};
            // Waits at most 20 ms so that frames keep coming. A timeout leads to the next frame; a
            // closed pipe counts as ready, and the read then returns 0.
            if (::poll(&ready, 1, 20) <= 0) continue;
            char buffer[4096];
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got <= 0) return std::nullopt;
            pending_.append(buffer, static_cast<std::size_t>(got));
        }
    }

private:
    SessionController& app_;
    int fd_;
    std::string pending_;
};

// Gives each test its own folder, an unlocked vault with two entries and a running bridge. A
// failed assertion in SetUp() skips the test body, but TearDown() still runs.
class BridgeEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // kelvara-mcp inherits this and finds the session file where the bridge writes it.
        ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
        app.emplace(clock, home / "vault.klv", test::kFastKdf);
        ASSERT_TRUE(test::create_vault_as_user(*app, "richtig-lang"));
        Entry mail = test::make_entry("e1", "Mail", "pw-mail-1");
        mail.username = "anna";
        mail.url = "https://mail.example/login";
        // Mail has to stay at index 0: the list test reads it there and the browser test expects
        // candidate 0.
        app->vault->data.entries = {std::move(mail), test::make_entry("e2", "Router", "pw-router")};
        app->bridge.mcp_access = true;
        app->bridge.browser_autofill = true;
        apply_bridge_switches(*app);
        ASSERT_TRUE(app->bridge.running()) << app->status->text;
    }
    void TearDown() override {
        // The controller goes first, while the variable and the temporary folder it works in still
        // exist.
        app.reset();
        ::unsetenv("XDG_DATA_HOME");
    }

    fs::path data_folder() const { return home.path() / "norlan" / "Kelvara" / "data"; }
    // Approves (or refuses) the password window as soon as it appears.
    std::function<void()> click(bool release) {
        // Meant to run after every frame: it does nothing until an approval is pending, then gives
        // the same answer to each one it meets.
        return [this, release] {
            if (app->bridge.approval) answer_password_approval(*app, release);
        };
    }

    test::TempDir home;
    SystemClock clock;
    std::optional<SessionController> app;
};

json tool_call(int id, const char* name, json arguments = json::object()) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", arguments}}}};
}

// One kelvara-mcp process serves the whole conversation, so the order of the steps counts: the
// lock comes after the password requests that need an open vault.
TEST_F(BridgeEndToEnd, McpProgramListsEntriesAndGetsAPasswordAfterTheClick) {
    auto mcp = test::ChildProcess::spawn({KELVARA_MCP_BINARY}, {.in = true, .out = true});
    ASSERT_TRUE(mcp);
    FramePump pump(*app, mcp->out_fd());
    // Sends one request line and takes the next output line as its answer, so requests must not
    // overlap. Without a line the failure is recorded and "null" is parsed, since empty text would
    // make the parser throw.
    auto ask = [&](const json& request, const std::function<void()>& each_frame = {}) {
        test::write_all(mcp->in_fd(), request.dump() + "\n");
        auto line = pump.next_line(each_frame);
        EXPECT_TRUE(line) << request;
        return json::parse(line.value_or("null"));
    };
    // In successful results this string holds JSON of its own, hence the second parse at the
    // callers; in errors it is the plain message.
    auto tool_text = [](const json& answer) { return answer["result"]["content"][0]["text"].get<std::string>(); };

    const json tools = ask({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}});
    ASSERT_EQ(tools["result"]["tools"].size(), 6u);
    EXPECT_EQ(tools["result"]["tools"][0]["name"], "list_entries");

    const json listed = ask(tool_call(2, "list_entries"));
    EXPECT_EQ(listed["result"]["isError"], false);
    const json entries = json::parse(tool_text(listed));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["title"], "Mail");
    EXPECT_FALSE(tool_text(listed).contains("pw-mail-1"));

    const json released = ask(tool_call(3, "get_password", {{"id", "e1"}}), click(true));
    EXPECT_EQ(released["result"]["isError"], false);
    EXPECT_EQ(json::parse(tool_text(released)), json({{"password", "pw-mail-1"}}));
    EXPECT_EQ(app->status->text, "Zugriff freigegeben");

    const json refused = ask(tool_call(4, "get_password", {{"id", "e2"}}), click(false));
    EXPECT_EQ(refused["result"]["isError"], true);
    EXPECT_EQ(tool_text(refused), "Vom Nutzer abgelehnt");

    // Locking while a password waits: the connection closes without an answer.
    const json locked = ask(tool_call(5, "get_password", {{"id", "e1"}}), [&] {
        // Locks only once the request is pending, so the call is cut off in mid-wait.
        if (app->bridge.approval) app->lock_session();
    });
    EXPECT_EQ(locked["result"]["isError"], true);
    EXPECT_EQ(tool_text(locked), "Lesefehler: Unvollständige oder zu große Nachricht");
    EXPECT_FALSE(fs::exists(data_folder() / "mcp-session.json"));
    EXPECT_TRUE(fs::exists(data_folder() / "mcp-session.lock"));

    const json stopped = ask(tool_call(6, "list_entries"));
    EXPECT_EQ(tool_text(stopped), "Kelvara ist nicht gestartet/entsperrt oder der MCP-Server ist deaktiviert.");
}

TEST_F(BridgeEndToEnd, BrowserGetsTheLoginPickedInTheWindow) {
    // With the extension's origin as its argument, the same binary speaks the browser's framing: a
    // 4-byte length, then the JSON.
    auto host = test::ChildProcess::spawn({KELVARA_MCP_BINARY, std::string(mcp::kExtensionOrigin)}, {.in = true, .out = true});
    ASSERT_TRUE(host);
    const std::string message = R"({"origin":"https://mail.example"})";
    const std::uint32_t length = static_cast<std::uint32_t>(message.size());
    // Low byte first: the message has 33 bytes, so the header is 33, 0, 0, 0.
    const char header[4] = {static_cast<char>(length), static_cast<char>(length >> 8), static_cast<char>(length >> 16),
                            static_cast<char>(length >> 24)};
    // The explicit size is needed because the header contains zero bytes, at which a C string
    // would end.
    test::write_all(host->in_fd(), std::string_view(header, 4));
    test::write_all(host->in_fd(), message);

    std::string reply;
    // FramePump splits at newlines, which this framing does not use, so the loop collects bytes
    // until the host closes its output or 60 seconds pass.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
        app->begin_frame({});
        app->end_frame();
        if (app->bridge.approval) {
            const auto candidates = browser_approval_candidates(*app);
            ASSERT_EQ(candidates, std::vector<std::size_t>{0});
            answer_browser_approval(*app, candidates[0]);
        }
        pollfd ready{host->out_fd(), POLLIN, 0};
        if (::poll(&ready, 1, 20) <= 0) continue;
        char buffer[4096];
        const ssize_t got = ::read(host->out_fd(), buffer, sizeof buffer);
        if (got <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(got));
    }
    // Has to come before the length is cut off: substr(4) throws on a reply of fewer than 4 bytes.
    ASSERT_GT(reply.size(), 4u);
    EXPECT_EQ(reply.substr(4), R"({"ok":true,"login":{"password":"pw-mail-1","username":"anna"},"error":null})");
}

TEST_F(BridgeEndToEnd, OfficialSdkClientListsToolsAndCallsThem) {
    const fs::path dir = fs::read_symlink("/proc/self/exe").parent_path() / "mcp-sdk-client";
    const auto installed = test::install_node_package(fs::path(KELVARA_TEST_DATA) / "mcp_sdk_client", dir,
                                                      {"package.json", "package-lock.json", "client.mjs"});
    if (!installed.error.empty() && installed.unreachable)
        GTEST_SKIP() << "The npm registry cannot be reached, so the MCP SDK client cannot be installed.\n" << installed.error;
    ASSERT_TRUE(installed.error.empty()) << installed.error;

    auto node = test::ChildProcess::spawn({"node", (dir / "client.mjs").string(), KELVARA_MCP_BINARY, "e1"},
                                          {.out = true});
    ASSERT_TRUE(node) << "node could not be started; scripts/setup-deps installs it";
    FramePump pump(*app, node->out_fd());
    std::map<std::string, json> steps;
    // Each line is one report. The map counts distinct steps, so a repeated step replaces its
    // value and does not count towards the 4.
    while (auto line = pump.next_line(click(true))) {
        // With exceptions off, bad JSON gives a discarded value that is not an object, so the
        // assertion can show the line.
        const json step = json::parse(*line, nullptr, false);
        ASSERT_TRUE(step.is_object()) << *line;
        steps[step["step"].get<std::string>()] = step["value"];
        if (steps.size() == 4) break;
    }
    ASSERT_EQ(steps.size(), 4u) << "the SDK client ended early";
    EXPECT_EQ(steps["server"], json({{"name", "kelvara"}, {"version", "1.4.0"}}));
    EXPECT_EQ(steps["tools"], json({"list_entries", "search_entries", "get_username", "get_password",
                                    "get_ssh_public_key", "generate_password"}));
    EXPECT_EQ(steps["list_entries"]["isError"], false);
    EXPECT_EQ(json::parse(steps["list_entries"]["content"][0]["text"].get<std::string>()).size(), 2u);
    EXPECT_EQ(steps["get_password"]["isError"], false);
    EXPECT_EQ(json::parse(steps["get_password"]["content"][0]["text"].get<std::string>()),
              json({{"password", "pw-mail-1"}}));
    EXPECT_EQ(node->wait_for(30s), 0);
}

}  // namespace
}  // namespace kelvara
