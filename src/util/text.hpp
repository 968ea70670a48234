#pragma once
// Small text helpers: hex, UTF-8 checks, Unicode scalar counting, trimming, ASCII case.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara {

std::string hex_encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

bool is_valid_utf8(std::string_view text);
// Number of Unicode scalar values of valid UTF-8 text.
std::size_t utf8_length(std::string_view text);
// Byte offset of the character with the given index; an index past the end gives the size.
std::size_t utf8_offset(std::string_view text, std::size_t char_index);
// Calls `f(code_point)` for each scalar value of valid UTF-8 text.
template <class F>
void for_each_code_point(std::string_view text, F&& f);

// U+0000–U+001F and U+007F–U+009F.
constexpr bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }
bool has_control_character(std::string_view utf8);

// Unicode white space at both ends removed.
std::string_view trim(std::string_view text);
// The trimmed text as a decimal port number 0..65535; nothing for any other text.
std::optional<std::uint16_t> parse_port_number(std::string_view text);
std::string ascii_lower(std::string_view text);
// Lower-cases every character by its simple Unicode mapping (İ becomes a plain i), the same
// under every locale. Name uniqueness, search and the import merge all compare through this.
std::string unicode_lower(std::string_view utf8);

char32_t decode_utf8_at(std::string_view text, std::size_t& offset);
void append_utf8(std::string& out, char32_t c);

template <class F>
void for_each_code_point(std::string_view text, F&& f) {
    std::size_t offset = 0;
    while (offset < text.size()) f(decode_utf8_at(text, offset));
}

}  // namespace kelvara
