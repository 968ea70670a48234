#pragma once
// A local HTTPS server answering like the Messages API (tests/peers/messages_api_peer.py), with
// a certificate for 127.0.0.1 from a CA made here by openssl. The client trusts that CA only
// through the endpoint handed to it; a second CA stands for a server nobody vouched for.
#include <chrono>
#include <optional>
#include <string>

#include "ai/messages_client.hpp"
#include "child_process.hpp"
#include "test_support.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace kelvara::test {

inline const std::string kMessagesApiPeerScript = KELVARA_TEST_PEERS "/messages_api_peer.py";

struct ReceivedRequest {
    std::string head;  // request line and headers, up to and with the blank line
    std::string body;
};

class MessagesApiPeer {
public:
    MessagesApiPeer() {
        const auto path = [&](const char* name) { return (dir_ / name).string(); };
        if (!make_ca(path("ca.key"), path("ca.crt")) || !make_ca(path("other-ca.key"), path("other-ca.crt"))) return;
        if (!openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=127.0.0.1",
                      "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", path("server.key"), "-out",
                      path("server.csr")}) ||
            !openssl({"x509", "-req", "-in", path("server.csr"), "-CA", path("ca.crt"), "-CAkey", path("ca.key"),
                      "-set_serial", "2", "-days", "2", "-copy_extensions", "copy", "-out", path("server.crt")}))
            return;
        process_ = ChildProcess::spawn({"/usr/bin/python3", kMessagesApiPeerScript, path("server.crt"), path("server.key")},
                                       {.in = true, .out = true});
        if (!process_) return;
        const auto line = read_line(process_->out_fd(), std::chrono::seconds(10));
        if (line && line->starts_with("ready ")) port_ = line->substr(6);
    }

    bool ready() const { return !port_.empty(); }
    std::string host() const { return "127.0.0.1:" + port_; }

    // Trusts the CA that signed the server's certificate, and nothing else.
    AssistantEndpoint endpoint(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return {"https://" + host(), dir_ / "ca.crt", timeout};
    }
    AssistantEndpoint endpoint_trusting_other_ca() const {
        return {"https://" + host(), dir_ / "other-ca.crt", std::chrono::seconds(10)};
    }

    // How to answer the next request (see the script for the keys).
    void reply(const json& spec) { write_all(process_->in_fd(), spec.dump() + "\n"); }
    void reply_text(const std::string& text) {
        reply({{"body", json{{"content", json::array({json{{"type", "text"}, {"text", text}}})}}.dump()}});
    }

    std::optional<ReceivedRequest> next_request(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto line = read_line(process_->out_fd(), timeout);
        if (!line) return std::nullopt;
        const auto parsed = json::parse(*line, nullptr, false);
        const auto head = hex_decode(parsed.value("head", ""));
        const auto body = hex_decode(parsed.value("body", ""));
        if (!head || !body) return std::nullopt;
        return ReceivedRequest{{head->begin(), head->end()}, {body->begin(), body->end()}};
    }

private:
    static bool openssl(std::vector<std::string> args) {
        args.insert(args.begin(), "openssl");
        return run_program(args).status == 0;
    }
    static bool make_ca(const std::string& key, const std::string& cert) {
        return openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
                        "/CN=Kelvara Test CA", "-days", "2", "-keyout", key, "-out", cert});
    }

    TempDir dir_;
    std::optional<ChildProcess> process_;
    std::string port_;
};

}  // namespace kelvara::test
