/*
 * Gives a quick verdict from a few cheap patterns: a common word, a short text, a repeated block
 * or a run of neighbouring characters is weak. Whatever passes is only reported as unchecked, not
 * as strong. The work is done on views into the caller's text.
 */
#include "secrets/quick_strength.hpp"

#include <array>

#include "util/text.hpp"

namespace kelvara {
namespace {

constexpr QuickStrength kWeak{"schwach", 0.15f};
constexpr QuickStrength kUnchecked{"nicht geprüft", 0.5f};

// Tries each block length k that divides the size. "abcabcabc" has size 9 and matches at k = 3,
// where each byte equals the one three places before it.
bool is_repetition(std::string_view s) {
    const std::size_t n = s.size();
    for (std::size_t k = 1; k <= n / 2; ++k) {
        if (n % k != 0) continue;
        bool repeats = true;
        for (std::size_t i = k; i < n && repeats; ++i) repeats = s[i] == s[i - k];
        if (repeats) return true;
    }
    return false;
}

// True for bytes that climb or fall by exactly one, such as "abcd" or "4321".
bool is_run(std::string_view s) {
    if (s.size() < 3) return false;
    auto stepping = [&](int step) {
        for (std::size_t i = 1; i < s.size(); ++i)
            if (static_cast<unsigned char>(s[i]) != static_cast<unsigned char>(s[i - 1]) + step) return false;
        return true;
    };
    return stepping(1) || stepping(-1);
}

}  // namespace

QuickStrength quick_strength(std::string_view password) {
    // Bounds the work on long input; the offset is counted in characters, so no UTF-8 sequence is
    // cut in half.
    const std::string_view p = password.substr(0, utf8_offset(password, 128));
    const std::string_view t = trim(p);
    static constexpr std::array<std::string_view, 8> kCommon = {"password", "passwort", "qwerty", "qwertz",
                                                                "asdf",     "admin",    "letmein", "welcome"};
    // Compared in place: a lower-cased copy would be one more plaintext to wipe.
    auto equals_ignoring_case = [&](std::string_view word) {
        if (t.size() != word.size()) return false;
        for (std::size_t i = 0; i < t.size(); ++i) {
            char c = t[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != word[i]) return false;
        }
        return true;
    };
    // Padding does not help: "password" with three spaces on each side has 14 characters and would
    // pass the length test, but its trimmed form matches here.
    for (auto word : kCommon)
        if (equals_ignoring_case(word)) return kWeak;
    if (utf8_length(p) < 12) return kWeak;
    if (is_repetition(p) || is_repetition(t) || is_run(p) || is_run(t)) return kWeak;
    return kUnchecked;
}

}  // namespace kelvara
