#pragma once
// JSON helpers: `ordered_json` for records with a declared key order, `json` (sorted keys) for
// generic objects. Every parse from outside input is depth-limited; the strict parse also
// refuses repeated keys.
#include <nlohmann/json.hpp>
#include <string_view>

#include "util/result.hpp"

namespace kelvara {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

inline constexpr int kMaxJsonDepth = 128;

Result<json> parse_json(std::string_view text);
Result<ordered_json> parse_ordered_json(std::string_view text);
// As parse_json, and an object that repeats a key is refused.
Result<json> parse_json_strict(std::string_view text);

}  // namespace kelvara
