// One MCP input line, as the loop hands it over, plus the same bytes as a bridge record.
#include <cstdint>
#include <string_view>

#include "mcp/mcp_server.hpp"
#include "secrets/secret_wire.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelvara;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const mcp::BridgeCall bridge = [](std::string_view method, const json& params) -> Result<WipedBuffer> {
        if (method.empty()) return fail("Unbekannte Methode: ");
        return serialize_response(Response{true, json{{"method", method}, {"params", params}}, std::nullopt});
    };
    if (size <= mcp::kMcpLineLimit && is_valid_utf8(bytes)) {
        if (auto answer = mcp::handle_mcp_line(bytes, bridge)) {
            // Every answer is one line of valid JSON.
            const auto text = answer->view();
            if (text.empty() || text.back() != '\n' || text.find('\n') != text.size() - 1) __builtin_trap();
            if (!parse_json(text)) __builtin_trap();
        }
    }
    // The same bytes as a response line: a result read from it is written as valid JSON, and
    // indented inside a string it still makes one valid JSON string.
    WipedBuffer compact;
    if (read_response(bytes, ResultFormat{}, compact).kind == ResponseReading::Kind::Result) {
        if (!parse_json(compact.view())) __builtin_trap();
        WipedBuffer quoted;
        quoted.push_back('"');
        if (read_response(bytes, ResultFormat{2, true, mcp::kToolTextLimit}, quoted).kind != ResponseReading::Kind::Result)
            __builtin_trap();
        quoted.push_back('"');
        const auto text = parse_json(quoted.view());
        if (!text || !text->is_string() || !parse_json(text->get_ref<const std::string&>())) __builtin_trap();
    }
    (void)parse_wire_request(bytes);
    return 0;
}
