/*
 * Converts UTF-8 to UTF-16 code units and lower-cases such units. The three lower-casing functions
 * share one walker, which joins surrogate pairs, looks code points up in a table and passes the
 * resulting units to a callback; the callback then appends them, compares them or notes a change.
 * Bad input does not raise an error: ill-formed bytes become U+FFFD and lone surrogates are looked
 * up as code points of their own.
 */
#include "passwords/zxcvbn/zxcvbn_text.hpp"

#include <algorithm>
#include <cstdint>

#include "passwords/zxcvbn/zxcvbn_data.hpp"

namespace kelvara::zxcvbn_detail {

namespace {

void append_code_point(Units& out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        // For example, U+1F600 leaves 0xF600; its upper bits 0x3D give 0xD83D and its lower ten
        // bits 0x200 give 0xDE00.
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

// The binary search needs the table sorted by `from`. lower_bound stops at the first entry not
// below `cp`, so the equality test is what turns a neighbouring entry into a miss.
const zxcvbn_data::LowerMapping* find_lower(char32_t cp) {
    const auto* begin = zxcvbn_data::kLowerMappings;
    const auto* end = begin + zxcvbn_data::kLowerMappingCount;
    const auto* it = std::lower_bound(begin, end, cp, [](const auto& m, char32_t c) { return m.from < c; });
    return it != end && it->from == cp ? it : nullptr;
}

// Walks the code points of UTF-16 text (an unpaired surrogate is its own code point) and hands
// each one with its lower-case units to `f(units, count, original_changed)`.
template <class F>
void for_each_lowered(UnitView text, F&& f) {
    for (std::size_t k = 0; k < text.size(); ++k) {
        const char16_t c = text[k];
        if (c < 0x80) {
            const char16_t lowered = is_ascii_upper(c) ? static_cast<char16_t>(c + 32) : c;
            f(&lowered, std::size_t{1}, lowered != c);
            continue;
        }
        char32_t cp = c;
        std::size_t width = 1;
        if (c >= 0xD800 && c <= 0xDBFF && k + 1 < text.size() && text[k + 1] >= 0xDC00 && text[k + 1] <= 0xDFFF) {
            cp = 0x10000 + ((char32_t{c} - 0xD800) << 10) + (char32_t{text[k + 1]} - 0xDC00);
            width = 2;
        }
        if (const auto* m = find_lower(cp)) {
            f(m->to, std::size_t{m->size}, true);
        } else {
            f(text.data() + k, width, false);
        }
        // The loop header adds one itself, so only a pair needs a further step, past its low
        // surrogate.
        k += width - 1;
    }
}

}  // namespace

Units utf16_from_utf8(std::string_view utf8) {
    Units out;
    // No byte yields more than one unit (four bytes make a pair at most), so the buffer never has
    // to grow.
    out.reserve(utf8.size());
    std::size_t k = 0;
    while (k < utf8.size()) {
        const auto b0 = static_cast<unsigned char>(utf8[k]);
        if (b0 < 0x80) {
            out.push_back(b0);
            ++k;
            continue;
        }
        // Expected length and the allowed range of the second byte (excludes overlong forms,
        // surrogates and values past U+10FFFF).
        std::size_t need = 0;
        unsigned char lower = 0x80, upper = 0xBF;
        char32_t cp = 0;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 1;
            cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2;
            cp = b0 & 0x0F;
            if (b0 == 0xE0) lower = 0xA0;
            if (b0 == 0xED) upper = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3;
            cp = b0 & 0x07;
            if (b0 == 0xF0) lower = 0x90;
            if (b0 == 0xF4) upper = 0x8F;
        } else {
            out.push_back(0xFFFD);
            ++k;
            continue;
        }
        std::size_t taken = 1;
        bool complete = true;
        for (std::size_t n = 0; n < need; ++n) {
            if (k + taken >= utf8.size()) {
                complete = false;
                break;
            }
            const auto b = static_cast<unsigned char>(utf8[k + taken]);
            if (b < lower || b > upper) {
                complete = false;
                break;
            }
            // The narrowed range applies to the second byte alone: E0 9F is refused, while E0 A0
            // 80 passes and gives U+0800.
            lower = 0x80;
            upper = 0xBF;
            cp = (cp << 6) | (b & 0x3F);
            ++taken;
        }
        if (complete) {
            append_code_point(out, cp);
        } else {
            out.push_back(0xFFFD);
        }
        // A byte that broke the sequence is not counted in `taken`, so it is read again as a
        // possible start: E2 82 41 gives one U+FFFD and then 'A'.
        k += taken;
    }
    return out;
}

Units js_lower(UnitView text) {
    Units out;
    out.reserve(text.size() + 4);
    for_each_lowered(text, [&](const char16_t* units, std::size_t count, bool) {
        out.insert(out.end(), units, units + count);
    });
    return out;
}

bool js_lower_equals(UnitView text, std::string_view ascii) {
    std::size_t pos = 0;
    bool equal = true;
    for_each_lowered(text, [&](const char16_t* units, std::size_t count, bool) {
        // After the first difference later units are no longer compared. The length check after
        // the walk catches an `ascii` that goes on past the lowered text.
        for (std::size_t n = 0; n < count && equal; ++n, ++pos) {
            equal = pos < ascii.size() && units[n] == static_cast<unsigned char>(ascii[pos]);
        }
    });
    return equal && pos == ascii.size();
}

bool js_lower_is_identity(UnitView text) {
    bool identity = true;
    for_each_lowered(text, [&](const char16_t*, std::size_t, bool changed) { identity = identity && !changed; });
    return identity;
}

}  // namespace kelvara::zxcvbn_detail
