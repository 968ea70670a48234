#include "util/json.hpp"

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
    LimitedSax(Json& target, bool strict) : Base(target, false), strict_(strict) {}

    bool start_object(std::size_t n) {
        if (!enter()) return false;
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
            error_ = "JSON: Schlüssel \"" + k + "\" kommt mehrfach vor";
            return false;
        }
        return Base::key(k);
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error_ = std::string("JSON: ") + ex.what();
        return false;
    }

    const std::string& error() const { return error_; }

private:
    bool enter() {
        if (++depth_ > kMaxJsonDepth) {
            error_ = "JSON: mehr als 128 Ebenen verschachtelt";
            return false;
        }
        return true;
    }
    bool strict_;
    int depth_ = 0;
    std::vector<std::set<std::string>> keys_;
    std::string error_;
};

template <class Json>
Result<Json> parse_limited(std::string_view text, bool strict) {
    Json root;
    LimitedSax<Json> sax(root, strict);
    const bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
    if (!ok) return fail(sax.error().empty() ? std::string("JSON: ungültiges Dokument") : sax.error());
    return root;
}

}  // namespace

Result<json> parse_json(std::string_view text) { return parse_limited<json>(text, false); }
Result<ordered_json> parse_ordered_json(std::string_view text) { return parse_limited<ordered_json>(text, false); }
Result<json> parse_json_strict(std::string_view text) { return parse_limited<json>(text, true); }

}  // namespace kelvara
