#pragma once
// JSON helpers: `ordered_json` for records with a declared key order, `json` (sorted keys) for
// generic objects. Every parse from outside input reads the whole buffer (only white space may
// follow the value), is depth-limited, and names a fault by its place only: the input may hold
// secrets, so no error text quotes it.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace kelvara {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

inline constexpr int kMaxJsonDepth = 128;
inline constexpr std::string_view kJsonTooDeepText = "JSON: mehr als 128 Ebenen verschachtelt";

Result<json> parse_json(std::string_view text);
Result<ordered_json> parse_ordered_json(std::string_view text);
// As parse_json, and an object that repeats a key is refused.
Result<json> parse_json_strict(std::string_view text);

// "JSON: ungültiger Inhalt in Zeile L an Byte N" for a fault at byte offset N of `text`.
std::string json_fault_text(std::string_view text, std::size_t offset);
// The fault text for nlohmann's reader error `position` (bytes read, the faulty one included).
std::string json_reader_fault_text(std::string_view text, std::size_t position);
// nlohmann's reader takes a NUL byte for the end of its input and would accept what follows;
// NUL is valid nowhere in JSON text, so every reader refuses it up front with this fault.
std::optional<std::string> json_nul_fault(std::string_view text);

}  // namespace kelvara
