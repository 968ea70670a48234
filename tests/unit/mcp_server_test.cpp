/*
 * Checks the MCP side of the program from the outside: single JSON lines, whole read loops over
 * file descriptors, the choice of run mode from the command line, and the errors for a session
 * file that cannot be used. The line and loop tests put a recording bridge in place of the real
 * one, so they can compare both the bytes written and the calls that got through. Loops read from
 * a temporary file and write to another, which makes end of input certain and leaves the output to
 * be compared byte for byte. The session file tests call the real bridge function with a prepared
 * path instead.
 */
#include "mcp/mcp_server.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "mcp/native_messaging.hpp"
#include "test_support.hpp"

namespace kelvara::mcp {

using namespace client;
namespace {

using namespace std::string_literals;

// Stands in for the bridge: records each call and answers with one response line.
struct BridgeLog {
    // Method name and parameters in the order they arrived. Tests that reuse one log see the
    // entries add up.
    std::vector<std::pair<std::string, json>> calls;
    // Read when a call happens, not when bridge() is called, so a test may replace it between two
    // requests on the same log.
    Result<std::string> answer = R"({"ok":true,"result":{"password":"geheim","username":"u"}})"s;

    // The returned callable holds a pointer to this log, so the log must outlive it. The method
    // name is copied because a string_view may not stay valid after the call. An answer holding an
    // error is passed on as a failure, and the call is recorded in that case too.
    BridgeCall bridge() {
        return [this](std::string_view method, const json& params) -> Result<WipedBuffer> {
            calls.emplace_back(std::string(method), params);
            if (!answer) return fail(answer.error());
            return WipedBuffer::copy_of(*answer);
        };
    }
};

// Turns the optional answer into a plain string so that one comparison covers both outcomes. The
// marker for no answer is not valid JSON, so it cannot be taken for a real response line.
std::string answer_to(std::string_view line, BridgeLog& log) {
    auto answer = handle_mcp_line(line, log.bridge());
    return answer ? std::string(answer->view()) : std::string("<keine Antwort>");
}

TEST(McpLine, AnswersByMethod) {
    struct Case {
        std::string line;
        std::string answer;
    };
    // An id that is present, even null, gets an answer; a request without one gets none, and a
    // tools/call without an id is not carried out either. Batches, blank lines and text after the
    // object stay unanswered. The literals with an embedded NUL need the s suffix: as a plain C
    // string, the ping followed by NUL and garbage would end at the NUL and become a valid ping.
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"x":1}})",
         R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"kelvara","version":"1.4.0"}}})"
         "\n"},
        {"  {\"id\":null,\"method\":\"ping\"}\r\n", "{\"jsonrpc\":\"2.0\",\"id\":null,\"result\":{}}\n"},
        {R"({"id":"a","method":"resources/list"})",
         "{\"error\":{\"code\":-32601,\"message\":\"Methode nicht unterstützt\"},\"id\":\"a\",\"jsonrpc\":\"2.0\"}\n"},
        {R"({"id":[1],"method":7})",
         "{\"error\":{\"code\":-32601,\"message\":\"Methode nicht unterstützt\"},\"id\":[1],\"jsonrpc\":\"2.0\"}\n"},
        {R"({"id":2,"method":"tools/call","params":{"name":"browser_fill","arguments":{"origin":"https://a.de"}}})",
         "{\"error\":{\"code\":-32602,\"message\":\"Autofill ist nur über die Browser-Erweiterung verfügbar\"},\"id\":2,"
         "\"jsonrpc\":\"2.0\"}\n"},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "<keine Antwort>"},
        {R"({"method":"tools/call","params":{"name":"get_password","arguments":{"id":"e"}}})", "<keine Antwort>"},
        {R"([{"id":1,"method":"ping"}])", "<keine Antwort>"},
        {R"({"id":1,"method":"ping"} x)", "<keine Antwort>"},
        {"{\"id\":1,\"method\":\"ping\"}\0 garbage"s, "<keine Antwort>"},
        {"{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"list_entries\"}}\0"s, "<keine Antwort>"},
        {"{\"id\":1,", "<keine Antwort>"},
        {" \t\n", "<keine Antwort>"},
    };
    // One log for all cases, so the single check after the loop also covers the refused
    // browser_fill and the tool calls that are dropped.
    BridgeLog log;
    for (const auto& c : cases) EXPECT_EQ(answer_to(c.line, log), c.answer) << c.line;
    EXPECT_TRUE(log.calls.empty()) << "nothing may reach the bridge";
}

TEST(McpLine, ListsTheSixToolsInOrder) {
    BridgeLog log;
    // If no answer came, the marker text makes parse throw, which fails the test here.
    const auto answer = json::parse(answer_to(R"({"id":5,"method":"tools/list"})", log));
    const auto& tools = answer["result"]["tools"];
    std::vector<std::string> names;
    for (const auto& tool : tools) names.push_back(tool["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"list_entries", "search_entries", "get_username", "get_password",
                                               "get_ssh_public_key", "generate_password"}));
    // json keeps object keys sorted, so this text does not depend on the key order the server
    // wrote. Index 3 relies on the order checked just above.
    EXPECT_EQ(tools[3].dump(),
              R"({"description":"Gibt das Passwort eines Eintrags zurück. Erfordert eine ausdrückliche Klick-Freigabe des Nutzers im Programmfenster.","inputSchema":{"properties":{"id":{"type":"string"}},"required":["id"],"type":"object"},"name":"get_password"})");
    // There is no "required" list here, so a client may leave out the length.
    EXPECT_EQ(tools[5]["inputSchema"].dump(), R"({"properties":{"length":{"type":"integer"}},"type":"object"})");
}

TEST(McpLine, ForwardsToolCallsAndWrapsTheAnswer) {
    BridgeLog log;
    // The result is JSON inside a JSON string: it is indented by two spaces first and then
    // escaped, so each line break shows up as \n and each quote as \" in the answer line.
    EXPECT_EQ(answer_to(R"({"id":3,"method":"tools/call","params":{"name":"get_password","arguments":{"id":"e1"}}})", log),
              "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{\"content\":[{\"text\":\"{\\n  \\\"password\\\": \\\"geheim\\\",\\n  "
              "\\\"username\\\": \\\"u\\\"\\n}\",\"type\":\"text\"}],\"isError\":false}}\n");
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0].first, "get_password");
    EXPECT_EQ(log.calls[0].second, json({{"id", "e1"}}));

    // A refusal by the bridge is still a successful JSON-RPC response. Its text becomes the tool
    // content and isError turns true, with no "error" member. The key order in the bridge response
    // plays no part.
    log.answer = R"({"error":"Private Schlüssel bleiben im Tresor. Nutze den SSH-Agenten.","ok":false})"s;
    // Without params the call is forwarded with an empty name and an empty object, so rejecting it
    // is left to the bridge.
    EXPECT_EQ(answer_to(R"({"id":4,"method":"tools/call"})", log),
              "{\"jsonrpc\":\"2.0\",\"id\":4,\"result\":{\"content\":[{\"text\":\"Private Schlüssel bleiben im Tresor. "
              "Nutze den SSH-Agenten.\",\"type\":\"text\"}],\"isError\":true}}\n");
    ASSERT_EQ(log.calls.size(), 2u);
    EXPECT_EQ(log.calls[1].first, "");
    EXPECT_EQ(log.calls[1].second, json::object());
}

// The tool text is the result as nlohmann would indent it, made straight from the response line.
TEST(McpLine, ToolTextFromTheResponseLine) {
    struct Case {
        std::string response;
        // Empty means that a tool error is expected, and then the error field below is compared.
        std::optional<std::string> result;  // indented by the library as the oracle
        std::string error;                  // otherwise the tool error text
    };
    // For a repeated key the last value wins, and a missing result counts as null. A wrong type
    // for "ok" or "error" makes the whole response unreadable, while a missing error text has a
    // fallback. In the last case 128 arrays inside the response object make 129 levels, one more
    // than the 128 that the next test gets past the parser.
    const Case cases[] = {
        {R"({"ok":true,"result":[{"id":"e1","tags":["a","b \"c\""],"title":"Zeile\n2\u0001"},{},[],-7,1.5e300,18446744073709551615,null,true]})",
         R"([{"id":"e1","tags":["a","b \"c\""],"title":"Zeile\n2\u0001"},{},[],-7,1.5e300,18446744073709551615,null,true])", ""},
        {R"({"result":{"b":{"c":[[[]]]},"a":"ä😀/"},"extra":[1,{"x":2}],"ok":true})", R"({"b":{"c":[[[]]]},"a":"ä😀/"})", ""},
        {R"({"ok":true,"result":1,"result":"zuletzt"})", R"("zuletzt")", ""},
        {R"({"ok":true})", "null", ""},
        {R"({"ok":false})", std::nullopt, "Unbekannter Fehler"},
        {R"({"ok":false,"result":[1],"error":"Vom Nutzer abgelehnt"})", std::nullopt, "Vom Nutzer abgelehnt"},
        {"{\"ok\":true,\"result\":1}\0x"s, std::nullopt, "Antwort unlesbar"},
        {R"({"ok":true,"result":1} x)", std::nullopt, "Antwort unlesbar"},
        {R"({"ok":"true","result":1})", std::nullopt, "Antwort unlesbar"},
        {R"({"ok":false,"error":["x"]})", std::nullopt, "Antwort unlesbar"},
        {R"([{"ok":true}])", std::nullopt, "Antwort unlesbar"},
        {R"({"ok":true,"result":)" + std::string(128, '[') + std::string(128, ']') + "}", std::nullopt, "Antwort unlesbar"},
    };
    for (const auto& c : cases) {
        BridgeLog log;
        log.answer = c.response;
        const auto answer = json::parse(answer_to(R"({"id":1,"method":"tools/call","params":{"name":"list_entries"}})", log));
        const auto& text = answer["result"]["content"][0]["text"];
        if (c.result) {
            // ordered_json keeps the keys as written, so "b" stays before "a"; plain json would
            // sort them. Numbers are compared in the library's own form: 1.5e300 comes out as
            // 1.5e+300, so copying the digits from the response would not match.
            EXPECT_EQ(text, ordered_json::parse(*c.result).dump(2)) << c.response;
            EXPECT_EQ(answer["result"]["isError"], false) << c.response;
        } else {
            EXPECT_EQ(text, c.error) << c.response;
            EXPECT_EQ(answer["result"]["isError"], true) << c.response;
        }
    }
}

// 1 MiB of arrays nested 127 deep (the response object is the first level) would indent to a
// 135 MB text; it gets the size error instead, and the answer line stays small.
TEST(McpLine, DeeplyNestedAnswerGetsTheSizeError) {
    // The object and 127 arrays make 128 levels. Each number in the innermost array would be
    // indented by 254 spaces, so the two bytes "1," grow to 257 with the line break. About 524,000
    // of them give the size named above.
    std::string response = R"({"ok":true,"result":)" + std::string(127, '[');
    while (response.size() < (1u << 20)) response += "1,";
    // The last character is a comma. Overwriting it closes the innermost array, which leaves 126
    // arrays and the object to close.
    response.back() = ']';
    response += std::string(126, ']') + "}";
    BridgeLog log;
    log.answer = response;
    EXPECT_EQ(answer_to(R"({"id":1,"method":"tools/call","params":{"name":"list_entries"}})", log),
              "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"content\":[{\"text\":\"" + std::string(kToolTextTooLargeText) +
                  "\",\"type\":\"text\"}],\"isError\":true}}\n");
}

// Runs a loop over a file as standard input and returns what it wrote.
template <class Run>
std::string run_over(const std::string& input, Run run) {
    // Removed with its files when the function returns, after the output has been read into the
    // return value.
    test::TempDir dir;
    test::write_file(dir / "in", input);
    const int in = ::open((dir / "in").c_str(), O_RDONLY);
    const int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The loop has to return on its own at end of input or on a fault; nothing here interrupts it.
    run(in, out);
    ::close(in);
    ::close(out);
    return test::read_file(dir / "out");
}

TEST(McpLoop, EndsOnOverLongLinesAndInvalidUtf8) {
    BridgeLog log;
    const std::string ping = "{\"id\":1,\"method\":\"ping\"}";
    const std::string pong = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n";
    // The limit includes the line break: this line is exactly kMcpLineLimit bytes long and is
    // still answered. The next one has a single space more and ends the loop.
    const std::string longest = ping + std::string(kMcpLineLimit - ping.size() - 1, ' ') + "\n";
    const std::string too_long = ping + std::string(kMcpLineLimit - ping.size(), ' ') + "\n";
    struct Case {
        std::string input;
        std::string output;
    };
    // An over-long line or invalid UTF-8 ends the loop, so the ping after it gets no pong. A line
    // that is merely not JSON is skipped and reading goes on. The last ping in that case has no
    // line break and stays unanswered. Long runs of empty lines must not stop the loop or count
    // towards the length of one line.
    const Case cases[] = {
        {longest + ping + "\n", pong + pong},
        {ping + "\n" + too_long + ping + "\n", pong},
        {ping + "\n{\"id\":1,\"method\":\"\xff\"}\n" + ping + "\n", pong},
        {"kein json\n" + ping + "\n" + ping, pong},
        {std::string(200'000, '\n') + ping + "\n" + std::string(100'000, '\n') + ping + "\n", pong + pong},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run_over(c.input, [&](int in, int out) { run_mcp(in, out, log.bridge()); }), c.output);
}

// Puts the body length in front as four bytes, lowest first, whatever the byte order of the
// machine. A body of 300 bytes (0x012C) starts with 2C 01 00 00.
std::string framed(const std::string& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string out{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF), static_cast<char>((n >> 16) & 0xFF),
                    static_cast<char>(n >> 24)};
    return out + body;
}

TEST(NativeMessaging, RelaysOneFillRequest) {
    BridgeLog log;
    auto run = [&](int in, int out) { run_native_messaging(in, out, log.bridge()); };
    // The extra member "x" must not reach the bridge. In the reply the bridge's "result" is called
    // "login", and the members keep the order ok, login, error.
    EXPECT_EQ(run_over(framed(R"({"origin":"https://a.de","x":1})"), run),
              framed(R"({"ok":true,"login":{"password":"geheim","username":"u"},"error":null})"));
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0].first, "browser_fill");
    EXPECT_EQ(log.calls[0].second, json({{"origin", "https://a.de"}}));

    log.answer = R"({"ok":false,"error":"Kein passender Eintrag"})"s;
    // The object is 14 bytes long, so the padding brings the body to exactly kNativeInputLimit,
    // the largest size still relayed.
    const std::string largest = R"({"origin":"o"})" + std::string(kNativeInputLimit - 14, ' ');
    EXPECT_EQ(run_over(framed(largest), run), framed(R"({"ok":false,"login":null,"error":"Kein passender Eintrag"})"));
    EXPECT_EQ(log.calls.size(), 2u);

    // An unreadable bridge answer is still reported to the browser, unlike a fault in the
    // browser's own message.
    log.answer = R"({"ok":1})"s;
    EXPECT_EQ(run_over(framed(R"({"origin":"o"})"), run), framed(R"({"ok":false,"login":null,"error":"Antwort unlesbar"})"));
    // A login the browser could not take gets no reply at all.
    log.answer = R"({"ok":true,"result":{"password":")" + std::string(kNativeOutputLimit, 'x') + "\"}}";
    EXPECT_EQ(run_over(framed(R"({"origin":"o"})"), run), "");
}

TEST(NativeMessaging, FramingFaultsEndSilently) {
    BridgeLog log;
    auto run = [&](int in, int out) { run_native_messaging(in, out, log.bridge()); };
    // Padding with 13 taken off instead of 14 makes the body one byte longer than the limit.
    const std::string too_large = R"({"origin":"o"})" + std::string(kNativeInputLimit - 13, ' ');
    // In order: an empty body, one byte too many, a body cut off after 6 of 14 bytes, half a
    // length prefix, an origin that is not a string, an array instead of an object, and text after
    // the object. The explicit length 2 keeps the NUL in the cut prefix.
    for (const std::string& input : {framed(""), framed(too_large), framed(R"({"origin":"o"})").substr(0, 10),
                                     std::string("\x02\x00", 2), framed(R"({"origin":1})"), framed("[]"),
                                     framed("{\"origin\":\"o\"}\0 x"s)})
        EXPECT_EQ(run_over(input, run), "");
    EXPECT_TRUE(log.calls.empty());
}

TEST(NativeMessaging, OnlyTheCompanionExtensionSelectsIt) {
    const std::string companion(kExtensionOrigin);
    // 19 characters of scheme, 32 of id and the closing slash.
    ASSERT_EQ(companion.size(), 52u);
    const std::string firefox(kFirefoxExtensionId);
    const char* system_manifest = "/usr/lib/mozilla/native-messaging-hosts/de.orvens.kelvara.json";
    const char* user_manifest = "/home/anna/.mozilla/native-messaging-hosts/de.orvens.kelvara.json";
    struct Case {
        // Raw pointers into the strings above, so companion and firefox must live as long as the
        // cases.
        std::vector<const char*> args;
        RunMode mode;
    };
    // The first argument picks the form. A companion origin counts only in that place, and what
    // follows it is ignored; any other extension origin is refused instead of falling back to Mcp.
    // A manifest path needs the exact id as the second argument and nothing after it: with the id
    // the result is NativeMessaging, with one more "x" it is Refuse.
    const Case cases[] = {
        {{"kelvara-mcp"}, RunMode::Mcp},
        {{"kelvara-mcp", "--stdio"}, RunMode::Mcp},
        {{"kelvara-mcp", companion.c_str(), "--parent-window=0"}, RunMode::NativeMessaging},
        {{"kelvara-mcp", "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"}, RunMode::Refuse},
        // The id this program once accepted: no key we hold gives it.
        {{"kelvara-mcp", "chrome-extension://hgkdpoefmnaljbciophgkdnemlfaicjb/"}, RunMode::Refuse},
        {{"kelvara-mcp", "chrome-extension://"}, RunMode::Refuse},
        {{"kelvara-mcp", "x", companion.c_str()}, RunMode::Mcp},
        // Firefox: the manifest's path, then the extension's id, compared exactly.
        {{"kelvara-mcp", system_manifest, firefox.c_str()}, RunMode::NativeMessaging},
        {{"kelvara-mcp", user_manifest, firefox.c_str()}, RunMode::NativeMessaging},
        {{"kelvara-mcp", user_manifest, "other@example.org"}, RunMode::Refuse},
        {{"kelvara-mcp", user_manifest, "KELVARA-AUTOFILL@orvens.de"}, RunMode::Refuse},
        {{"kelvara-mcp", user_manifest, "kelvara-autofill@orvens.de.example"}, RunMode::Refuse},
        {{"kelvara-mcp", user_manifest, ""}, RunMode::Refuse},
        {{"kelvara-mcp", user_manifest, companion.c_str()}, RunMode::Refuse},
        {{"kelvara-mcp", user_manifest}, RunMode::Refuse},
        {{"kelvara-mcp", user_manifest, firefox.c_str(), "x"}, RunMode::Refuse},
        {{"kelvara-mcp", companion.c_str(), "other@example.org"}, RunMode::NativeMessaging},
        {{"kelvara-mcp", "chrome-extension://abcdefghijklmnopabcdefghijklmnop/", firefox.c_str()}, RunMode::Refuse},
        // The id alone is no browser's form.
        {{"kelvara-mcp", firefox.c_str()}, RunMode::Mcp},
    };
    // Unlike the argv of main, these arrays have no null pointer at the end, so choose_mode has to
    // go by the count.
    for (const auto& c : cases)
        EXPECT_EQ(choose_mode(static_cast<int>(c.args.size()), c.args.data()), c.mode) << c.args.back();
}

// What a tool call reports for a session file it cannot use. The token must not show up in
// any text, however the file is broken.
TEST(SessionFile, FaultsAreNamedWithoutQuotingTheFile) {
    const std::string token = "0123456789abcdef0123456789abcdef";
    test::TempDir dir;
    const auto path = dir / "mcp-session.json";
    // Overwrites the same file for each case and returns the error text. A call that succeeds
    // yields a marker that matches no expected error.
    auto error_for = [&](const std::string& content) {
        test::write_file(path, content);
        auto line = bridge_call(path, "list_entries", json::object());
        return line ? std::string("<Antwort>") : line.error();
    };
    struct Case {
        std::string content;
        std::string error;
    };
    // Byte positions count from 0. The text up to the token is 19 bytes and the token 32, so the
    // cut file fails at its end, 51. With the closing quote and brace the object ends at 53, where
    // the NUL stands; after a space the second token starts at 54. In the last case 17 is the
    // position of the digit 9, since a number cannot go on after a leading 0.
    const Case cases[] = {
        {"{\"port\":1,\"token\":\"" + token, "Session-Datei unlesbar: JSON: ungültiger Inhalt in Zeile 1 an Byte 51"},
        {"{\"port\":1,\"token\":\"" + token + "\"} " + token, "Session-Datei unlesbar: JSON: ungültiger Inhalt in Zeile 1 an Byte 54"},
        {"{\"port\":1,\"token\":\"" + token + "\"}" + '\0' + token, "Session-Datei unlesbar: JSON: ungültiger Inhalt in Zeile 1 an Byte 53"},
        {"{\"port\":\"" + token + "\",\"token\":\"" + token + "\"}", "Session-Datei unlesbar: \"port\" fehlt oder ist keine Portnummer"},
        {"{\"port\":" + token + "}", "Session-Datei unlesbar: JSON: ungültiger Inhalt in Zeile 1 an Byte 17"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_for(c.content), c.error) << c.content;
}

// Both paths exist and can be opened, so only a check of the file type gives this error. Reading
// the FIFO would wait for data that never comes, and the test would hang instead of failing.
TEST(SessionFile, SomethingElseThanARegularFile) {
    test::TempDir dir;
    const auto fifo = dir / "fifo.json";
    // On Linux, O_RDWR opens a FIFO at once even with no reader; a write-only open with O_NONBLOCK
    // would fail.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A writer that holds the FIFO open and says nothing.
    const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    std::filesystem::create_directory(dir / "folder.json");
    for (const auto& path : {fifo, dir / "folder.json"}) {
        auto line = bridge_call(path, "list_entries", json::object());
        ASSERT_FALSE(line);
        EXPECT_EQ(line.error(), kSessionNotRegularText) << path;
    }
    ::close(writer);
}

}  // namespace
}  // namespace kelvara::mcp
