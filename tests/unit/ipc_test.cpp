// The bridge server over real loopback sockets: session file and lock, token and framing
// checks, the limits on connections and queued requests, and what a stop leaves behind.
#include "bridge/ipc.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/peer_process.hpp"
#include "test_support.hpp"

namespace kelvara {
namespace {

using namespace std::chrono_literals;

// Waits for something another thread does; the bound only keeps a broken build from hanging.
template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds bound = 10s) {
    // Plays both neighbours of BridgeServer: Client is the program that connects and sends one
    // JSON line, and the test thread is the window that takes requests from the shared BridgeQueue
    // and answers them. The token a request needs is read back from the session file the server
    // writes at its start. Requests reach the queue on another thread, so the tests wait with
    // eventually() before take_all(), which would otherwise find nothing. The BridgePeer tests at
    // the end need no server and call the peer and command line helpers directly.
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        // Checked after done(), so the condition is tried at least once even with a bound of zero.
        // The steady clock keeps a change of the system time from shortening or stretching the
        // wait.
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class Client {
public:
    // The kernel completes a loopback connect as soon as the listener has room in its backlog,
    // before the server accepts. connected() therefore says nothing about whether the server will
    // serve the connection; that shows in response().
    explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { ::close(fd_); }
    bool connected() const { return connected_; }
    // The server may have closed already, as it does for the ninth connection. Without
    // MSG_NOSIGNAL the write could then raise SIGPIPE and end the whole test program; the failed
    // send is ignored because the tests judge by response().
    void send(std::string_view bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Closes the sending half alone: the server sees the end of the stream while this side can
    // still read a response.
    void finish_sending() { ::shutdown(fd_, SHUT_WR); }
    // The response line without its line feed, or nothing when the server closed without one.
    std::optional<std::string> response() {
        auto line = read_wire_line(fd_, kWireResponseLimit, 20s);
        if (!line) return std::nullopt;
        // Copied into a string because the view points into `line`, which ends with this function.
        return std::string(line->view().substr(0, line->size() - 1));
    }

private:
    int fd_;
    bool connected_ = false;
};

class BridgeServerTest : public ::testing::Test {
protected:
    void SetUp() override { start(); }

    void start() {
        // The "data" directory is not created by the fixture, so the server has to make it. A
        // fatal failure here during SetUp keeps the test body from running.
        auto started = BridgeServer::start(queue, session_file);
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);
        auto session = json::parse(test::read_file(session_file));
        token = session["token"].get<std::string>();
    }
    // dump() without indentation escapes line feeds inside strings, so the one appended here is
    // the only one and ends the request. Left out, params is sent as null.
    std::string request(std::string_view method, const json& params = nullptr) const {
        return json{{"token", token}, {"method", method}, {"params", params}}.dump() + "\n";
    }
    // Answers the next queued request with `outcome`, from the test thread.
    void answer_next(Result<json> outcome) {
        // Waits first, because the client's send() returns before the server has read and queued
        // the line.
        ASSERT_TRUE(eventually([&] { return queue->size() > 0; }));
        auto taken = queue->take_all();
        ASSERT_EQ(taken.size(), 1u);
        taken[0].answer(std::move(outcome));
    }

    // Declared first and so destroyed last: the server goes before the directory and can still
    // remove its session file there. session_file is also built from it, so the order of these
    // members matters.
    test::TempDir dir;
    std::filesystem::path session_file = dir / "data" / "mcp-session.json";
    std::shared_ptr<BridgeQueue> queue = std::make_shared<BridgeQueue>();
    std::unique_ptr<BridgeServer> server;
    std::string token;
};

TEST_F(BridgeServerTest, SessionFileHoldsPortAndFreshTokenAndGoesWithTheServer) {
    const std::string content = test::read_file(session_file);
    EXPECT_EQ(content, "{\"port\":" + std::to_string(server->port()) + ",\"token\":\"" + token + "\"}");
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat(session_file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A second copy cannot start while this one holds the lock, and leaves the file alone.
    auto second = BridgeServer::start(queue, session_file);
    // The refused start must not touch the file of the running server, or clients could no longer
    // find its port and token.
    EXPECT_FALSE(second);
    EXPECT_TRUE(std::filesystem::exists(session_file));

    const std::string first_token = token;
    server.reset();
    EXPECT_FALSE(std::filesystem::exists(session_file));
    // The lock file stays behind, and the start() below succeeds all the same. What blocks a
    // second server is the lock being held, not the file being there.
    EXPECT_TRUE(std::filesystem::exists(dir / "data" / "mcp-session.lock"));
    start();
    EXPECT_NE(token, first_token);
}

TEST_F(BridgeServerTest, QueuesARequestWakesTheWindowAndWritesTheAnswer) {
    // Atomic because the notify callback runs on the server's side while the test thread reads the
    // count.
    std::atomic<int> wakes{0};
    queue->set_notify([&] { ++wakes; });
    Client client(server->port());
    client.send(request("get_password", {{"id", "e1"}}));
    ASSERT_TRUE(eventually([&] { return queue->size() == 1; }));
    EXPECT_EQ(wakes.load(), 1);
    auto taken = queue->take_all();
    EXPECT_EQ(taken[0].method, "get_password");
    EXPECT_EQ(taken[0].params, json({{"id", "e1"}}));
    EXPECT_TRUE(taken[0].needs_approval);
    taken[0].answer(json{{"password", "geheim"}});
    EXPECT_EQ(client.response(), R"({"ok":true,"result":{"password":"geheim"}})");

    Client second(server->port());
    second.send(request("list_entries"));
    answer_next(fail("MCP ist für diese Sitzung aus"));
    EXPECT_EQ(second.response(), R"({"ok":false,"error":"MCP ist für diese Sitzung aus"})");
}

TEST_F(BridgeServerTest, RefusesOrClosesOnBadRequests) {
    const std::string wrong_token = json{{"token", std::string(32, '0')}, {"method", "list_entries"}}.dump() + "\n";
    // Balanced brackets and the right token leave the depth of 200 arrays as the one thing wrong
    // with this request.
    const std::string deep = "{\"token\":\"" + token + "\",\"method\":\"x\",\"params\":" + std::string(200, '[') +
                             std::string(200, ']') + "}\n";
    struct Case {
        std::string name;
        std::string bytes;
        std::optional<std::string> response;  // nothing: closed without one
        bool then_close = false;
    };
    std::string trailing = request("list_entries");
    // Inserted at size() - 1, just before the line feed, so the extra text still belongs to the
    // same line.
    trailing.insert(trailing.size() - 1, " x");
    std::string after_nul = request("list_entries");
    // The length 3 is needed: built from the bare literal, the string would end at the NUL and
    // nothing would be inserted.
    after_nul.insert(after_nul.size() - 1, std::string("\0 x", 3));
    const std::vector<Case> cases = {
        {"wrong token", wrong_token, R"({"ok":false,"error":"Ungültiges Token"})"},
        {"shorter token", json{{"token", token.substr(1)}, {"method", "x"}}.dump() + "\n",
         R"({"ok":false,"error":"Ungültiges Token"})"},
        {"text after the JSON", trailing, R"({"ok":false,"error":"Ungültige Anfrage in Zeile 1"})"},
        {"NUL and text after the JSON", after_nul, R"({"ok":false,"error":"Ungültige Anfrage in Zeile 1"})"},
        {"no token", "{\"method\":\"list_entries\"}\n", R"({"ok":false,"error":"Ungültige Anfrage in Zeile 1"})"},
        {"too deep", deep, R"({"ok":false,"error":"Ungültige Anfrage in Zeile 1"})"},
        {"invalid UTF-8", "{\"token\":\"\xff\"}\n", std::nullopt},
        {"blank line", " \t\r\n", std::nullopt},
        {"16,384 bytes without line feed", std::string(16'384, ' '), std::nullopt},
        {"peer closes before the line feed", "{\"token\":", std::nullopt, true},
    };
    for (const auto& c : cases) {
        Client client(server->port());
        ASSERT_TRUE(client.connected());
        client.send(c.bytes);
        // Done after sending, so the server meets the end of the stream in the middle of a line.
        if (c.then_close) client.finish_sending();
        EXPECT_EQ(client.response(), c.response) << c.name;
    }
    // None of the cases got as far as the queue, so the window would never have seen them.
    EXPECT_EQ(queue->size(), 0u);
}

TEST_F(BridgeServerTest, AcceptsARequestOfExactlyTheLimitWithTheLineFeedLast) {
    std::string line = request("list_entries");
    // Pads with spaces, which JSON allows after a value. A request of 100 bytes gets
    // kWireRequestLimit - 100 of them before its line feed, which then is the last byte the limit
    // admits.
    line.insert(line.size() - 1, std::string(kWireRequestLimit - line.size(), ' '));
    ASSERT_EQ(line.size(), kWireRequestLimit);
    Client client(server->port());
    client.send(line);
    answer_next(json::array());
    EXPECT_EQ(client.response(), R"({"ok":true,"result":[]})");
}

TEST_F(BridgeServerTest, ClosesTheNinthConnectionAndARequestBeyondEightQueued) {
    std::vector<std::unique_ptr<Client>> waiting;
    for (int i = 0; i < 8; ++i) {
        waiting.push_back(std::make_unique<Client>(server->port()));
        waiting.back()->send(request("get_password", {{"id", std::to_string(i)}}));
    }
    // All eight must be in before the ninth connects. Each stays open while it waits for its
    // answer, so they fill the limit on connections.
    ASSERT_TRUE(eventually([&] { return queue->size() == 8; }));
    EXPECT_EQ(server->active_connections(), 8u);
    Client ninth(server->port());
    ninth.send(request("list_entries"));
    EXPECT_EQ(ninth.response(), std::nullopt);

    for (auto& r : queue->take_all()) r.answer(json(nullptr));
    for (auto& client : waiting) EXPECT_EQ(client->response(), R"({"ok":true,"result":null})");
    // Needed before the second half: if old connections still counted, the further client could be
    // turned away by the connection limit and the queue limit would go untested.
    ASSERT_TRUE(eventually([&] { return server->active_connections() == 0; }));

    // Eight requests waiting in the queue: a further one is closed without a response.
    std::vector<Receiver<BridgeAnswer>> receivers;
    const std::atomic<bool> running{false};
    for (int i = 0; i < 8; ++i) {
        auto [tx, rx] = make_oneshot<BridgeAnswer>();
        // Pushed straight into the queue without a connection, so the queue is full while the
        // server has no client. The receivers are kept until the test ends so that the senders in
        // the queue keep their other end.
        ASSERT_TRUE(queue->try_push(BridgeRequest{"list_entries", nullptr, std::move(tx), {}, false, {}, {}}, running));
        receivers.push_back(std::move(rx));
    }
    Client over(server->port());
    over.send(request("list_entries"));
    EXPECT_EQ(over.response(), std::nullopt);
    // The refused request neither joined the queue nor pushed out one that was waiting.
    EXPECT_EQ(queue->size(), 8u);
}

TEST_F(BridgeServerTest, StoppingClosesWaitingConnectionsWithoutAnswer) {
    Client client(server->port());
    client.send(request("get_password", {{"id", "e1"}}));
    ASSERT_TRUE(eventually([&] { return queue->size() == 1; }));
    auto taken = queue->take_all();
    // The request is already out of the queue and still unanswered, so the stop has to end a
    // connection that waits on an answer held by the test.
    server.reset();
    // Even an answer given after the stop is not written.
    taken[0].answer(json{{"password", "geheim"}});
    EXPECT_EQ(client.response(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(session_file));
}

TEST(BridgeServerDeadline, DroppedAndLateRequestsGetTheirTexts) {
    test::TempDir dir;
    // Its own queue, with a deadline of 700 ms, lets the late case run out quickly. The dropped
    // case has to reach clear() within that time to get the other text.
    auto queue = std::make_shared<BridgeQueue>(std::chrono::milliseconds(700));
    auto server = BridgeServer::start(queue, dir / "mcp-session.json");
    ASSERT_TRUE(server) << server.error();
    const auto token = json::parse(test::read_file(dir / "mcp-session.json"))["token"].get<std::string>();
    const std::string line = json{{"token", token}, {"method", "get_password"}}.dump() + "\n";

    Client dropped((*server)->port());
    dropped.send(line);
    ASSERT_TRUE(eventually([&] { return queue->size() == 1; }));
    queue->clear();
    EXPECT_EQ(dropped.response(), R"({"ok":false,"error":"Tresor gesperrt oder Anfrage verworfen"})");

    Client late((*server)->port());
    late.send(line);
    // Nobody takes or answers this request, so the deadline of the queue ends the wait.
    EXPECT_EQ(late.response(), R"({"ok":false,"error":"Zeitüberschreitung – keine Freigabe erteilt"})");
}

TEST(BridgeServerSilence, DropsASilentClientAfterThreeSeconds) {
    test::TempDir dir;
    auto server = BridgeServer::start(std::make_shared<BridgeQueue>(), dir / "mcp-session.json");
    ASSERT_TRUE(server) << server.error();
    Client silent((*server)->port());
    EXPECT_EQ(silent.response(), std::nullopt);
    // The client can see its socket close before the server has taken the connection off its
    // count, hence the wait.
    EXPECT_TRUE(eventually([&] { return (*server)->active_connections() == 0; }));
}

TEST(BridgePeer, OnlyLoopbackAddressesAreServed) {
    struct Case {
        int family;
        const char* address;
        bool loopback;
    };
    const Case cases[] = {{AF_INET, "127.0.0.1", true},   {AF_INET, "127.200.3.4", true},
                          {AF_INET, "10.0.0.1", false},   {AF_INET, "128.0.0.1", false},
                          {AF_INET6, "::1", true},        {AF_INET6, "::", false},
                          {AF_INET6, "::ffff:127.0.0.1", false}, {AF_INET6, "fe80::1", false}};
    for (const auto& c : cases) {
        sockaddr_storage storage{};
        storage.ss_family = static_cast<sa_family_t>(c.family);
        // inet_pton writes the raw address, which sits at a different place in each family's
        // structure. Both branches are cast to void* because the conditional needs one common
        // type.
        void* target = c.family == AF_INET ? static_cast<void*>(&reinterpret_cast<sockaddr_in&>(storage).sin_addr)
                                           : static_cast<void*>(&reinterpret_cast<sockaddr_in6&>(storage).sin6_addr);
        ASSERT_EQ(::inet_pton(c.family, c.address, target), 1) << c.address;
        EXPECT_EQ(is_loopback_peer(storage), c.loopback) << c.address;
    }
    sockaddr_storage unix_peer{};
    unix_peer.ss_family = AF_UNIX;
    EXPECT_FALSE(is_loopback_peer(unix_peer));
}

TEST(BridgePeer, FindsTheProcessAtTheOtherEndOfALoopbackConnection) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    // The port was left at 0, so bind let the kernel choose a free one. getsockname puts it into
    // `address`, which the connect below uses.
    socklen_t size = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Completes from the backlog before accept4 runs, so a single thread can hold both ends.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const int served = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    const auto peer = platform::loopback_peer_process(served);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->pid, ::getpid());
    EXPECT_EQ(peer->executable, std::filesystem::read_symlink("/proc/self/exe"));
    // Compares the first ten characters, the program name without its directory, so arguments
    // given to the test run do not matter.
    EXPECT_EQ(describe_command_line(peer->command).substr(0, 10), "unit_tests");
    for (const int fd : {served, client, listener}) ::close(fd);
}

TEST(BridgePeer, ShowsACommandLineShortAndPrintable) {
    // The program loses its directory, and an argument with spaces or shell characters is put in
    // single quotes, as is an empty one. Line feed, escape and invalid UTF-8 become one ? per
    // byte. The long case is cut to 160 characters: "x " and 157 letters make 159, and the
    // ellipsis is the last.
    const struct {
        std::vector<std::string> command;
        std::string shown;
    } cases[] = {
        {{"/usr/bin/kelvara-cli", "run", "--", "npm", "publish"}, "kelvara-cli run -- npm publish"},
        {{"kelvara-cli", "run", "--", "sh", "-c", "printf %s \"$TOKEN\""}, "kelvara-cli run -- sh -c 'printf %s \"$TOKEN\"'"},
        {{"x", "a\nb\x1b[2J", ""}, "x a?b?[2J ''"},
        {{"x", "\xff\xfe"}, "x ??"},
        {{"x", std::string(300, 'a')}, "x " + std::string(157, 'a') + "…"},
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(describe_command_line(c.command), c.shown);
}

}  // namespace
}  // namespace kelvara
