/*
 * Moves secret values between JSON and wiped buffers without building a JSON tree. Reading uses
 * the parser's event interface: the handler accepts a single fixed shape, copies each string out
 * as it arrives and wipes the parser's copy. Writing escapes text straight into the target buffer.
 */
#include "cli/secret_values.hpp"

#include "bridge_client/bridge_client.hpp"
#include "util/json.hpp"

namespace kelvara::cli {
namespace {

// Accepts only {"values": [string, …]}; every decoded string is copied into a wiped buffer
// and wiped where the parser held it.
class ValuesEvents {
public:
    std::vector<WipedBuffer> values;

    bool null() { return false; }
    bool boolean(bool) { return false; }
    bool number_integer(json::number_integer_t) { return false; }
    bool number_unsigned(json::number_unsigned_t) { return false; }
    bool number_float(json::number_float_t, const json::string_t&) { return false; }
    bool binary(json::binary_t&) { return false; }
    // Wipes the text whether or not it was wanted, because a string in the wrong place may be a
    // secret too. Returning false, here and in the other events, stops the parser.
    bool string(json::string_t& text) {
        const bool wanted = depth_ == 2 && in_values_;
        if (wanted) values.push_back(WipedBuffer::copy_of(text));
        wipe(text.data(), text.size());
        return wanted;
    }
    // Only the outermost object passes; one in place of the array arrives at depth 2, and one
    // inside it at depth 3.
    bool start_object(std::size_t) { return ++depth_ == 1; }
    bool end_object() {
        --depth_;
        return true;
    }
    bool key(json::string_t& name) {
        // Refuses other keys and a second "values", so two lists cannot be joined into one.
        if (depth_ != 1 || name != "values" || seen_values_) return false;
        seen_values_ = true;
        return true;
    }
    bool start_array(std::size_t) {
        // For {"values": ["a"]} the object raises the depth to 1 and the array to 2, where strings
        // are taken. A nested array would reach 3 and is refused, as is a bare array at depth 1.
        if (++depth_ != 2 || !seen_values_) return false;
        in_values_ = true;
        return true;
    }
    bool end_array() {
        --depth_;
        in_values_ = false;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    // Tells {} from {"values": []}: both parse without error, but the first never named the key.
    bool complete() const { return seen_values_; }

private:
    int depth_ = 0;
    bool seen_values_ = false;
    bool in_values_ = false;
};

}  // namespace

Result<std::vector<WipedBuffer>> read_secret_values(std::string_view result, std::size_t count) {
    ValuesEvents events;
    // The last argument makes the parser reject anything that follows the closing brace.
    const bool read = json::sax_parse(result.begin(), result.end(), &events, nlohmann::detail::input_format_t::json, true);
    if (!read || !events.complete() || events.values.size() != count)
        return fail(std::string(client::kResponseUnreadableText));
    return std::move(events.values);
}

void append_json_string(WipedBuffer& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (byte < 0x20) {
            // Control characters become six-character escapes made of two hex digits: a line
            // break, 0x0A, gives the digits 0 and a, so u000a after the backslash. Bytes from 0x20
            // up, UTF-8 included, pass unchanged apart from quotes and backslashes.
            const char escaped[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
            out.append(escaped, sizeof escaped);
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
}

}  // namespace kelvara::cli
