/*
 * Answers JSON-RPC requests one at a time: run_mcp reads a line, handle_mcp_line parses it and
 * chooses by method, and the answer is written before the next line is read. Handshake, tool list
 * and ping are answered from here, while tools/call goes through call_tool to the bridge and waits
 * for it. Answers are built in WipedBuffer because a tool result can carry a password.
 */
#include "mcp/mcp_server.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bridge_client/fd_io.hpp"
#include "secrets/secret_wire.hpp"
#include "util/text.hpp"

namespace kelvara::mcp {

using namespace client;
namespace {

json id_schema() {
    // array() keeps "required" a list even with a single name in it, as JSON Schema demands.
    return {{"type", "object"}, {"properties", {{"id", {{"type", "string"}}}}}, {"required", json::array({"id"})}};
}

json tool(const char* name, const char* description, json schema) {
    return {{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

json make_tools() {
    json tools = json::array();
    tools.push_back(tool("list_entries",
                         "Listet alle Tresor-Einträge als Metadaten (Titel, Typ, Benutzer, Host, Tags, "
                         "Passwort-Stärke). Enthält KEINE Passwörter oder privaten Schlüssel.",
                         {{"type", "object"}, {"properties", json::object()}}));
    tools.push_back(tool("search_entries", "Durchsucht die Einträge (Metadaten) nach einem Suchbegriff.",
                         {{"type", "object"},
                          {"properties", {{"query", {{"type", "string"}}}}},
                          {"required", json::array({"query"})}}));
    tools.push_back(tool("get_username", "Gibt den Benutzernamen eines Eintrags zurück.", id_schema()));
    tools.push_back(tool("get_password",
                         "Gibt das Passwort eines Eintrags zurück. Erfordert eine ausdrückliche "
                         "Klick-Freigabe des Nutzers im Programmfenster.",
                         id_schema()));
    tools.push_back(tool("get_ssh_public_key", "Gibt den öffentlichen SSH-Schlüssel eines Eintrags zurück.", id_schema()));
    // There is no "required" list here, so a client may leave the length out.
    tools.push_back(tool("generate_password", "Erzeugt ein neues, sicheres Zufallspasswort (optional: Länge 6–128).",
                         {{"type", "object"}, {"properties", {{"length", {{"type", "integer"}}}}}}));
    return tools;
}

// Writes id and result straight into the buffer instead of first joining them in another json
// object. The closing line feed marks the end of the message for the client.
WipedBuffer result_line(const json& id, const json& result) {
    WipedBuffer out;
    out.append(R"({"jsonrpc":"2.0","id":)");
    dump_json_into(out, id);
    out.append(R"(,"result":)");
    dump_json_into(out, result);
    out.append("}\n");
    return out;
}

// For failures of the request itself, such as an unknown method. A tool that fails is reported by
// call_tool as a result with isError true instead.
WipedBuffer error_line(const json& id, int code, std::string_view message) {
    const json answer = {{"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}};
    WipedBuffer out;
    dump_json_into(out, answer);
    out.push_back('\n');
    return out;
}

// A missing or non-string name becomes an empty string and missing arguments an empty object; both
// are still passed on, since names are not compared with the tool list here.
WipedBuffer call_tool(const json& id, const json& request, const BridgeCall& bridge) {
    const auto params_it = request.find("params");
    const json params = params_it != request.end() ? *params_it : json::object();
    std::string name;
    json arguments = json::object();
    if (params.is_object()) {
        if (const auto it = params.find("name"); it != params.end() && it->is_string()) name = it->get<std::string>();
        if (const auto it = params.find("arguments"); it != params.end()) arguments = *it;
    }
    // run_native_messaging sends this method with the page's origin. It is turned down here before
    // the bridge is called.
    if (name == "browser_fill") return error_line(id, -32602, "Autofill ist nur über die Browser-Erweiterung verfügbar");

    // The answer line is written around the tool text as it is made: the bridge's result goes
    // from its response line straight into this line, pretty-printed and escaped, and nothing
    // in between holds a second copy.
    WipedBuffer line;
    line.append(R"({"jsonrpc":"2.0","id":)");
    dump_json_into(line, id);
    line.append(R"(,"result":{"content":[{"text":")");
    // Marks the first byte after the opening quote, so that a failure can discard whatever part of
    // the result was already written. With id 7 this is 54; cutting back to 53 also removes the
    // quote, because dump_json_into writes the error text with its own.
    const std::size_t text_start = line.size();
    const ResultFormat pretty{2, true, kToolTextLimit};
    if (auto done = bridge_result_into(bridge, name, arguments, pretty, kToolTextTooLargeText, line)) {
        line.append(R"(","type":"text"}],"isError":false}})");
    } else {
        line.resize(text_start - 1);  // the opening quote comes with the error text
        dump_json_into(line, json(done.error()));
        line.append(R"(,"type":"text"}],"isError":true}})");
    }
    line.push_back('\n');
    return line;
}

}  // namespace

const json& tool_descriptions() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const json tools = make_tools();
    return tools;
}

// A message without an id is a notification in JSON-RPC and is dropped before the method is looked
// at, so a tools/call without one never reaches the bridge. An id of null counts as present and is
// echoed. A missing or non-string method stays empty and ends in the -32601 answer.
std::optional<WipedBuffer> handle_mcp_line(std::string_view line, const BridgeCall& bridge) {
    const std::string_view text = trim(line);
    if (text.empty()) return std::nullopt;
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json& request = *parsed;
    const auto id_it = request.find("id");
    if (id_it == request.end()) return std::nullopt;
    const json& id = *id_it;
    std::string method;
    if (const auto it = request.find("method"); it != request.end() && it->is_string()) method = it->get<std::string>();

    if (method == "initialize") {
        // The version offered is fixed, whatever the client asked for; the client decides whether
        // to go on with it.
        return result_line(id, {{"capabilities", {{"tools", json::object()}}},
                                {"protocolVersion", kProtocolVersion},
                                {"serverInfo", {{"name", "kelvara"}, {"version", "1.4.0"}}}});
    }
    if (method == "tools/list") return result_line(id, {{"tools", tool_descriptions()}});
    if (method == "tools/call") return call_tool(id, request, bridge);
    if (method == "ping") return result_line(id, json::object());
    return error_line(id, -32601, "Methode nicht unterstützt");
}

void run_mcp(int input, int output, const BridgeCall& bridge) {
    LineReader reader(input, kMcpLineLimit);
    for (;;) {
        auto line = reader.next();
        if (!line || !is_valid_utf8(line->view())) return;
        // A line without an answer does not end the loop; reading simply goes on.
        if (auto answer = handle_mcp_line(line->view(), bridge)) write_all(output, answer->view());
    }
}

}  // namespace kelvara::mcp
