#pragma once
// One exchange with the desktop program's bridge: session file, loopback connection, one
// request line, one response line.
#include <filesystem>
#include <functional>
#include <string_view>

#include "secrets/secret_wire.hpp"
#include "secrets/secret_memory.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kelvara::client {

inline constexpr std::size_t kSessionFileLimit = 1'024;
inline constexpr std::string_view kSessionNotRegularText = "Session-Datei ist keine reguläre Datei";
inline constexpr std::string_view kResponseUnreadableText = "Antwort unlesbar";
inline constexpr std::string_view kNoSessionText =
    "Kelvara ist nicht gestartet/entsperrt oder der MCP-Server ist deaktiviert.";

// Sends a method with its parameters and gives back the bridge's response line, or the text of
// what went wrong before one arrived.
using BridgeCall = std::function<Result<WipedBuffer>(std::string_view method, const json& params)>;

// Runs the call and appends its result to `out` in `format`; otherwise fails with the text the
// client sees: the bridge's own error, kResponseUnreadableText, or `too_large` when the result
// would not fit the format's limit. `out` is left as it was on failure.
Status bridge_result_into(const BridgeCall& bridge, std::string_view method, const json& params,
                          const ResultFormat& format, std::string_view too_large, WipedBuffer& out);

// "mcp-session.json" in the data folder, or relative to the working directory without one.
std::filesystem::path session_file_path();

// Reads the session file anew on every call.
Result<WipedBuffer> bridge_call(const std::filesystem::path& session_file, std::string_view method, const json& params);

}  // namespace kelvara::client
