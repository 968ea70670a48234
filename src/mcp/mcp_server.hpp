#pragma once
// The MCP side of kelvara-mcp: JSON-RPC 2.0 lines on standard input, answers on standard
// output, every tool call forwarded to the bridge.
#include <optional>
#include <string_view>

#include "bridge_client/bridge_client.hpp"
#include "secrets/secret_memory.hpp"

namespace kelvara::mcp {

using client::BridgeCall;

inline constexpr std::size_t kMcpLineLimit = 65'536;
inline constexpr std::string_view kProtocolVersion = "2024-11-05";
// The most a tool text may take in its answer line. Indenting a result multiplies its size by
// its nesting, so a small hostile answer could otherwise become an enormous line.
inline constexpr std::size_t kToolTextLimit = 33'554'432;
inline constexpr std::string_view kToolTextTooLargeText = "Ergebnis ist zu groß (mehr als 32 MiB Text)";

// The six tools in their fixed order.
const json& tool_descriptions();

// Handles one complete input line (valid UTF-8). Returns the answer line with its line feed,
// or nothing for lines that get no answer (no id, unparsable, empty).
std::optional<WipedBuffer> handle_mcp_line(std::string_view line, const BridgeCall& bridge);

// Serves lines until end of input, an over-long or unterminated line, or invalid UTF-8.
void run_mcp(int input, int output, const BridgeCall& bridge);

}  // namespace kelvara::mcp
