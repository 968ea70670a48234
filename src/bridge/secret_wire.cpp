/*
 * Turns bridge requests and responses into one line of JSON each and back, and moves those lines
 * over a socket. On the way out, write_wire_line serializes into a WipedBuffer, and send_line sets
 * a send timeout, adds the line feed and sends. On the way in, read_wire_line collects bytes up to
 * the line feed under a size limit and a deadline, and a parse function then builds the struct
 * from that line. Tokens and results can be secret, so the text is built in wiped buffers and
 * wipe_json overwrites strings left in json trees. Calls share no state.
 */
#include "bridge/secret_wire.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/os_error.hpp"

namespace kelvara {
namespace {

// Lets the JSON serializer write straight into a WipedBuffer, so the finished text is never
// collected in an ordinary std::string. It holds a reference, so the buffer must outlive the
// serializer.
template <class Json>
class WipedBufferOutput : public nlohmann::detail::output_adapter_protocol<char> {
public:
    explicit WipedBufferOutput(WipedBuffer& out) : out_(out) {}
    void write_character(char c) override { out_.push_back(c); }
    void write_characters(const char* s, std::size_t length) override { out_.append(s, length); }

private:
    WipedBuffer& out_;
};

template <class Json>
void dump_into(WipedBuffer& out, const Json& value, int indent) {
    // With the replace handler, invalid UTF-8 in a string becomes the replacement character; the
    // strict handler would throw in the middle of the output.
    nlohmann::detail::serializer<Json> serializer(std::make_shared<WipedBufferOutput<Json>>(out), ' ',
                                                  nlohmann::detail::error_handler_t::replace);
    // A negative indent means compact output on one line, which the wire format relies on; zero or
    // more turns on pretty printing with that many spaces per level.
    serializer.dump(value, indent >= 0, false, indent >= 0 ? static_cast<unsigned>(indent) : 0u);
}

Status send_all(int socket, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        // send may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL makes a peer that
        // has gone away show up as an EPIPE error here instead of a SIGPIPE that would end the
        // process.
        const ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return fail(platform::os_error_text(errno));
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return {};
}

Status send_line(int socket, WipedBuffer line) {
    // Splits milliseconds into whole seconds and microseconds: 2500 would become 2 s and 500000
    // µs. The limit applies to each send call, not to the line as a whole.
    timeval timeout{kWireSendTimeoutMs / 1000, (kWireSendTimeoutMs % 1000) * 1000};
    if (::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0)
        return fail(platform::os_error_text(errno));
    // The line feed marks the end of the message. It cannot occur earlier, because compact output
    // has no line breaks and the serializer escapes those inside strings.
    line.push_back('\n');
    return send_all(socket, line.data(), line.size());
}

// Goes through a json value so that the serializer does the quoting and escaping, then wipes that
// value's copy of the text.
void append_json_string(WipedBuffer& out, std::string_view text) {
    json value = std::string(text);
    dump_into(out, value, -1);
    wipe_json(value);
}

}  // namespace

void dump_json_into(WipedBuffer& out, const json& value, int indent) { dump_into(out, value, indent); }
void dump_json_into(WipedBuffer& out, const ordered_json& value, int indent) { dump_into(out, value, indent); }

// Overwrites string values in place and descends into arrays and objects. Object keys, numbers and
// booleans keep their contents, so a secret must not be used as a key. The tree keeps its shape
// and can still be destroyed or walked afterwards.
void wipe_json(json& value) {
    if (value.is_string()) {
        auto& text = value.get_ref<std::string&>();
        wipe(text.data(), text.size());
    } else if (value.is_structured()) {
        for (auto& child : value) wipe_json(child);
    }
}

Result<WipedBuffer> read_wire_line(int socket, std::size_t limit, std::chrono::milliseconds duration) {
    using Clock = std::chrono::steady_clock;
    // One deadline covers the whole line, so a peer that sends a byte now and then cannot extend
    // the wait.
    const auto deadline = Clock::now() + duration;
    WipedBuffer message;
    std::array<std::uint8_t, 4096> chunk{};
    // Runs on each way out of the function, so the stack copy of received bytes is wiped on errors
    // as well as on success.
    struct ChunkWiper {
        std::array<std::uint8_t, 4096>& chunk;
        ~ChunkWiper() { wipe(chunk.data(), chunk.size()); }
    } chunk_wiper{chunk};

    for (;;) {
        // Reached with a full message only if no line feed was found in it. With a limit of 10, a
        // line of 10 bytes including its line feed is accepted, while 10 bytes without one fail
        // here.
        if (message.size() >= limit) return fail(std::string(kWireFramingText));
        const auto now = Clock::now();
        if (now >= deadline) return fail(std::string(kWireTimeoutText));
        // Rounded up so a remainder below one millisecond still waits instead of spinning.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        pollfd waiter{socket, POLLIN, 0};
        const int ready = ::poll(&waiter, 1, static_cast<int>(std::max<long long>(left, 1)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return fail(platform::os_error_text(errno));
        }
        if (ready == 0) continue;  // the deadline check above ends the wait

        // Capping the read keeps the message within the limit: with a limit of 5000 and 4096 bytes
        // held, at most 904 more are taken.
        const std::size_t want = std::min(chunk.size(), limit - message.size());
        // poll can report a socket as readable although recv then finds nothing. Not blocking here
        // brings control back to the deadline check in that case.
        const ssize_t got = ::recv(socket, chunk.data(), want, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            if (errno == ESHUTDOWN) return fail(std::string(kWireFramingText));
            return fail(platform::os_error_text(errno));
        }
        // The peer closed before sending a line feed; a partial line is never handed on.
        if (got == 0) return fail(std::string(kWireFramingText));
        const auto size = static_cast<std::size_t>(got);
        // The returned message includes the line feed. Bytes behind it in the same chunk are
        // dropped, which fits one line per direction and connection.
        if (const void* feed = std::memchr(chunk.data(), '\n', size)) {
            const auto end = static_cast<std::size_t>(static_cast<const std::uint8_t*>(feed) - chunk.data()) + 1;
            message.append(chunk.data(), end);
            return message;
        }
        message.append(chunk.data(), size);
    }
}

// Writes the object by hand so that the token goes from its buffer to the output without joining a
// larger json tree. The result has the form {"token":"t","method":"m","params":{}}.
WipedBuffer serialize_wire_request(const WireRequest& request) {
    WipedBuffer out;
    out.append(R"({"token":)");
    append_json_string(out, request.token.view());
    out.append(R"(,"method":)");
    append_json_string(out, request.method);
    out.append(R"(,"params":)");
    dump_into(out, request.params, -1);
    out.push_back('}');
    return out;
}

// A failed response carries no result, even if one is set. Without an error text it is just
// {"ok":false}, for which response_value later supplies a general message.
WipedBuffer serialize_response(const Response& response) {
    WipedBuffer out;
    if (response.ok) {
        out.append(R"({"ok":true,"result":)");
        dump_into(out, response.result, -1);
    } else {
        out.append(R"({"ok":false)");
        if (response.error) {
            out.append(R"(,"error":)");
            append_json_string(out, *response.error);
        }
    }
    out.push_back('}');
    return out;
}

Status write_wire_line(int socket, const WireRequest& request) { return send_line(socket, serialize_wire_request(request)); }
Status write_wire_line(int socket, const Response& response) { return send_line(socket, serialize_response(response)); }

Result<WireRequest> parse_wire_request(std::string_view line) {
    auto parsed = parse_json(line);
    if (!parsed) return fail(parsed.error());
    json& root = *parsed;
    // Wipes the parsed tree on each return below, including the rejections. The request therefore
    // needs its own copies of token and method.
    struct Wiper {
        json& value;
        ~Wiper() { wipe_json(value); }
    } wiper{root};
    if (!root.is_object()) return fail("Anfrage ist kein JSON-Objekt");
    const auto token = root.find("token");
    const auto method = root.find("method");
    if (token == root.end() || !token->is_string()) return fail("Anfrage ohne gültiges \"token\"");
    if (method == root.end() || !method->is_string()) return fail("Anfrage ohne gültige \"method\"");
    WireRequest request;
    request.token = WipedBuffer::copy_of(token->get_ref<const std::string&>());
    request.method = method->get<std::string>();
    // Moving leaves null behind in the tree, so the wiper does not touch the parameters now owned
    // by the request. If "params" is missing, the request keeps its default.
    if (const auto params = root.find("params"); params != root.end()) request.params = std::move(*params);
    return request;
}

Result<Response> parse_response(std::string_view line) {
    auto parsed = parse_json(line);
    if (!parsed) return fail(parsed.error());
    json& root = *parsed;
    if (!root.is_object()) return fail("Antwort ist kein JSON-Objekt");
    const auto ok = root.find("ok");
    if (ok == root.end() || !ok->is_boolean()) return fail("Antwort ohne gültiges \"ok\"");
    Response response;
    response.ok = ok->get<bool>();
    // The result leaves the tree here, so wiping the root below does not destroy it.
    if (const auto result = root.find("result"); result != root.end()) response.result = std::move(*result);
    if (const auto error = root.find("error"); error != root.end()) {
        if (!error->is_string()) {
            // At this point the result may already have moved out of the tree, so both places have
            // to be wiped.
            wipe_json(root);
            wipe_json(response.result);
            return fail("Antwort mit ungültigem \"error\"");
        }
        response.error = error->get<std::string>();
    }
    wipe_json(root);
    return response;
}

Result<json> response_value(Response response) {
    if (response.ok) return std::move(response.result);
    // The caller gets only the error text, so a result that came with a failure is wiped before it
    // is dropped.
    wipe_json(response.result);
    return fail(response.error.value_or("Unbekannter Fehler"));
}

}  // namespace kelvara
