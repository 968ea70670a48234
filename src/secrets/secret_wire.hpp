#pragma once
// The bridge exchange between the desktop program and kelvara-mcp: one compact JSON line each
// way over a loopback TCP connection. Both programs compile this same file.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "secrets/secret_memory.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kelvara {

inline constexpr std::string_view kWireTimeoutText = "Zeitlimit für die Nachricht";
inline constexpr std::string_view kWireFramingText = "Unvollständige oder zu große Nachricht";

inline constexpr std::size_t kWireRequestLimit = 16'384;
inline constexpr std::chrono::milliseconds kWireRequestTime{3'000};
inline constexpr std::size_t kWireResponseLimit = 33'554'432;
inline constexpr std::chrono::milliseconds kWireResponseTime{95'000};
inline constexpr int kWireSendTimeoutMs = 3'000;

struct WireRequest {
    WipedBuffer token;
    std::string method;
    json params;  // null when the sender left it out
};

struct Response {
    bool ok = false;
    json result;                       // only meaningful when ok
    std::optional<std::string> error;  // only when !ok
};

// Reads up to and including the first line feed; at most `limit` bytes and `duration` in
// total, however the peer splits its bytes. Whatever follows the line feed is dropped.
Result<WipedBuffer> read_wire_line(int socket, std::size_t limit, std::chrono::milliseconds duration);

// Compact JSON in declared key order, then one line feed. Sets the send timeout first.
Status write_wire_line(int socket, const WireRequest& request);
Status write_wire_line(int socket, const Response& response);

WipedBuffer serialize_wire_request(const WireRequest& request);
WipedBuffer serialize_response(const Response& response);
// Keys in any order, unknown keys ignored; `token` and `method` must be strings.
Result<WireRequest> parse_wire_request(std::string_view line);

// How a client writes the `result` of a response it reads.
struct ResultFormat {
    int indent = -1;                         // blanks per nesting level; -1 writes compact JSON
    bool string_content = false;             // escaped as the inside of a JSON string
    std::size_t limit = kWireResponseLimit;  // most bytes the written result may take
};

struct ResponseReading {
    enum class Kind { Result, Error, Unreadable, TooLarge };
    Kind kind = Kind::Unreadable;
    std::string error;  // for Error: the peer's text, "Unbekannter Fehler" when it sent none
};

// Reads a response line (`ok` a boolean, `error` when present a string, keys in any order,
// unknown keys ignored) straight from its text, without a document tree. With `ok` true its
// `result` (null when absent) is appended to `out` in `format`; otherwise nothing is appended.
// A first pass counts what the result takes, so a result over the limit is refused before any
// of it is written, and no pass does work that grows with the nesting of a value.
ResponseReading read_response(std::string_view line, const ResultFormat& format, WipedBuffer& out);

// Compact JSON written straight into a wiped buffer (invalid UTF-8 replaced, never thrown).
void dump_json_into(WipedBuffer& out, const json& value, int indent = -1);
void dump_json_into(WipedBuffer& out, const ordered_json& value, int indent = -1);
// Zeroes every string inside the value, so dropping it leaves no secret in freed memory.
void wipe_json(json& value);

}  // namespace kelvara
