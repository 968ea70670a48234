/*
 * Parses JSON text into nlohmann values under a depth limit and, on request, with repeated keys
 * refused. The three public parsers share one template, which first rejects NUL bytes and then
 * feeds the text to a SAX handler that builds the value as events arrive. The handler stops the
 * parse by returning false after storing its own error text, which the template hands back. Fault
 * positions are turned into line and byte numbers by the helpers at the end.
 */
#include "util/json.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace kelvara {
namespace {

// Wraps nlohmann's DOM builder and stops the parse at the depth limit (or at a repeated key).
template <class Json>
class LimitedSax : public nlohmann::detail::json_sax_dom_parser<Json> {
    using Base = nlohmann::detail::json_sax_dom_parser<Json>;

public:
    // The false passed to the base turns its exceptions off, so failures come back as return
    // values. The text is held only as a view and must outlive the parse.
    LimitedSax(Json& target, std::string_view text, bool strict) : Base(target, false), text_(text), strict_(strict) {}

    bool start_object(std::size_t n) {
        if (!enter()) return false;
        // One key set per open object; arrays push none, because a key event can only belong to
        // the innermost open object.
        keys_.emplace_back();
        return Base::start_object(n);
    }
    bool end_object() {
        --depth_;
        keys_.pop_back();
        return Base::end_object();
    }
    bool start_array(std::size_t n) { return enter() && Base::start_array(n); }
    bool end_array() {
        --depth_;
        return Base::end_array();
    }
    bool key(typename Json::string_t& k) {
        if (strict_ && !keys_.back().insert(k).second) {
            error_ = "JSON: ein Schlüssel kommt mehrfach vor";
            return false;
        }
        return Base::key(k);
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
        error_ = json_reader_fault_text(text_, position);
        return false;
    }

    const std::string& error() const { return error_; }

private:
    bool enter() {
        // Objects and arrays share the count: 128 open levels pass and the 129th is refused before
        // the builder sees it.
        if (++depth_ > kMaxJsonDepth) {
            error_ = kJsonTooDeepText;
            return false;
        }
        return true;
    }
    std::string_view text_;
    bool strict_;
    int depth_ = 0;
    std::vector<std::set<std::string>> keys_;
    std::string error_;
};

template <class Json>
Result<Json> parse_limited(std::string_view text, bool strict) {
    if (auto nul = json_nul_fault(text)) return fail(std::move(*nul));
    Json root;
    LimitedSax<Json> sax(root, text, strict);
    // The final true makes the reader refuse anything but white space after the value; it is
    // unrelated to `strict`, which concerns repeated keys.
    const bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
    if (!ok) return fail(sax.error().empty() ? json_fault_text(text, text.size()) : sax.error());
    return root;
}

}  // namespace

Result<json> parse_json(std::string_view text) { return parse_limited<json>(text, false); }
Result<ordered_json> parse_ordered_json(std::string_view text) { return parse_limited<ordered_json>(text, false); }
Result<json> parse_json_strict(std::string_view text) { return parse_limited<json>(text, true); }

std::string json_fault_text(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n');
    return "JSON: ungültiger Inhalt in Zeile " + std::to_string(line) + " an Byte " + std::to_string(offset);
}

std::string json_reader_fault_text(std::string_view text, std::size_t position) {
    // Converts a count of bytes read into an offset, so 4 becomes 3; a count of 0 stays 0 instead
    // of wrapping around.
    return json_fault_text(text, position > 0 ? position - 1 : 0);
}

std::optional<std::string> json_nul_fault(std::string_view text) {
    const auto nul = text.find('\0');
    if (nul == std::string_view::npos) return std::nullopt;
    return json_fault_text(text, nul);
}

}  // namespace kelvara
