#pragma once
// The program's one HTTPS client and its one policy for every request: HTTPS only and no
// redirects, the server's certificate and host name verified, a configured CA file trusted
// alone instead of the system's store (tests, an own update server), no proxy taken from the
// environment (a request goes to the host it names), HTTP/1.1.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara::platform {

// Fired from another thread; wakes the exchange's loop at once, so an abandoned request ends
// without waiting for the network.
class HttpsCancel {
public:
    void fire();
    bool fired() const;

private:
    friend struct HttpsCancelAccess;
    bool attach(void* multi_handle);  // false when already fired
    void detach();

    mutable std::mutex mutex_;
    bool fired_ = false;
    void* multi_ = nullptr;
};

struct HttpsCall {
    std::string url;
    // "Name: value" lines the caller keeps alive (and wipes, where they hold a key).
    std::vector<const char*> headers;
    std::optional<std::span<const char>> post_body;  // none: GET
    std::string user_agent;
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds total_timeout{30'000};
    std::optional<std::chrono::milliseconds> stall_timeout;  // no byte for this long ends it
    std::string ca_file;                                     // empty: the system's store
};

// The caller's view of the answer. Each returns false to end the exchange at once.
struct HttpsHandlers {
    // Each header of the final answer (interim 1xx answers are skipped), name in lower case.
    std::function<bool(std::string_view name, std::string_view value)> header;
    // After the final answer's last header, with its status.
    std::function<bool(int status)> headers_done;
    std::function<bool(std::span<const std::uint8_t>)> body;
};

enum class HttpsEnd : std::uint8_t {
    Done,
    Stopped,    // a handler ended it
    Cancelled,  // HttpsCancel fired
    TimedOut,
    Failed,     // no connection, TLS refused, cut off: `detail` says which
};

struct HttpsOutcome {
    HttpsEnd end = HttpsEnd::Failed;
    bool headers_done = false;  // the final answer's headers all arrived
    std::string detail;         // German, for Failed and TimedOut
};

HttpsOutcome https_exchange(const HttpsCall& call, const HttpsHandlers& handlers, HttpsCancel* cancel = nullptr);

}  // namespace kelvara::platform
