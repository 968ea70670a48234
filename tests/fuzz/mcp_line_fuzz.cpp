// One MCP input line, as the loop hands it over, plus the same bytes as a bridge record.
#include <cstdint>
#include <string_view>

#include "mcp/mcp_server.hpp"
#include "bridge/secret_wire.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelvara;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const mcp::BridgeCall bridge = [](std::string_view method, const json& params) -> Result<json> {
        if (method.empty()) return fail("Unbekannte Methode: ");
        return json{{"method", method}, {"params", params}};
    };
    if (size <= mcp::kMcpLineLimit && is_valid_utf8(bytes)) {
        if (auto answer = mcp::handle_mcp_line(bytes, bridge)) {
            // Every answer is one line of valid JSON.
            const auto text = answer->view();
            if (text.empty() || text.back() != '\n' || text.find('\n') != text.size() - 1) __builtin_trap();
            if (!parse_json(text)) __builtin_trap();
        }
    }
    if (auto response = parse_response(bytes)) (void)response_value(std::move(*response));
    (void)parse_wire_request(bytes);
    return 0;
}
