/*
 * Checks a protocol of one JSON record per line, over a real Unix socket pair and, for parsing, on
 * complete lines without a socket. The fixture gives each test a fresh pair, one end for writing
 * and one for reading. Writing tests collect what was sent as raw text, while reading tests send
 * raw text and check the line or error that comes back. Whether the writing end is still open
 * matters: with it open a reader waits for its deadline, with it closed it sees the end of the
 * stream.
 */
#include "secrets/secret_wire.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace kelvara {
namespace {

using namespace std::chrono_literals;

class WireSocketPair : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
    void TearDown() override {
        close_writer();
        ::close(fds_[0]);
    }
    int reader() const { return fds_[0]; }
    int writer() const { return fds_[1]; }
    // One send has to take the whole text, so a test can queue its input before reading starts.
    // MSG_NOSIGNAL turns a closed peer into a failed assertion instead of a SIGPIPE that ends the
    // test process.
    void send_text(std::string_view text) {
        ASSERT_EQ(::send(writer(), text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    }
    // Resetting the descriptor to -1 allows repeated calls: after read_all or a test has closed
    // the writer, TearDown skips it instead of closing a number that may be in use again.
    void close_writer() {
        if (fds_[1] >= 0) ::close(fds_[1]);
        fds_[1] = -1;
    }
    // The writer is closed first because recv returns 0 only when no writing end is left;
    // otherwise the loop would block after the last byte. Nothing can be sent after this call.
    std::string read_all() {
        close_writer();
        std::string out;
        char chunk[4096];
        for (ssize_t got; (got = ::recv(reader(), chunk, sizeof chunk, 0)) > 0;) out.append(chunk, static_cast<std::size_t>(got));
        return out;
    }

private:
    int fds_[2] = {-1, -1};
};

// The outer keys keep a fixed order, while those inside result come out sorted, password before
// username although given the other way round. Null params are written out, but a failed response
// omits its result, and its error too if there is none. The line feed in the password is escaped,
// so it cannot end the record early.
TEST_F(WireSocketPair, WritesRecordsInDeclaredKeyOrder) {
    WireRequest request{WipedBuffer::copy_of("t0k"), "get_password", json{{"id", "e1"}}};
    ASSERT_TRUE(write_wire_line(writer(), request));
    WireRequest bare{WipedBuffer::copy_of("x"), "ping", nullptr};
    ASSERT_TRUE(write_wire_line(writer(), bare));
    Response ok{true, json{{"username", "u"}, {"password", "p\n"}}, std::nullopt};
    ASSERT_TRUE(write_wire_line(writer(), ok));
    ASSERT_TRUE(write_wire_line(writer(), Response{false, nullptr, "Nicht freigegeben"}));
    ASSERT_TRUE(write_wire_line(writer(), Response{false, nullptr, std::nullopt}));
    EXPECT_EQ(read_all(),
              "{\"token\":\"t0k\",\"method\":\"get_password\",\"params\":{\"id\":\"e1\"}}\n"
              "{\"token\":\"x\",\"method\":\"ping\",\"params\":null}\n"
              "{\"ok\":true,\"result\":{\"password\":\"p\\n\",\"username\":\"u\"}}\n"
              "{\"ok\":false,\"error\":\"Nicht freigegeben\"}\n"
              "{\"ok\":false}\n");
}

// The limit includes the line feed: kWireRequestLimit - 1 letters and the line feed fill it
// exactly, and the returned line keeps that last byte.
TEST_F(WireSocketPair, AcceptsALineOfExactlyTheLimit) {
    send_text(std::string(kWireRequestLimit - 1, 'a') + "\n");
    auto line = read_wire_line(reader(), kWireRequestLimit, 3s);
    ASSERT_TRUE(line) << line.error();
    EXPECT_EQ(line->size(), kWireRequestLimit);
}

// Here the line feed is byte kWireRequestLimit + 1, so the bytes within the limit hold no line
// end.
TEST_F(WireSocketPair, RefusesTheLimitWithoutLineFeed) {
    send_text(std::string(kWireRequestLimit, 'a') + "\n");
    auto line = read_wire_line(reader(), kWireRequestLimit, 3s);
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error(), kWireFramingText);
}

TEST_F(WireSocketPair, KeepsOnlyTheFirstLine) {
    send_text("{\"a\":1}\n{\"b\":2}\n");
    auto line = read_wire_line(reader(), kWireRequestLimit, 3s);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->view(), "{\"a\":1}\n");
}

TEST_F(WireSocketPair, JoinsPiecesArrivingOneByOne) {
    std::thread sender([this] {
        for (char c : std::string("{\"token\":\"x\",\"method\":\"m\"}\n")) {
            send_text(std::string(1, c));
            std::this_thread::sleep_for(1ms);
        }
    });
    auto line = read_wire_line(reader(), kWireRequestLimit, 3s);
    // Joined before the assertion, because a failing ASSERT_TRUE returns at once and destroying a
    // joinable thread would terminate the process.
    sender.join();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->view(), "{\"token\":\"x\",\"method\":\"m\"}\n");
}

// The writer stays open, so only the 50 ms deadline can end the wait for the rest of the line.
TEST_F(WireSocketPair, SilentPeerRunsIntoTheDeadline) {
    send_text("{\"partial\":");
    auto line = read_wire_line(reader(), kWireRequestLimit, 50ms);
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error(), kWireTimeoutText);
}

TEST_F(WireSocketPair, PeerClosingEarlyIsAFramingError) {
    send_text("{\"ok\":true");
    close_writer();
    auto line = read_wire_line(reader(), kWireResponseLimit, 3s);
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error(), kWireFramingText);
}

TEST(WireRecords, RequestKeysInAnyOrderAndParamsOptional) {
    auto request = parse_wire_request(R"({"params":[1],"extra":0,"method":"m","token":"t"})");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->token.view(), "t");
    EXPECT_EQ(request->method, "m");
    EXPECT_EQ(request->params, json::array({1}));
    auto bare = parse_wire_request(R"({"token":"t","method":"m"})");
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->params.is_null());
    // The last input passes its length, 29, because the 26 bytes of valid JSON are followed by a
    // NUL, a space and an x; a plain literal would stop at the NUL and parse.
    for (const std::string& bad : std::initializer_list<std::string>{
             R"({"method":"m"})", R"({"token":"t"})", R"({"token":1,"method":"m"})", "[]", "{", std::string("{\"token\":\"t\",\"method\":\"m\"}\0 x", 29)})
        EXPECT_FALSE(parse_wire_request(bad)) << bad;
}

TEST(WireRecords, ResponseValues) {
    using Kind = ResponseReading::Kind;
    struct Case {
        std::string line;
        Kind kind;
        std::string written;  // the compact result, or the error text
    };
    const Case cases[] = {
        {R"({"ok":true,"result":{"a":1}})", Kind::Result, R"({"a":1})"},
        {R"({"ok":true})" "\n", Kind::Result, "null"},
        {R"({"error":"Nein","ok":false})", Kind::Error, "Nein"},
        {R"({"ok":false})", Kind::Error, "Unbekannter Fehler"},
        {R"({"result":1})", Kind::Unreadable, ""},
        {R"({"ok":"true"})", Kind::Unreadable, ""},
        {R"({"ok":false,"error":3})", Kind::Unreadable, ""},
        {"null", Kind::Unreadable, ""},
        {"{\"ok\":true}x", Kind::Unreadable, ""},
        {std::string("{\"ok\":true}\0x", 13), Kind::Unreadable, ""},
        {R"({"ok":true,"result":"12345678"})", Kind::TooLarge, ""},
    };
    for (const auto& c : cases) {
        WipedBuffer out;
        out.append("vorher");
        // The 9 bounds the result alone, not the whole buffer: {"a":1} takes 7 bytes and fits
        // although the buffer already holds 6, while eight digits with their quotes take 10 and
        // are refused. Without a result, the earlier content must remain unchanged.
        const auto reading = read_response(c.line, ResultFormat{-1, false, 9}, out);
        EXPECT_EQ(reading.kind, c.kind) << c.line;
        if (c.kind == Kind::Result) {
            EXPECT_EQ(out.view(), "vorher" + c.written) << c.line;
        } else {
            EXPECT_EQ(out.view(), "vorher") << c.line;
            EXPECT_EQ(reading.error, c.written) << c.line;
        }
    }
}

}  // namespace
}  // namespace kelvara
