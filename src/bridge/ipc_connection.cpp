#include "bridge/ipc_connection.hpp"

#include <sodium.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <charconv>
#include <optional>

#include "platform/peer_process.hpp"
#include "util/text.hpp"

namespace kelvara {
namespace {

// The line number a JSON error names ("… in Zeile 3 an Byte 40"); 1 when it names none. The
// reader counts line feeds, and a message ends at its first, so this is 1 for every request.
std::size_t error_line(std::string_view error) {
    constexpr std::string_view kMarker = "in Zeile ";
    const auto at = error.find(kMarker);
    if (at == std::string_view::npos) return 1;
    std::size_t line = 1;
    const char* begin = error.data() + at + kMarker.size();
    std::from_chars(begin, error.data() + error.size(), line);
    return line;
}

// Unequal lengths are a mismatch; equal lengths are compared without stopping at the first
// difference, so the time taken tells nothing about the token.
bool token_matches(std::string_view given, std::string_view expected) {
    if (given.size() != expected.size()) return false;
    return given.empty() || sodium_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// Closes the socket and uncounts the connection however the thread leaves.
struct ConnectionGuard {
    int socket;
    std::atomic<std::size_t>& active;
    ~ConnectionGuard() {
        ::close(socket);
        active.fetch_sub(1);
    }
};

// The answer to write, or nothing once the server stopped.
std::optional<Result<json>> wait_for_answer(Receiver<BridgeAnswer>& reply,
                                            std::chrono::steady_clock::time_point deadline,
                                            const std::atomic<bool>& stopped) {
    for (;;) {
        if (stopped.load()) return std::nullopt;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return fail(std::string(kBridgeTimeoutText));
        if (auto answer = reply.receive_until(std::min(deadline, now + kBridgeReplySlice))) return answer->take();
        if (reply.disconnected()) {
            if (stopped.load()) continue;
            // The window drops an approval whose deadline passed; that is a time-out to the client.
            if (std::chrono::steady_clock::now() >= deadline) return fail(std::string(kBridgeTimeoutText));
            return fail(std::string(kBridgeDiscardedText));
        }
    }
}

}  // namespace

RequestCheck check_bridge_request(std::string_view line, std::string_view token) {
    if (!is_valid_utf8(line)) return CloseSilently{};
    const std::string_view text = trim(line);
    if (text.empty()) return CloseSilently{};
    auto request = parse_wire_request(text);
    if (!request) {
        std::string& error = request.error();
        const std::size_t line_number = error_line(error);
        // The reader's message may quote part of the token.
        wipe(error.data(), error.size());
        return "Ungültige Anfrage in Zeile " + std::to_string(line_number);
    }
    if (!token_matches(request->token.view(), token)) return std::string(kBridgeBadTokenText);
    return std::move(*request);
}

void serve_bridge_connection(int socket, ConnectionShared shared) {
    ConnectionGuard guard{socket, *shared.active};
    const std::atomic<bool>& stopped = *shared.stopped;

    sockaddr_storage peer{};
    socklen_t peer_size = sizeof peer;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 || !is_loopback_peer(peer)) return;
    const timeval send_timeout{kWireSendTimeoutMs / 1000, (kWireSendTimeoutMs % 1000) * 1000};
    if (::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout) != 0) return;

    auto line = read_wire_line(socket, kWireRequestLimit, kWireRequestTime);
    if (!line || stopped.load()) return;
    RequestCheck checked = check_bridge_request(line->view(), shared.token->view());
    line->clear();

    Response response;
    if (std::holds_alternative<CloseSilently>(checked)) return;
    if (auto* refusal = std::get_if<std::string>(&checked)) {
        response.error = std::move(*refusal);
    } else {
        WireRequest& request = std::get<WireRequest>(checked);
        request.token.clear();
        auto [sender, receiver] = make_oneshot<BridgeAnswer>();
        const auto deadline = std::chrono::steady_clock::now() + shared.queue->reply_deadline();
        const bool approval = bridge_method_needs_approval(request.method);
        BridgeRequest queued{std::move(request.method), std::move(request.params), std::move(sender), deadline, approval, {}, {}};
        if (approval) {
            // Who asks, shown beside the question; looked up before the request can be answered.
            if (const auto process = platform::loopback_peer_process(socket)) {
                queued.requester = describe_command_line(process->command);
                queued.requester_executable = process->executable;
            }
            if (queued.requester.empty()) queued.requester = "unbekanntes Programm";
        }
        if (!shared.queue->try_push(std::move(queued), stopped)) return;

        auto outcome = wait_for_answer(receiver, deadline, stopped);
        if (!outcome) return;
        if (*outcome) {
            response.ok = true;
            response.result = std::move(**outcome);
        } else {
            response.error = std::move(outcome->error());
        }
    }
    // A server that stopped meanwhile sends nothing, not even an answer computed before.
    if (!stopped.load()) (void)write_wire_line(socket, response);
    wipe_json(response.result);
}

}  // namespace kelvara
