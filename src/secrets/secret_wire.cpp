/*
 * Builds request and response records as single JSON lines, moves them over a socket and reads
 * them back, with whole messages held in wiped buffers. Outgoing data runs from a serializer
 * through send_line, which adds the line feed, to send_all. Incoming data runs through
 * read_wire_line and then to parse_wire_request, which builds a json tree, or read_response, which
 * does not. read_response sends the same text through the same event handler twice, first into a
 * sink that only counts and then into one that appends, so both passes must make the same
 * decisions for the counted size to hold.
 */
#include "secrets/secret_wire.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/os_error.hpp"

namespace kelvara {
namespace {

// Lets nlohmann's serializer write straight into a WipedBuffer, so the output never gathers in an
// ordinary string first. It keeps only a reference: the buffer must outlive the serializer.
template <class Json>
class WipedBufferOutput : public nlohmann::detail::output_adapter_protocol<char> {
public:
    explicit WipedBufferOutput(WipedBuffer& out) : out_(out) {}
    void write_character(char c) override { out_.push_back(c); }
    void write_characters(const char* s, std::size_t length) override { out_.append(s, length); }

private:
    WipedBuffer& out_;
};

// A negative `indent` selects compact output and must not reach the cast, where -1 would become a
// step of 4294967295. The `false` turns off ASCII-only output, so non-ASCII text stays UTF-8.
template <class Json>
void dump_into(WipedBuffer& out, const Json& value, int indent) {
    nlohmann::detail::serializer<Json> serializer(std::make_shared<WipedBufferOutput<Json>>(out), ' ',
                                                  nlohmann::detail::error_handler_t::replace);
    serializer.dump(value, indent >= 0, false, indent >= 0 ? static_cast<unsigned>(indent) : 0u);
}

// A send may take only part of the data: when 4 of 10 bytes go out, the next turn starts at byte 4
// with 6 left. The socket's send timeout applies to each call, not to the whole line.
Status send_all(int socket, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        // With MSG_NOSIGNAL a peer that has closed the connection shows up as an error return here
        // instead of a SIGPIPE that would end the process.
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

// Takes the line by value, so its buffer is wiped when this returns, whether or not the sending
// worked.
Status send_line(int socket, WipedBuffer line) {
    // The milliseconds are split into seconds and microseconds: 3000 gives 3 and 0, and 3500 would
    // give 3 and 500000.
    timeval timeout{kWireSendTimeoutMs / 1000, (kWireSendTimeoutMs % 1000) * 1000};
    if (::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0)
        return fail(platform::os_error_text(errno));
    // This is the only raw line feed in the message, because compact JSON has no line breaks and
    // escapes those inside strings. The reader relies on that to find the end.
    line.push_back('\n');
    return send_all(socket, line.data(), line.size());
}

// Quotes and escapes `text` by way of a json value. That value keeps its copy in an ordinary
// string, so it is wiped by hand once it has been dumped.
void append_json_string(WipedBuffer& out, std::string_view text) {
    json value = std::string(text);
    dump_into(out, value, -1);
    wipe_json(value);
}


// Where a response's result text goes: counted only (no buffer) or appended to a buffer,
// either as JSON text or escaped for the inside of a JSON string.
class ResultSink {
public:
    // `base_` remembers what the buffer already held. Sizes in this class count from there, so
    // rewinding to 0 leaves the caller's earlier content alone.
    ResultSink(WipedBuffer* out, bool escaped) : out_(out), base_(out ? out->size() : 0), escaped_(escaped) {}

    std::size_t size() const { return size_; }

    // Passes runs of plain characters on whole and escapes only what lies between them. In escaped
    // mode a"b goes out as a, then \", then b, which counts 4 bytes.
    void put(std::string_view text) {
        if (!escaped_) return raw(text);
        std::size_t run = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c != '"' && c != '\\' && c >= 0x20) continue;
            raw(text.substr(run, i - run));
            escape(c);
            run = i + 1;
        }
        raw(text.substr(run));
    }

    void blanks(std::size_t count) {
        // Blanks need no escaping in either mode, so they bypass put().
        if (out_) {
            for (std::size_t i = 0; i < count; ++i) out_->push_back(' ');
        }
        size_ += count;
    }

    // `value` as a quoted JSON string (it is valid UTF-8: the reader checked it).
    void json_string(std::string_view value) {
        // Everything here goes through put(), so in escaped mode the string's own JSON syntax is
        // escaped once more. The value a"b becomes "a\"b" with 6 bytes in plain mode and
        // \"a\\\"b\" with 10 in escaped mode.
        put("\"");
        std::size_t run = 0;
        for (std::size_t i = 0; i < value.size(); ++i) {
            const auto c = static_cast<unsigned char>(value[i]);
            if (c != '"' && c != '\\' && c >= 0x20) continue;
            put(value.substr(run, i - run));
            char escaped[8];
            put(escape_text(c, escaped));
            run = i + 1;
        }
        put(value.substr(run));
        put("\"");
    }

    // Back to an earlier size; what is cut off is wiped.
    void rewind(std::size_t size) {
        // `size` must not exceed the current size, or resize would add zero bytes instead of
        // cutting.
        if (out_) out_->resize(base_ + size);
        size_ = size;
    }

private:
    // Counts alike with and without a buffer; the size from the counting pass is valid for the
    // writing pass only because of this.
    void raw(std::string_view text) {
        if (out_) out_->append(text);
        size_ += text.size();
    }
    void escape(unsigned char c) {
        char escaped[8];
        // Uses raw() because put() would escape the new backslash again.
        raw(escape_text(c, escaped));
    }
    // The JSON escape of a quote, a backslash or a control character, as nlohmann writes it.
    static std::string_view escape_text(unsigned char c, char (&buffer)[8]) {
        switch (c) {
            case '"': return "\\\"";
            case '\\': return "\\\\";
            case '\b': return "\\b";
            case '\f': return "\\f";
            case '\n': return "\\n";
            case '\r': return "\\r";
            case '\t': return "\\t";
            default: {
                static constexpr char kHex[] = "0123456789abcdef";
                const char text[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                std::memcpy(buffer, text, sizeof text);
                return {buffer, sizeof text};
            }
        }
    }

    WipedBuffer* out_;
    std::size_t base_;
    bool escaped_;
    std::size_t size_ = 0;
};

// The events of one response line: checks its record and writes its `result` to a sink,
// compact or indented. Indentation is counted, not built, so its cost does not depend on depth.
class ResponseEvents {
public:
    ResponseEvents(ResultSink& sink, int indent) : sink_(sink), indent_(indent) {}

    // False for anything that is not a response record.
    bool run(std::string_view line) {
        // The final `true` asks for strict parsing: anything but white space after the record
        // makes the line unreadable, while the closing line feed is accepted.
        const bool read = json::sax_parse(line.begin(), line.end(), this, nlohmann::detail::input_format_t::json, true);
        return read && !invalid_;
    }
    std::optional<bool> ok() const { return ok_; }
    std::optional<std::string> take_error() { return std::move(error_); }

    // nlohmann's event interface.
    bool null() { return value("null"); }
    // `ok` of the record is only remembered; a boolean elsewhere is written or skipped like any
    // other scalar.
    bool boolean(bool v) {
        if (depth_ == 1 && key_ == Key::Ok) {
            ok_ = v;
            return true;
        }
        return value(v ? "true" : "false");
    }
    bool number_integer(json::number_integer_t v) { return number(v); }
    bool number_unsigned(json::number_unsigned_t v) { return number(v); }
    bool number_float(json::number_float_t v, const json::string_t&) {
        if (!rendering()) return scalar_elsewhere();
        before_value();
        // Written from the parsed number, not from the source text, so 1e2 comes out as 100.0.
        sink_.put(json(v).dump());
        return true;
    }
    bool string(json::string_t& v) {
        // The parser hands over its own token string. The wiper clears it on each way out, after
        // the text has been copied or written.
        struct Wiper {
            json::string_t& text;
            ~Wiper() { wipe(text.data(), text.size()); }
        } wiper{v};
        if (depth_ == 1 && key_ == Key::Error) {
            error_ = v;
            return true;
        }
        if (!rendering()) return scalar_elsewhere();
        before_value();
        sink_.json_string(v);
        return true;
    }
    bool binary(json::binary_t&) { return invalid(); }
    bool start_object(std::size_t) { return open(true); }
    bool end_object() { return close('}'); }
    bool start_array(std::size_t) { return open(false); }
    bool end_array() { return close(']'); }
    bool key(json::string_t& k) {
        struct Wiper {
            json::string_t& text;
            ~Wiper() { wipe(text.data(), text.size()); }
        } wiper{k};
        if (depth_ == 1) {
            // The key stays in force until the next key of the record, also while nested values
            // are read, and decides whether they are written, checked or skipped.
            key_ = k == "ok" ? Key::Ok : k == "result" ? Key::Result : k == "error" ? Key::Error : Key::Other;
            // The last of repeated keys counts, as for any object read into a map.
            if (key_ == Key::Result) {
                // With {"result":1,"result":2} the sink holds 1 when the second key arrives; going
                // back to 0 leaves just 2.
                sink_.rewind(0);
                has_result_ = true;
            }
            if (key_ == Key::Ok) ok_.reset();
            if (key_ == Key::Error) error_.reset();
            return true;
        }
        if (!rendering()) return true;
        // The comma and line break of an object member go before its key, so before_value() adds
        // none between key and value.
        separator(frames_.back());
        sink_.json_string(k);
        sink_.put(indent_ >= 0 ? ": " : ":");
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return invalid(); }

    // A record without `result` has a null one.
    void finish_result() {
        if (!has_result_) sink_.put("null");
    }

private:
    enum class Key { Ok, Result, Error, Other };
    // One frame per open container inside `result`. `members` decides whether a comma is due and
    // whether the closing bracket gets its own line.
    struct Frame {
        bool object;
        std::size_t members;
    };

    // Returning false to the parser stops it at once.
    bool invalid() {
        invalid_ = true;
        return false;
    }
    // Inside the value of the record's `result`.
    bool rendering() const { return depth_ >= 1 && key_ == Key::Result && (depth_ == 1 || in_result_); }
    // A scalar outside `result`: `ok` and `error` must have their types, others are skipped.
    bool scalar_elsewhere() { return !(depth_ == 1 && (key_ == Key::Ok || key_ == Key::Error)) || invalid(); }

    bool value(std::string_view literal) {
        if (!rendering()) return scalar_elsewhere();
        before_value();
        sink_.put(literal);
        return true;
    }
    template <class Number>
    bool number(Number v) {
        if (!rendering()) return scalar_elsewhere();
        before_value();
        // The longest 64-bit integers, signed or unsigned, take 20 characters, so the conversion
        // always fits.
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
        sink_.put({digits, static_cast<std::size_t>(end - digits)});
        return true;
    }

    // Only array elements need a separator here. Object members got theirs with the key, and the
    // outermost result value has no open frame.
    void before_value() {
        if (!frames_.empty() && !frames_.back().object) separator(frames_.back());
    }
    // With an indent of 2, [1,2] is written as the bracket, a break with 2 blanks and 1, a comma,
    // a break with 2 blanks and 2, then a break and the closing bracket: 12 bytes, or 15 in
    // escaped mode, where each break takes two.
    void separator(Frame& frame) {
        if (frame.members++ > 0) sink_.put(",");
        line_break(frames_.size());
    }
    void line_break(std::size_t level) {
        if (indent_ < 0) return;
        sink_.put("\n");
        sink_.blanks(static_cast<std::size_t>(indent_) * level);
    }

    bool open(bool object) {
        // Containers in skipped members count as well, so the depth limit holds for the whole
        // record. Exactly kMaxJsonDepth open levels are still accepted.
        if (++depth_ > kMaxJsonDepth) return invalid();
        if (depth_ == 1) return object || invalid();  // the record is an object
        if (depth_ == 2 && !(key_ == Key::Result)) {
            // `ok` and `error` must be scalars; anything else is skipped.
            return (key_ != Key::Ok && key_ != Key::Error) || invalid();
        }
        if (depth_ == 2) in_result_ = true;
        if (!in_result_) return true;
        // Must come before the push: the separator belongs to the parent's frame, not to the
        // container being opened.
        before_value();
        sink_.put(object ? "{" : "[");
        frames_.push_back({object, 0});
        return true;
    }
    bool close(char bracket) {
        --depth_;
        if (depth_ == 0) {
            finish_result();
            return true;
        }
        if (!in_result_) return true;
        const Frame frame = frames_.back();
        // Popped before the line break, so the bracket lines up with the parent's level. A
        // container without members closes on the same line, as in [].
        frames_.pop_back();
        if (frame.members > 0) line_break(frames_.size());
        sink_.put(std::string_view(&bracket, 1));
        // Closing the outermost container ends the result; later members of the record are then
        // judged by their own key.
        if (frames_.empty()) in_result_ = false;
        return true;
    }

    ResultSink& sink_;
    int indent_;
    // Open containers including the record itself: 1 means directly inside the record, 2 inside a
    // container that is one of its members.
    int depth_ = 0;
    Key key_ = Key::Other;
    bool in_result_ = false;
    bool has_result_ = false;
    bool invalid_ = false;
    std::optional<bool> ok_;
    std::optional<std::string> error_;
    std::vector<Frame> frames_;
};

}  // namespace

void dump_json_into(WipedBuffer& out, const json& value, int indent) { dump_into(out, value, indent); }
void dump_json_into(WipedBuffer& out, const ordered_json& value, int indent) { dump_into(out, value, indent); }

void wipe_json(json& value) {
    if (value.is_string()) {
        // A reference to the stored string; get<std::string>() would wipe a mere copy. Lengths and
        // structure stay as they were.
        auto& text = value.get_ref<std::string&>();
        wipe(text.data(), text.size());
    } else if (value.is_structured()) {
        for (auto& child : value) wipe_json(child);
    }
}

Result<WipedBuffer> read_wire_line(int socket, std::size_t limit, std::chrono::milliseconds duration) {
    using Clock = std::chrono::steady_clock;
    // Fixed once before the loop, so bytes that trickle in do not extend the wait, and changes to
    // the wall clock do not matter.
    const auto deadline = Clock::now() + duration;
    WipedBuffer message;
    std::array<std::uint8_t, 4096> chunk{};
    struct ChunkWiper {
        std::array<std::uint8_t, 4096>& chunk;
        ~ChunkWiper() { wipe(chunk.data(), chunk.size()); }
    } chunk_wiper{chunk};

    for (;;) {
        // Reached only while no line feed has been found. A message whose line feed is exactly
        // byte `limit` is therefore still accepted.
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

        // Keeps the total within the limit: with 16000 of 16384 bytes stored, at most 384 are
        // asked for. It is never 0, because the check at the top of the loop has already returned
        // then, and a receive of 0 bytes would look like a closed connection.
        const std::size_t want = std::min(chunk.size(), limit - message.size());
        // poll may report data that is gone by the time it is read. Without MSG_DONTWAIT the call
        // could then block past the deadline; with it the loop goes back to poll.
        const ssize_t got = ::recv(socket, chunk.data(), want, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            if (errno == ESHUTDOWN) return fail(std::string(kWireFramingText));
            return fail(platform::os_error_text(errno));
        }
        // The peer closed its side before sending a line feed, so the message is incomplete.
        if (got == 0) return fail(std::string(kWireFramingText));
        const auto size = static_cast<std::size_t>(got);
        if (const void* feed = std::memchr(chunk.data(), '\n', size)) {
            // The count includes the line feed: for "ab\ncd" it is at index 2 and 3 bytes are
            // kept.
            const auto end = static_cast<std::size_t>(static_cast<const std::uint8_t*>(feed) - chunk.data()) + 1;
            message.append(chunk.data(), end);
            return message;
        }
        message.append(chunk.data(), size);
    }
}

// Writing the outer object from literals fixes the key order and avoids a tree holding the whole
// request. Unset params are sent as null.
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

// A failure without a text becomes {"ok":false}, for which read_response supplies its own wording.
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
    // Declared after `parsed`, so it runs before the tree is freed, on the error returns too.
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
    // Moving leaves null in the tree, so the wiper does not reach the strings that now belong to
    // the request.
    if (const auto params = root.find("params"); params != root.end()) request.params = std::move(*params);
    return request;
}

// An empty `{}` return means Unreadable, the default kind.
ResponseReading read_response(std::string_view line, const ResultFormat& format, WipedBuffer& out) {
    using Kind = ResponseReading::Kind;
    if (json_nul_fault(line)) return {};
    ResultSink counter(nullptr, format.string_content);
    ResponseEvents counting(counter, format.indent);
    if (!counting.run(line) || !counting.ok()) return {};
    // Whatever `result` came with a failure was merely counted and is dropped here; `out` is
    // untouched.
    if (!*counting.ok()) {
        ResponseReading reading{Kind::Error, counting.take_error().value_or("Unbekannter Fehler")};
        return reading;
    }
    // Compares the formatted size, so the format matters: under a limit of 10, [1,2] fits in
    // compact form with 5 bytes but is too large with an indent of 2, where it takes 12.
    if (counter.size() > format.limit) return {Kind::TooLarge, {}};

    const std::size_t base = out.size();
    // Since the exact size is known, one reservation covers the writing pass and the buffer need
    // not grow during it.
    out.reserve(base + counter.size());
    ResultSink writer(&out, format.string_content);
    ResponseEvents writing(writer, format.indent);
    // The same text gives the same events; the check only guards against a broken promise.
    if (!writing.run(line) || writer.size() != counter.size()) {
        // Removes just what this call appended and keeps the caller's earlier content.
        out.resize(base);
        return {};
    }
    return {Kind::Result, {}};
}

}  // namespace kelvara
