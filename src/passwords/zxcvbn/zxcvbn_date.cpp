// zxcvbn matchers for recent years and dates; both are scored by their distance from now.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>

#include "passwords/zxcvbn/zxcvbn_matching.hpp"
#include "passwords/zxcvbn/zxcvbn_scoring.hpp"

namespace kelvara::zxcvbn_detail {

namespace {

// Carries a date reading already resolved to a full year. Only the year goes on to scoring; month
// and day serve to show that the digits can form a date.
struct Dmy {
    int year, month, day;
};

constexpr int kDateMinYear = 1000;
constexpr int kDateMaxYear = 2050;
constexpr int kMinYearSpace = 20;

// Tries the pair as day-month first, then as month-day, so 5 and 12 give day 5, month 12, while 12
// and 25 fail the first order and give day 25, month 12. Only the ranges are checked, not the
// length of the month, so 31 and 2 pass.
std::optional<std::array<int, 2>> map_ints_to_dm(int first, int second) {
    for (const auto& [d, m] : {std::array<int, 2>{first, second}, std::array<int, 2>{second, first}}) {
        if (d >= 1 && d <= 31 && m >= 1 && m <= 12) return std::array<int, 2>{d, m};
    }
    return std::nullopt;
}

// The pivot is 50: 51 becomes 1951, 50 becomes 2050 and 0 becomes 2000.
int two_to_four_digit_year(int year) {
    if (year > 99) return year;
    return year > 50 ? year + 1900 : year + 2000;
}

std::optional<Dmy> map_ints_to_dmy(const std::array<int, 3>& ints) {
    // The middle number is never read as the year, so it has to fit a day or a month whichever end
    // holds the year.
    if (ints[1] > 31 || ints[1] <= 0) return std::nullopt;
    int over_12 = 0, over_31 = 0, under_1 = 0;
    for (const int value : ints) {
        // Numbers from 100 to 999 or above 2050 fit neither a day, a month, a two-digit year nor
        // an accepted four-digit one, so one of them rules out the whole triple.
        if ((value > 99 && value < kDateMinYear) || value > kDateMaxYear) return std::nullopt;
        over_31 += value > 31;
        over_12 += value > 12;
        under_1 += value <= 0;
    }
    // Two numbers above 31 would both have to be the year, three above 12 leave no month, and two
    // zeros leave no valid day or month beside the year.
    if (over_31 >= 2 || over_12 == 3 || under_1 >= 2) return std::nullopt;
    // Year last, then year first: a four-digit year decides on its own.
    const std::array<std::array<int, 3>, 2> splits{{{ints[2], ints[0], ints[1]}, {ints[0], ints[1], ints[2]}}};
    for (const auto& [year, a, b] : splits) {
        if (year >= kDateMinYear && year <= kDateMaxYear) {
            const auto dm = map_ints_to_dm(a, b);
            // No fallback to the other split here: with 0, 5, 1991 the year is settled as 1991,
            // and since 0 is neither day nor month the triple is rejected.
            if (!dm) return std::nullopt;
            return Dmy{year, (*dm)[1], (*dm)[0]};
        }
    }
    // No end holds a four-digit year now, so each is tried as a short one, the last number first.
    // For 91, 12, 25 the year 25 leaves 91 and 12, which fail; the year 91 then leaves 12 and 25,
    // giving 25 December 1991.
    for (const auto& [year, a, b] : splits) {
        if (const auto dm = map_ints_to_dm(a, b)) return Dmy{two_to_four_digit_year(year), (*dm)[1], (*dm)[0]};
    }
    return std::nullopt;
}

// Expects digits only. The callers pass at most four of them, so the int cannot overflow.
int parse_digits(UnitView digits) {
    int value = 0;
    for (const char16_t c : digits) value = value * 10 + (c - u'0');
    return value;
}

// Counts days over the years between the date and the reference year, with at least 20 years
// assumed so that recent dates don't score near zero. With reference year 2024, 1991 gives 33 *
// 365 = 12045, or 48180 with a separator.
double date_guesses(int year, bool separator, const Context& context) {
    const double year_space = std::max(std::abs(year - context.reference_year), kMinYearSpace);
    double guesses = year_space * 365;
    if (separator) guesses *= 4;  // one of about four separators
    return guesses;
}

bool is_date_separator(char16_t c) {
    return is_js_space(c) || c == u'/' || c == u'\\' || c == u'_' || c == u'.' || c == u'-';
}

// Splits of a run of 4 to 8 digits into three numbers: where the second and third start.
constexpr std::array<std::array<std::array<std::size_t, 2>, 4>, 9> kDateSplits{{
    {},
    {},
    {},
    {},
    {{{1, 2}, {2, 3}}},
    {{{1, 3}, {2, 3}}},
    {{{1, 2}, {2, 4}, {4, 5}}},
    {{{1, 3}, {2, 3}, {4, 5}, {4, 6}}},
    {{{2, 4}, {4, 6}}},
}};

// The token must hold 4 to 8 digits, because its size indexes kDateSplits directly.
std::optional<Dmy> date_without_separator(UnitView token, const Context& context) {
    std::optional<Dmy> best;
    int best_distance = 0;
    for (const auto& [k, l] : kDateSplits[token.size()]) {
        // Rows with fewer than four splits are padded with zeros, and a real split never starts
        // its second number at 0.
        if (k == 0) break;
        const auto dmy = map_ints_to_dmy(
            {parse_digits(token.substr(0, k)), parse_digits(token.substr(k, l - k)), parse_digits(token.substr(l))});
        if (!dmy) continue;
        // Prefer the reading with the year closest to now.
        const int distance = std::abs(dmy->year - context.reference_year);
        // With reference year 2024, "111504" reads as 1, 1, 1504 (distance 520) and as 11, 15, 04
        // (2004, distance 20), so the second wins. On equal distances the earlier split stays.
        if (!best || distance < best_distance) {
            best = dmy;
            best_distance = distance;
        }
    }
    return best;
}

// /^(\d{1,4})([\s\/\\_.-])(\d{1,2})\2(\d{1,4})$/
std::optional<Dmy> date_with_separator(UnitView token) {
    // Counts the whole run of digits from a position, so an overlong number fails the length
    // checks below instead of being cut. At the end of the token it returns 0.
    auto digit_run = [&](std::size_t from) {
        std::size_t end = from;
        while (end < token.size() && is_ascii_digit(token[end])) ++end;
        return end - from;
    };
    const std::size_t first = digit_run(0);
    // The size check has to come before token[first] is read, since a token of digits alone ends
    // there.
    if (first < 1 || first > 4 || first >= token.size() || !is_date_separator(token[first])) return std::nullopt;
    const char16_t separator = token[first];
    const std::size_t second = digit_run(first + 1);
    const std::size_t after_second = first + 1 + second;
    // The second separator must equal the first, so "1/2/1991" passes and "1/2-1991" does not.
    if (second < 1 || second > 2 || after_second >= token.size() || token[after_second] != separator) {
        return std::nullopt;
    }
    const std::size_t third = digit_run(after_second + 1);
    if (third < 1 || third > 4 || after_second + 1 + third != token.size()) return std::nullopt;
    return map_ints_to_dmy({parse_digits(token.substr(0, first)), parse_digits(token.substr(first + 1, second)),
                            parse_digits(token.substr(after_second + 1))});
}

}  // namespace

Matches regex_match(UnitView password, const Context& context) {
    // recent_year: /19\d\d|200\d|201\d/g
    Matches matches;
    std::size_t k = 0;
    // Written as an addition because size() - 4 would wrap around for passwords shorter than four
    // units.
    while (k + 4 <= password.size()) {
        const UnitView token = password.substr(k, 4);
        const bool is_year = is_ascii_digit(token[3]) &&
                             ((token[0] == u'1' && token[1] == u'9' && is_ascii_digit(token[2])) ||
                              (token[0] == u'2' && token[1] == u'0' && (token[2] == u'0' || token[2] == u'1')));
        if (!is_year) {
            ++k;
            continue;
        }
        const double year_space = std::max(std::abs(parse_digits(token) - context.reference_year), kMinYearSpace);
        matches.push_back(scored_match(Pattern::regex, k, k + 3, year_space, password.size()));
        // Continues after the year, as a global regex does, so matches never overlap: "20102011"
        // gives two.
        k += 4;
    }
    return matches;
}

Matches date_match(UnitView password, const Context& context) {
    // Every substring is tried, so all readings are found; those inside a longer date are
    // dropped afterwards.
    Matches matches;
    const std::size_t n = password.size();
    for (std::size_t i = 0; i + 4 <= n; ++i) {
        // Windows of 4 to 8 units, the sizes kDateSplits has splits for.
        for (std::size_t j = i + 3; j <= i + 7 && j < n; ++j) {
            const UnitView token = password.substr(i, j - i + 1);
            if (!std::all_of(token.begin(), token.end(), is_ascii_digit)) continue;
            if (const auto dmy = date_without_separator(token, context)) {
                matches.push_back(scored_match(Pattern::date, i, j, date_guesses(dmy->year, false, context), n));
            }
        }
    }
    for (std::size_t i = 0; i + 6 <= n; ++i) {
        // Windows of 6 to 10 units, from "1/1/91" to "31/12/1999".
        for (std::size_t j = i + 5; j <= i + 9 && j < n; ++j) {
            if (const auto dmy = date_with_separator(password.substr(i, j - i + 1))) {
                matches.push_back(scored_match(Pattern::date, i, j, date_guesses(dmy->year, true, context), n));
            }
        }
    }
    Matches kept;
    for (std::size_t a = 0; a < matches.size(); ++a) {
        bool inside_other = false;
        for (std::size_t b = 0; b < matches.size() && !inside_other; ++b) {
            // No two matches share a span: each window adds at most one, and a token of digits
            // alone cannot also contain separators. Two matches therefore can't eliminate each
            // other.
            inside_other = a != b && matches[b].i <= matches[a].i && matches[b].j >= matches[a].j;
        }
        if (!inside_other) kept.push_back(matches[a]);
    }
    // The two passes were appended one after the other, so the list is not yet in (i, j) order.
    sort_matches(kept);
    return kept;
}

}  // namespace kelvara::zxcvbn_detail
