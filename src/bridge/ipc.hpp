#pragma once
// The local bridge: a TCP server on 127.0.0.1 through which kelvara-mcp reaches the unlocked
// vault. Connection threads read one request each, queue it for the interface thread and write
// the answer it sends back; the interface thread alone touches the vault.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <sys/socket.h>

#include "platform/files.hpp"
#include "platform/stop_event.hpp"
#include "secrets/bridge_protocol.hpp"
#include "secrets/secret_wire.hpp"
#include "util/channel.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kelvara {

inline constexpr std::size_t kBridgeMaxConnections = 8;
inline constexpr std::size_t kBridgeQueueLimit = 8;
inline constexpr std::chrono::milliseconds kBridgeReplyDeadline{90'000};
inline constexpr std::chrono::milliseconds kBridgeReplySlice{500};
inline constexpr std::chrono::milliseconds kBridgeAcceptPoll{150};

inline constexpr std::string_view kBridgeBadTokenText = "Ungültiges Token";

// A method's outcome on its way to the connection: a value (possibly holding a password, so it
// is wiped whenever it is dropped) or the error text.
class BridgeAnswer {
public:
    BridgeAnswer(Result<json> outcome) : outcome_(std::move(outcome)) {}
    BridgeAnswer(BridgeAnswer&& other) noexcept : outcome_(std::move(other.outcome_)) {}
    BridgeAnswer& operator=(BridgeAnswer&& other) noexcept;
    BridgeAnswer(const BridgeAnswer&) = delete;
    BridgeAnswer& operator=(const BridgeAnswer&) = delete;
    ~BridgeAnswer();

    const Result<json>& outcome() const { return outcome_; }
    // Moves the outcome out; whoever takes it wipes the value when done.
    Result<json> take() { return std::move(outcome_); }

private:
    Result<json> outcome_;
};

// One request waiting for the interface thread.
struct BridgeRequest {
    std::string method;
    json params;  // null when the client sent none
    OneShotSender<BridgeAnswer> reply;
    std::chrono::steady_clock::time_point deadline;
    bool needs_approval = false;
    // For requests that need a click: the asking program as the window shows it.
    std::string requester;             // its command line, e.g. "kelvara-cli run -- npm publish"
    std::string requester_executable;  // the file it runs from, empty when unknown

    // Fails silently when the connection has already gone.
    void answer(Result<json> outcome) { reply.send(BridgeAnswer(std::move(outcome))); }
};

bool bridge_method_needs_approval(std::string_view method);

// A command line shortened for the approval window: the program's file name, then the
// arguments; control characters as "?", at most `limit` characters with "…" after a cut.
std::string describe_command_line(const std::vector<std::string>& command, std::size_t limit = 160);

// The queue between connection threads and the interface thread. It lives as long as the
// session controller, across server starts and stops.
class BridgeQueue {
public:
    explicit BridgeQueue(std::chrono::milliseconds reply_deadline = kBridgeReplyDeadline)
        : reply_deadline_(reply_deadline) {}

    // Appends unless the server stopped or kBridgeQueueLimit requests wait; wakes the window.
    bool try_push(BridgeRequest request, const std::atomic<bool>& stopped);
    std::vector<BridgeRequest> take_all();
    // Set-aside requests go back behind the others; the limit does not apply to them.
    void put_back(std::vector<BridgeRequest> requests);
    // Drops every request; their connections see the reply sender gone.
    void clear();
    std::size_t size() const;
    // Called after each append (from a connection thread); empty to stop calling.
    void set_notify(std::function<void()> notify);
    std::chrono::milliseconds reply_deadline() const { return reply_deadline_; }

private:
    mutable std::mutex mutex_;
    std::deque<BridgeRequest> requests_;
    std::function<void()> notify_;
    std::chrono::milliseconds reply_deadline_;
};

// What a connection does with the line it read: close without a word, refuse with an error
// text, or go on with the parsed request.
struct CloseSilently {};
using RequestCheck = std::variant<CloseSilently, std::string, WireRequest>;
RequestCheck check_bridge_request(std::string_view line, std::string_view token);

// An IPv4 address in 127.0.0.0/8 or the IPv6 address ::1.
bool is_loopback_peer(const sockaddr_storage& address);

// "mcp-session.json" in the data folder, or in the working folder when there is none.
std::filesystem::path bridge_session_file_path();

// A running server. Dropping it stops it: the stop flag is set, the session file deleted and
// the lock released. Waiting connections then close without writing anything.
class BridgeServer {
public:
    static Result<std::unique_ptr<BridgeServer>> start(std::shared_ptr<BridgeQueue> queue,
                                                       const std::filesystem::path& session_file);
    ~BridgeServer();
    BridgeServer(const BridgeServer&) = delete;
    BridgeServer& operator=(const BridgeServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::size_t active_connections() const { return active_->load(); }

private:
    BridgeServer() = default;

    std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<std::size_t>> active_ = std::make_shared<std::atomic<std::size_t>>(0);
    platform::FileLock lock_;
    std::filesystem::path session_file_;
    std::uint16_t port_ = 0;
    std::unique_ptr<platform::StopEvent> wake_;
    std::thread accept_thread_;
};

}  // namespace kelvara
