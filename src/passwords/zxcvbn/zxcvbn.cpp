/*
 * Estimates how many guesses a password withstands and maps that number to a score from 0 to 4.
 * estimate() converts the UTF-8 text to UTF-16 units, runs the matchers over it and lets the
 * scoring search pick the sequence of matches. zxcvbn_guesses() keeps only the number;
 * zxcvbn_analyse() also returns that sequence, with internal indices turned into names.
 */
#include "passwords/zxcvbn/zxcvbn.hpp"

#include <ctime>

#include "passwords/zxcvbn/zxcvbn_data.hpp"
#include "passwords/zxcvbn/zxcvbn_matching.hpp"
#include "passwords/zxcvbn/zxcvbn_scoring.hpp"
#include "passwords/zxcvbn/zxcvbn_text.hpp"

namespace kelvara {

namespace {

std::string_view pattern_name(zxcvbn_detail::Pattern pattern) {
    using zxcvbn_detail::Pattern;
    switch (pattern) {
        case Pattern::dictionary: return "dictionary";
        case Pattern::spatial: return "spatial";
        case Pattern::repeat: return "repeat";
        case Pattern::sequence: return "sequence";
        case Pattern::regex: return "regex";
        case Pattern::date: return "date";
        case Pattern::bruteforce: break;
    }
    return "bruteforce";
}

std::string_view source_name(const zxcvbn_detail::Match& m) {
    // Must keep the order of kGraphs; for dictionary matches the same `source` field indexes
    // kDictionaryNames instead.
    constexpr std::string_view graphs[] = {"qwerty", "dvorak", "keypad", "mac_keypad"};
    if (m.pattern == zxcvbn_detail::Pattern::dictionary) return zxcvbn_data::kDictionaryNames[m.source];
    if (m.pattern == zxcvbn_detail::Pattern::spatial) return graphs[m.source];
    return {};
}

// `sequence` is null when only the number is wanted, as in zxcvbn_guesses().
double estimate(std::string_view password, int reference_year, zxcvbn_detail::Matches* sequence) {
    const zxcvbn_detail::Units units = zxcvbn_detail::utf16_from_utf8(password);
    const zxcvbn_detail::UnitView text = zxcvbn_detail::view(units);
    const zxcvbn_detail::Context context{reference_year};
    return zxcvbn_detail::most_guessable_guesses(text.size(), zxcvbn_detail::omnimatch(text, context), sequence);
}

}  // namespace

int zxcvbn_current_year() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // Rough fallback in UTC: 31,556,952 seconds are 365.2425 days, the mean Gregorian year.
    if (!localtime_r(&now, &local)) return 1970 + static_cast<int>(now / 31556952);
    return local.tm_year + 1900;
}

double zxcvbn_guesses(std::string_view password) { return estimate(password, zxcvbn_current_year(), nullptr); }

// The comparisons are strict: 1,004 guesses score 0, and exactly 1,005 already score 1.
int zxcvbn_score(double guesses) {
    // The reference's thresholds sit 5 above the powers of ten.
    if (guesses < 1e3 + 5) return 0;
    if (guesses < 1e6 + 5) return 1;
    if (guesses < 1e8 + 5) return 2;
    if (guesses < 1e10 + 5) return 3;
    return 4;
}

ZxcvbnAnalysis zxcvbn_analyse(std::string_view password, int reference_year) {
    zxcvbn_detail::Matches sequence;
    ZxcvbnAnalysis analysis;
    analysis.guesses = estimate(password, reference_year, &sequence);
    for (const auto& m : sequence) {
        // The names are views of constants, so the analysis stays valid after `sequence` is gone.
        analysis.sequence.push_back({pattern_name(m.pattern), m.i, m.j, m.guesses, source_name(m), m.reversed, m.l33t});
    }
    return analysis;
}

}  // namespace kelvara
