/*
 * Provides text helpers for hex, UTF-8, trimming, lower-casing and port numbers. Most of the
 * Unicode functions walk the text through one decoder, which moves an offset forward by a
 * character at a time and does not validate. Text from outside therefore has to pass the separate
 * validity check before its code points mean anything. None of the functions keeps state between
 * calls, and results do not depend on the process locale.
 */
#include <charconv>
#include "util/text.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstring>

namespace kelvara {

std::string hex_encode(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    // Accepts both letter cases, though encoding writes lower case only; "2F" and "2f" both give 2
    // * 16 + 15 = 47.
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

bool is_valid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        // Most text is ASCII: skip it eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, s + i, 8);
            // A set top bit in any of the eight bytes means non-ASCII; the code below then
            // advances by one character before this loop tries again.
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        // The eight-byte steps can land exactly on the end, where s[i] would read past the text.
        if (i >= n) break;
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        // The smallest code point that needs this length. Comparing against it refuses overlong
        // forms: C0 80 decodes to 0, below the 0x80 a two-byte form must reach.
        char32_t min;
        char32_t cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2, min = 0x80, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, min = 0x800, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, min = 0x10000, cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Surrogates are no scalar values, so ED A0 80, which decodes to 0xD800, is refused even
        // though its bit pattern is well formed.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// The offset must be below the text's size. It moves by at least one byte, so loops over any text
// end; C3 A9 yields 0xE9 and moves it by 2.
char32_t decode_utf8_at(std::string_view text, std::size_t& offset) {
    const auto c = static_cast<unsigned char>(text[offset]);
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    // A sequence cut off by the end of the text is taken as a single byte, which keeps the reads
    // below in range.
    if (offset + len > text.size()) len = 1;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[offset + k]) & 0x3F);
    offset += len;
    return cp;
}

// The lead byte carries the length and the top bits, each later byte six more: U+20AC becomes E2
// 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::size_t utf8_length(std::string_view text) {
    std::size_t count = 0;
    // Counts every byte except continuation bytes (10xxxxxx), so each character counts once, at
    // its lead byte.
    for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

std::size_t utf8_offset(std::string_view text, std::size_t char_index) {
    std::size_t offset = 0;
    for (std::size_t i = 0; i < char_index && offset < text.size(); ++i) decode_utf8_at(text, offset);
    return offset;
}

bool has_control_character(std::string_view utf8) {
    bool found = false;
    for_each_code_point(utf8, [&](char32_t c) { found = found || is_control(c); });
    return found;
}

namespace {
// A fixed list of code points. The range ending at U+200A leaves out the zero-width space U+200B,
// so trimming keeps it.
bool is_unicode_space(char32_t c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
}  // namespace

std::string_view trim(std::string_view text) {
    // Most texts start and end with a visible ASCII character: then there is nothing to trim and
    // no need to decode them. The last four bytes being ASCII means no lead byte reaches the end.
    auto visible_ascii = [](char c) { return c > 0x20 && c < 0x7F; };
    if (!text.empty() && visible_ascii(text.front()) && visible_ascii(text.back())) {
        bool ascii_tail = true;
        for (std::size_t i = text.size() - std::min<std::size_t>(text.size(), 4); i < text.size(); ++i)
            ascii_tail = ascii_tail && static_cast<unsigned char>(text[i]) < 0x80;
        if (ascii_tail) return text;
    }
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!is_unicode_space(decode_utf8_at(text, next))) break;
        begin = next;
    }
    // UTF-8 is decoded forwards here, so the end is found by remembering the offset after the last
    // non-space character. For " a b " begin is 1 and end becomes 4, giving "a b"; text of only
    // spaces leaves both at the size, giving an empty view.
    std::size_t end = begin;
    std::size_t offset = begin;
    while (offset < text.size()) {
        const char32_t c = decode_utf8_at(text, offset);
        if (!is_unicode_space(c)) end = offset;
    }
    return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    // Bytes of multi-byte characters lie outside A to Z and pass through unchanged, so UTF-8 text
    // stays intact.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string unicode_lower(std::string_view utf8) {
    std::string out;
    // Only an estimate: a lower-case form can take more or fewer bytes than the original, as with
    // İ, two bytes, and i, one.
    out.reserve(utf8.size());
    for_each_code_point(utf8, [&](char32_t c) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
            return;
        }
        // The simple mapping from the Unicode tables, never the C library's: that one follows
        // the process locale, and names that must stay unique may not depend on it.
        append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    });
    return out;
}

std::optional<std::uint16_t> parse_port_number(std::string_view text) {
    text = trim(text);
    std::uint16_t port = 0;
    // from_chars takes no sign and no leading space for an unsigned type, and reports 65536 as out
    // of range. Comparing `end` with the end of the text refuses "80x", where parsing stops after
    // 80.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return port;
}

}  // namespace kelvara
