#pragma once
// One exchange with the desktop program's bridge: session file, loopback connection, one
// request line, one response line.
#include <filesystem>
#include <functional>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace kelvara::mcp {

inline constexpr std::size_t kSessionFileLimit = 1'024;

// Sends a method with its parameters and gives back the bridge's result or its error text.
using BridgeCall = std::function<Result<json>(std::string_view method, const json& params)>;

// "mcp-session.json" in the data folder, or relative to the working directory without one.
std::filesystem::path session_file_path();

// Reads the session file anew on every call.
Result<json> bridge_call(const std::filesystem::path& session_file, std::string_view method, const json& params);

}  // namespace kelvara::mcp
