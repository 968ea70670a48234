#pragma once
// Secret values out of a bridge result and into output, without a std::string copy.
#include <cstddef>
#include <string_view>
#include <vector>

#include "secrets/secret_memory.hpp"
#include "util/result.hpp"

namespace kelvara::cli {

// The strings of a compact result {"values": [text, …]}; fails unless it holds exactly that
// with `count` strings.
Result<std::vector<WipedBuffer>> read_secret_values(std::string_view result, std::size_t count);

// `text` as a quoted JSON string appended to `out`.
void append_json_string(WipedBuffer& out, std::string_view text);

}  // namespace kelvara::cli
