#pragma once
// Text as the zxcvbn reference sees it. The reference is JavaScript: its strings are UTF-16 code
// units, and lengths, indices, sequences and regular expressions all work on code units (a
// character outside the BMP counts as two). To get the same matches and guesses, the estimator
// works on the same code units. Buffers holding password-derived text wipe themselves.
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "secrets/secret_memory.hpp"

namespace kelvara::zxcvbn_detail {

// Hands out memory like std::allocator but wipes it before giving it back, so no copy of
// password-derived text is left behind in freed memory (growth included).
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        wipe(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    friend bool operator==(const WipingAllocator&, const WipingAllocator&) { return true; }
};

using Units = std::vector<char16_t, WipingAllocator<char16_t>>;
using UnitView = std::u16string_view;

inline UnitView view(const Units& units) { return {units.data(), units.size()}; }

// UTF-8 to UTF-16 the way TextDecoder does it: an ill-formed sequence becomes U+FFFD per maximal
// subpart.
Units utf16_from_utf8(std::string_view utf8);

// String.prototype.toLowerCase. Code units of unpaired surrogates stay as they are.
Units js_lower(UnitView text);
// Whether js_lower(text) equals `ascii` (lower-case ASCII).
bool js_lower_equals(UnitView text, std::string_view ascii);
// Whether js_lower(text) == text.
bool js_lower_is_identity(UnitView text);

constexpr bool is_ascii_digit(char16_t c) { return c >= u'0' && c <= u'9'; }
constexpr bool is_ascii_upper(char16_t c) { return c >= u'A' && c <= u'Z'; }
constexpr bool is_ascii_lower(char16_t c) { return c >= u'a' && c <= u'z'; }
// JavaScript's \s.
constexpr bool is_js_space(char16_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}
// The code units `.` does not match.
constexpr bool is_js_line_terminator(char16_t c) { return c == 0x0A || c == 0x0D || c == 0x2028 || c == 0x2029; }

}  // namespace kelvara::zxcvbn_detail
