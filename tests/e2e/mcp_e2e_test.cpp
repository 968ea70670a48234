// Runs the real kelvara-mcp with a private data folder, once with no desktop program and once
// against a small stand-in bridge that checks the token and answers one line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "secrets/secret_wire.hpp"
#include "child_process.hpp"
#include "test_support.hpp"

// Tests the program through its standard streams and exit status, in JSON-RPC and in browser
// framing. The fixture's run() starts one process per call and hands back what it wrote, while
// start_bridge() leaves a session file naming a loopback port and serves one connection on a
// thread. That thread records the method, parameters and token check in fixture fields, which a
// test reads only after joining it. The signal test drives the child through pipes instead,
// because it must act while the program is still running.
extern char** environ;

namespace kelvara {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

class McpProgram : public ::testing::Test {
protected:
    // Has to match where the program looks once run() points XDG_DATA_HOME at the temporary
    // folder; otherwise the session file written here would not be found.
    std::filesystem::path data_folder() const { return home_.path() / "norlan" / "Kelvara" / "data"; }

    // Feeds `input` on standard input and returns standard output once the program has ended.
    std::string run(const std::string& input, std::vector<std::string> args = {}) {
        test::write_file(home_ / "stdin", input);
        // Files instead of pipes: the child meets end of input after the last byte, and its output
        // cannot fill a pipe that nobody drains. O_TRUNC matters because one test may call run()
        // several times.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, (home_ / "stdin").c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (home_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> env_text{"XDG_DATA_HOME=" + home_.path().string(), "HOME=" + home_.path().string()};
        // The child gets a fresh environment, so the user's own settings stay out; only sanitizer
        // options are passed on.
        for (char** e = environ; *e; ++e)
            if (std::string_view(*e).starts_with("ASAN_") || std::string_view(*e).starts_with("UBSAN_")) env_text.emplace_back(*e);
        std::vector<char*> env;
        for (auto& e : env_text) env.push_back(e.data());
        env.push_back(nullptr);
        // Must come before the pointers are collected below, since inserting moves the strings
        // that argv points into.
        args.insert(args.begin(), KELVARA_MCP_BINARY);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, KELVARA_MCP_BINARY, &actions, nullptr, argv.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(spawned, 0);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Also holds for the fault tests: a failed tool call is reported in the answer, not
        // through the exit status.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        return test::read_file(home_ / "stdout");
    }

    // A loopback listener that serves one connection and records the request it got.
    void start_bridge(std::string answer_line) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        // The port stays zero, so the kernel picks a free one at bind; getsockname then reads it
        // back for the session file.
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener_, 1), 0);
        socklen_t size = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        std::filesystem::create_directories(data_folder());
        // Written after listen(), so a program that reads this port can connect even before the
        // thread reaches accept().
        test::write_file(data_folder() / "mcp-session.json",
                         "{\"port\":" + std::to_string(ntohs(address.sin_port)) + ",\"token\":\"" + std::string(kToken) + "\"}");
        bridge_ = std::thread([this, answer_line = std::move(answer_line)] {
            const int peer = ::accept(listener_, nullptr, nullptr);
            if (peer < 0) return;
            if (auto line = read_wire_line(peer, kWireRequestLimit, kWireRequestTime)) {
                if (auto request = parse_wire_request(line->view())) {
                    // These fields have no lock. The join in the test body orders the writes
                    // before the reads.
                    token_ok_ = request->token.view() == kToken;
                    method_ = request->method;
                    params_ = request->params;
                    const std::string reply = token_ok_ ? answer_line : R"({"ok":false,"error":"Falsches Token"})";
                    // Tests answer_line, not reply, so an empty answer closes the connection
                    // silently whatever the token was.
                    if (!answer_line.empty()) {
                        ::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL);
                        ::send(peer, "\n", 1, MSG_NOSIGNAL);
                    }
                }
            }
            ::close(peer);
        });
    }

    // The thread uses listener_ and other fixture fields, so it is joined before the descriptor is
    // closed. Tests that joined already are skipped by joinable().
    void TearDown() override {
        if (bridge_.joinable()) bridge_.join();
        if (listener_ >= 0) ::close(listener_);
    }

    test::TempDir home_;
    int listener_ = -1;
    std::thread bridge_;
    bool token_ok_ = false;
    std::string method_;
    json params_;
};

// A signal to end (logout, shutdown, kill) ends the program through its own loop, which wipes
// what it holds, and with status 0, in both of its modes.
TEST_F(McpProgram, EndsItsLoopOnTermIntAndHup) {
    for (const bool native : {false, true}) {
        for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
            SCOPED_TRACE(std::string(native ? "native messaging, " : "MCP, ") + ::strsignal(signal));
            std::vector<std::string> argv{KELVARA_MCP_BINARY};
            // The extension origin as an argument is what selects native messaging; without it the
            // program speaks JSON-RPC lines.
            if (native) argv.push_back("chrome-extension://kfllfjpaoakhidgifilofmdjedelojmc/");
            auto program = test::ChildProcess::spawn(argv, {.in = true, .out = true});
            ASSERT_TRUE(program);
            if (!native) {  // it answers, so it is in its loop
                ASSERT_TRUE(test::write_all(program->in_fd(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n"));
                ASSERT_TRUE(test::read_line(program->out_fd(), 30s));
            } else {
                // No message is exchanged in this mode, so a fixed pause gives the program time to
                // reach its loop.
                std::this_thread::sleep_for(300ms);
            }
            program->send_signal(signal);
            EXPECT_EQ(program->wait_for(30s), 0);
        }
    }
}

TEST_F(McpProgram, ReportsAMissingDesktopProgramAsToolError) {
    // No bridge was started, so the data folder holds no session file. The fault comes back as a
    // normal result with isError true.
    EXPECT_EQ(run("{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"tools/call\",\"params\":{\"name\":\"list_entries\"}}\n"),
              "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{\"content\":[{\"text\":\"Kelvara ist nicht gestartet/entsperrt oder "
              "der MCP-Server ist deaktiviert.\",\"type\":\"text\"}],\"isError\":true}}\n");
}

TEST_F(McpProgram, ForwardsAToolCallWithTheSessionToken) {
    start_bridge(R"({"ok":true,"result":{"password":"s3cr3t","username":"anna"}})");
    EXPECT_EQ(run("{\"jsonrpc\":\"2.0\",\"id\":\"x\",\"method\":\"tools/call\",\"params\":{\"name\":\"get_password\","
                  "\"arguments\":{\"id\":\"e1\"}}}\n"),
              "{\"jsonrpc\":\"2.0\",\"id\":\"x\",\"result\":{\"content\":[{\"text\":\"{\\n  \\\"password\\\": \\\"s3cr3t\\\",\\n  "
              "\\\"username\\\": \\\"anna\\\"\\n}\",\"type\":\"text\"}],\"isError\":false}}\n");
    bridge_.join();
    EXPECT_TRUE(token_ok_);
    EXPECT_EQ(method_, "get_password");
    // Only the call's arguments are forwarded as parameters; the tool name travels separately as
    // the method.
    EXPECT_EQ(params_, json({{"id", "e1"}}));
}

TEST_F(McpProgram, ReportsBridgeAndSessionFileFaults) {
    const std::string call = "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"list_entries\"}}\n";
    // Starts a new process each time, so every call sees the session file as it is at that moment.
    auto tool_text = [&] {
        const auto answer = json::parse(run(call));
        EXPECT_EQ(answer["result"]["isError"], true);
        return answer["result"]["content"][0]["text"].get<std::string>();
    };
    start_bridge("");  // reads the request, closes without answering
    EXPECT_EQ(tool_text(), "Lesefehler: Unvollständige oder zu große Nachricht");
    bridge_.join();

    ::close(listener_);  // the session file now names a closed port
    // Keeps TearDown from closing the same descriptor number twice.
    listener_ = -1;
    EXPECT_TRUE(tool_text().starts_with("Keine Verbindung zur App: "));

    // One byte over the accepted size. The next case is 10 bytes of JSON plus 1014 spaces, exactly
    // 1024, so it passes the size check and fails on its content, which has no token.
    test::write_file(data_folder() / "mcp-session.json", std::string(1025, ' '));
    EXPECT_EQ(tool_text(), "Session-Datei ist zu groß");
    test::write_file(data_folder() / "mcp-session.json", "{\"port\":1}" + std::string(1014, ' '));
    EXPECT_TRUE(tool_text().starts_with("Session-Datei unlesbar: "));
    // Cut off after the comma, so the parser itself fails and the message goes on with "JSON".
    test::write_file(data_folder() / "mcp-session.json", "{\"port\":1,");
    EXPECT_TRUE(tool_text().starts_with("Session-Datei unlesbar: JSON"));
}

TEST_F(McpProgram, AnswersTheBrowserInNativeMessagingFraming) {
    start_bridge(R"({"ok":true,"result":{"password":"pw","username":"u"}})");
    const std::string request = R"({"origin":"https://example.org"})";
    // Native messaging puts a 32-bit length in native byte order before the JSON. The request is
    // 32 bytes, giving 32, 0, 0, 0 on a little-endian machine; the 65-byte reply also fits in the
    // first byte.
    std::string input{static_cast<char>(request.size()), 0, 0, 0};
    const std::string reply = R"({"ok":true,"login":{"password":"pw","username":"u"},"error":null})";
    const std::string expected = std::string{static_cast<char>(reply.size()), 0, 0, 0} + reply;
    EXPECT_EQ(run(input + request, {"chrome-extension://kfllfjpaoakhidgifilofmdjedelojmc/"}), expected);
    bridge_.join();
    EXPECT_EQ(method_, "browser_fill");
    EXPECT_EQ(params_, json({{"origin", "https://example.org"}}));
}

TEST_F(McpProgram, AnotherExtensionGetsNothing) {
    const std::string request = R"({"origin":"https://example.org"})";
    std::string input{static_cast<char>(request.size()), 0, 0, 0};
    // Same request as above under a different extension ID: not even an error frame is written,
    // and run() still expects status 0.
    EXPECT_EQ(run(input + request, {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"}), "");
}

}  // namespace
}  // namespace kelvara
