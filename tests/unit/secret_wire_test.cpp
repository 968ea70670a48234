#include "bridge/secret_wire.hpp"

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
    void send_text(std::string_view text) {
        ASSERT_EQ(::send(writer(), text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    }
    void close_writer() {
        if (fds_[1] >= 0) ::close(fds_[1]);
        fds_[1] = -1;
    }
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

TEST_F(WireSocketPair, AcceptsALineOfExactlyTheLimit) {
    send_text(std::string(kWireRequestLimit - 1, 'a') + "\n");
    auto line = read_wire_line(reader(), kWireRequestLimit, 3s);
    ASSERT_TRUE(line) << line.error();
    EXPECT_EQ(line->size(), kWireRequestLimit);
}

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
    sender.join();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->view(), "{\"token\":\"x\",\"method\":\"m\"}\n");
}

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
    for (const char* bad : {R"({"method":"m"})", R"({"token":"t"})", R"({"token":1,"method":"m"})", "[]", "{"})
        EXPECT_FALSE(parse_wire_request(bad)) << bad;
}

TEST(WireRecords, ResponseValues) {
    struct Case {
        const char* line;
        std::optional<json> value;
        std::string error;
    };
    const Case cases[] = {
        {R"({"ok":true,"result":{"a":1}})", json{{"a", 1}}, ""},
        {R"({"ok":true})", json(nullptr), ""},
        {R"({"error":"Nein","ok":false})", std::nullopt, "Nein"},
        {R"({"ok":false})", std::nullopt, "Unbekannter Fehler"},
    };
    for (const auto& c : cases) {
        auto response = parse_response(c.line);
        ASSERT_TRUE(response) << c.line;
        auto value = response_value(std::move(*response));
        if (c.value) {
            ASSERT_TRUE(value) << c.line;
            EXPECT_EQ(*value, *c.value);
        } else {
            ASSERT_FALSE(value) << c.line;
            EXPECT_EQ(value.error(), c.error);
        }
    }
    for (const char* bad : {R"({"result":1})", R"({"ok":"true"})", R"({"ok":false,"error":3})", "null", "{\"ok\":true}x"})
        EXPECT_FALSE(parse_response(bad)) << bad;
}

}  // namespace
}  // namespace kelvara
