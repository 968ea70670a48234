// zxcvbn matchers for keyboard walks, repeats, sequences, recent years and dates.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "zxcvbn_data.hpp"
#include "zxcvbn_matching.hpp"
#include "zxcvbn_scoring.hpp"

namespace kelvara::zxcvbn_detail {

namespace {

// Both `i` and `j` are inclusive positions in the password, so the token length is `j - i + 1`.
// The raw estimate goes through `bounded_guesses` here, so matchers hand over unadjusted numbers.
Match make_match(Pattern pattern, std::size_t i, std::size_t j, double raw_guesses, std::size_t password_length) {
    Match m;
    m.i = i;
    m.j = j;
    m.pattern = pattern;
    m.guesses = bounded_guesses(raw_guesses, j - i + 1, password_length);
    return m;
}

// ---- spatial ----

constexpr std::size_t kQwerty = 0, kDvorak = 1, kKeypad = 2;

// Needed only for the first key of a walk: later keys learn their shift state from the neighbour
// cell they matched, but the first has no previous key to be looked up from.
bool is_shifted_key(char16_t c) {
    constexpr std::u16string_view shifted = u"~!@#$%^&*()_+QWERTYUIOP{}|ASDFGHJKL:\"ZXCVBNM<>?";
    return shifted.find(c) != std::u16string_view::npos;
}

// Sums, over every walk length from 2 to `length` and every turn count from 1 to `turns`, the
// choices of turn positions times starting keys times average degree to the power of the turns.
// With length 3 and one turn this gives C(1,0) + C(2,0) = 2 times `starts * degree`. Shifted keys
// then multiply the sum.
double spatial_guesses(std::size_t graph, std::size_t length, int turns, int shifted_count) {
    // Dvorak shares the keyboard figures of qwerty, the Mac keypad those of the keypad.
    const auto& figures = zxcvbn_data::kGraphs[graph <= kDvorak ? kQwerty : kKeypad];
    const double starts = figures.key_count;
    const double degree = static_cast<double>(figures.neighbour_count) / figures.key_count;
    double guesses = 0;
    // Walks of length up to L with up to `turns` turns.
    for (double i = 2; i <= static_cast<double>(length); ++i) {
        // A walk of `i` keys has only `i - 1` steps, so it can't hold more turns than that.
        const double possible_turns = std::min(static_cast<double>(turns), i - 1);
        for (double j = 1; j <= possible_turns; ++j) guesses += n_choose_k(i - 1, j - 1) * starts * std::pow(degree, j);
    }
    if (shifted_count > 0) {
        const double shifted = shifted_count;
        const double unshifted = static_cast<double>(length) - shifted;
        // With every key shifted there is no choice of which ones, so the factor is a flat 2. The
        // sum below would run zero times here and wipe out the estimate.
        if (unshifted == 0) {
            guesses *= 2;
        } else {
            // Counts the ways to place up to min(shifted, unshifted) odd keys. Two shifted keys in
            // a walk of five give C(5,1) + C(5,2) = 5 + 10 = 15, and three shifted keys give the
            // same.
            double variations = 0;
            for (double k = 1; k <= std::min(shifted, unshifted); ++k) variations += n_choose_k(shifted + unshifted, k);
            guesses *= variations;
        }
    }
    return guesses;
}

// Grows one walk at a time from `i`, with `j` one past the last accepted key. The first key that
// isn't a neighbour of its predecessor closes the walk and becomes the start of the next, so walks
// on one graph never share a character.
void spatial_match_graph(UnitView password, std::size_t graph_index, Matches& matches) {
    const auto& graph = zxcvbn_data::kGraphs[graph_index];
    const std::size_t n = password.size();
    std::size_t i = 0;
    while (i + 1 < n) {
        std::size_t j = i + 1;
        int last_direction = -1;
        int turns = 0;
        // The keypad graphs have no shifted first key, so symbols such as `*` and `+` count as
        // plain there.
        int shifted_count = graph_index <= kDvorak && is_shifted_key(password[i]) ? 1 : 0;
        while (true) {
            const char16_t previous = password[j - 1];
            bool found = false;
            // The neighbour table is indexed by ASCII code, hence the 0x80 limit. At `j == n`
            // nothing is found, which is how a walk reaching the end of the password gets
            // reported.
            if (j < n && previous < 0x80) {
                const char16_t current = password[j];
                // Each direction takes two cells, the plain character and then the shifted one,
                // with 0 for an absent character.
                const unsigned char* cells = graph.neighbours[previous];
                for (int direction = 0; direction < graph.directions; ++direction) {
                    const unsigned char unshifted = cells[direction * 2];
                    const unsigned char shifted = cells[direction * 2 + 1];
                    // Without this check a NUL character in the password would match an empty
                    // cell.
                    if (unshifted == 0) continue;  // no key in this direction
                    const bool is_unshifted = current == unshifted;
                    const bool is_shifted = !is_unshifted && shifted != 0 && current == shifted;
                    if (!is_unshifted && !is_shifted) continue;
                    found = true;
                    if (is_shifted) ++shifted_count;
                    // Every walk starts with a turn.
                    if (last_direction != direction) {
                        // `last_direction` starts at -1, which no direction equals, so the first
                        // step is counted and `turns` is at least 1 for any reported walk.
                        ++turns;
                        last_direction = direction;
                    }
                    break;
                }
            }
            if (found) {
                ++j;
                continue;
            }
            // `j` is exclusive here, so `j - i` is the length: pairs of adjacent keys are dropped
            // and three keys are the shortest walk reported.
            if (j - i > 2) {
                Match m = make_match(Pattern::spatial, i, j - 1, spatial_guesses(graph_index, j - i, turns, shifted_count), n);
                m.source = static_cast<std::uint8_t>(graph_index);
                matches.push_back(m);
            }
            i = j;
            break;
        }
    }
}

// ---- repeat ----

bool copy_follows(UnitView text, std::size_t start, std::size_t length) {
    // The size check must come first: `substr` shortens a range that runs past the end and throws
    // if its start lies beyond it.
    return start + 2 * length <= text.size() && text.substr(start, length) == text.substr(start + length, length);
}

// Length of /(.+?)\1+/ or /(.+)\1+/ matched at `start` with a group of `length`: the group and
// as many copies as follow.
std::size_t repeat_span(UnitView text, std::size_t start, std::size_t length) {
    // For "ababab" with a group of 2, copies are found after offsets 0 and 2, so `copies` ends at
    // 3 and the span is 6.
    std::size_t copies = 1;
    while (copy_follows(text, start + (copies - 1) * length, length)) ++copies;
    return copies * length;
}

// `span` covers all copies and is a whole multiple of `base_length`, at least twice it;
// `repeat_match` relies on this for its repeat count.
struct RepeatFound {
    std::size_t start;
    std::size_t span;
    std::size_t base_length;
};

// The reference runs /(.+)\1+/g and /(.+?)\1+/g from the same position and keeps the longer
// match; both find the same leftmost start. `.` stops at line terminators.
std::optional<RepeatFound> find_repeat(UnitView text, std::size_t from) {
    for (std::size_t start = from; start < text.size(); ++start) {
        std::size_t run = 0;
        while (start + run < text.size() && !is_js_line_terminator(text[start + run])) ++run;
        // The group may not contain a line terminator, and a second copy must still fit in the
        // rest of the text.
        const std::size_t longest = std::min(run, (text.size() - start) / 2);
        std::size_t lazy = 0, greedy = 0;
        for (std::size_t length = 1; length <= longest && lazy == 0; ++length) {
            if (copy_follows(text, start, length)) lazy = length;
        }
        if (lazy == 0) continue;
        // `lazy` itself satisfies the test, so this search ends with `greedy >= lazy >= 1` and
        // `length` never wraps below zero.
        for (std::size_t length = longest; length >= lazy && greedy == 0; --length) {
            if (copy_follows(text, start, length)) greedy = length;
        }
        const std::size_t greedy_span = repeat_span(text, start, greedy);
        const std::size_t lazy_span = repeat_span(text, start, lazy);
        // In "aabaab" the lazy group is "a" with span 2, the greedy one "aab" with span 6, so the
        // greedy span wins with base length 3. In "aaaa" both spans are 4, and the tie goes to the
        // lazy group "a".
        if (greedy_span > lazy_span) {
            // The greedy group may itself repeat ("aab aab" in "aabaab aabaab"): take the
            // shortest unit of the whole span, as /^(.+?)\1+$/ does.
            const UnitView span = text.substr(start, greedy_span);
            // This loop always returns: `greedy` divides the span, is at most half of it, and is a
            // period of it.
            for (std::size_t length = 1; length <= greedy_span / 2; ++length) {
                if (greedy_span % length != 0) continue;
                bool periodic = true;
                for (std::size_t k = length; k < greedy_span && periodic; ++k) periodic = span[k] == span[k - length];
                if (periodic) return RepeatFound{start, greedy_span, length};
            }
        }
        return RepeatFound{start, lazy_span, lazy};
    }
    return std::nullopt;
}

// ---- date ----

struct Dmy {
    int year, month, day;
};

constexpr int kDateMinYear = 1000;
constexpr int kDateMaxYear = 2050;
// Floor for the distance between a year and the reference year, so that the reference year itself
// doesn't yield an estimate of zero.
constexpr int kMinYearSpace = 20;

// Tries day first, then month first: 3 and 4 read as day 3, month 4, while 5 and 13 only fit as
// day 13, month 5.
std::optional<std::array<int, 2>> map_ints_to_dm(int first, int second) {
    for (const auto& [d, m] : {std::array<int, 2>{first, second}, std::array<int, 2>{second, first}}) {
        if (d >= 1 && d <= 31 && m >= 1 && m <= 12) return std::array<int, 2>{d, m};
    }
    return std::nullopt;
}

// 51 to 99 become 1951 to 1999, and 0 to 50 become 2000 to 2050.
int two_to_four_digit_year(int year) {
    if (year > 99) return year;
    return year > 50 ? year + 1900 : year + 2000;
}

// Takes the numbers in the order they stand in the password and returns nothing if no reading
// works. The middle number is only ever a day or a month, which is why it is checked first.
std::optional<Dmy> map_ints_to_dmy(const std::array<int, 3>& ints) {
    if (ints[1] > 31 || ints[1] <= 0) return std::nullopt;
    int over_12 = 0, over_31 = 0, under_1 = 0;
    for (const int value : ints) {
        // 100 to 999 and anything above 2050 fit neither a year nor a day or month.
        if ((value > 99 && value < kDateMinYear) || value > kDateMaxYear) return std::nullopt;
        over_31 += value > 31;
        over_12 += value > 12;
        under_1 += value <= 0;
    }
    // Only the year may exceed 31 or be zero, so two such numbers rule out a date; three numbers
    // above 12 leave none for the month.
    if (over_31 >= 2 || over_12 == 3 || under_1 >= 2) return std::nullopt;
    // Year last, then year first: a four-digit year decides on its own.
    const std::array<std::array<int, 3>, 2> splits{{{ints[2], ints[0], ints[1]}, {ints[0], ints[1], ints[2]}}};
    for (const auto& [year, a, b] : splits) {
        if (year >= kDateMinYear && year <= kDateMaxYear) {
            const auto dm = map_ints_to_dm(a, b);
            // Stops instead of falling through to the two-digit readings: 0, 5, 1999 has its year
            // but no valid day and month.
            if (!dm) return std::nullopt;
            return Dmy{year, (*dm)[1], (*dm)[0]};
        }
    }
    // For 87, 2, 1 the year-last reading fails because 87 is no day or month, so the year-first
    // reading gives 2 January 1987.
    for (const auto& [year, a, b] : splits) {
        if (const auto dm = map_ints_to_dm(a, b)) return Dmy{two_to_four_digit_year(year), (*dm)[1], (*dm)[0]};
    }
    return std::nullopt;
}

// Expects ASCII digits only. Callers pass at most four, so the value stays within 9999.
int parse_digits(UnitView digits) {
    int value = 0;
    for (const char16_t c : digits) value = value * 10 + (c - u'0');
    return value;
}

// With reference year 2020, a date in 2010 uses the floor of 20 years: 20 * 365 = 7300, or 29200
// with a separator.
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

// `token` must be 4 to 8 digits long: its size indexes the split table, and the pieces are parsed
// unchecked.
std::optional<Dmy> date_without_separator(UnitView token, const Context& context) {
    std::optional<Dmy> best;
    int best_distance = 0;
    for (const auto& [k, l] : kDateSplits[token.size()]) {
        // Shorter rows are padded with zeros, and no real split starts its second number at 0.
        if (k == 0) break;
        const auto dmy = map_ints_to_dmy(
            {parse_digits(token.substr(0, k)), parse_digits(token.substr(k, l - k)), parse_digits(token.substr(l))});
        if (!dmy) continue;
        // Prefer the reading with the year closest to now.
        const int distance = std::abs(dmy->year - context.reference_year);
        // Strictly less, so a tie keeps the earlier split. "111987" reads as 1-1-1987 and then as
        // 11-19-87, both in 1987, and the first stays.
        if (!best || distance < best_distance) {
            best = dmy;
            best_distance = distance;
        }
    }
    return best;
}

// /^(\d{1,4})([\s\/\\_.-])(\d{1,2})\2(\d{1,4})$/
std::optional<Dmy> date_with_separator(UnitView token) {
    // Counts the digits starting at `from`; it returns 0 when `from` is the end of the token,
    // which the length checks then reject.
    auto digit_run = [&](std::size_t from) {
        std::size_t end = from;
        while (end < token.size() && is_ascii_digit(token[end])) ++end;
        return end - from;
    };
    const std::size_t first = digit_run(0);
    // The bounds check comes before the separator is read, since a token of digits alone leaves
    // `first` at the end.
    if (first < 1 || first > 4 || first >= token.size() || !is_date_separator(token[first])) return std::nullopt;
    const char16_t separator = token[first];
    const std::size_t second = digit_run(first + 1);
    const std::size_t after_second = first + 1 + second;
    // Both separators must be the same character, so "1/2-1999" is refused.
    if (second < 1 || second > 2 || after_second >= token.size() || token[after_second] != separator) {
        return std::nullopt;
    }
    const std::size_t third = digit_run(after_second + 1);
    // The third number must end exactly at the token's end. In "13.5.1999" it starts at 5 and has
    // 4 digits, making up the size of 9.
    if (third < 1 || third > 4 || after_second + 1 + third != token.size()) return std::nullopt;
    return map_ints_to_dmy({parse_digits(token.substr(0, first)), parse_digits(token.substr(first + 1, second)),
                            parse_digits(token.substr(after_second + 1))});
}

}  // namespace

// Each graph is searched on its own, so one stretch may be reported by several graphs. Their
// results are appended graph after graph, hence the sort.
Matches spatial_match(UnitView password) {
    Matches matches;
    for (std::size_t graph = 0; graph < 4; ++graph) spatial_match_graph(password, graph, matches);
    sort_matches(matches);
    return matches;
}

Matches repeat_match(UnitView password, const Context& context) {
    Matches matches;
    std::size_t from = 0;
    while (from < password.size()) {
        const auto found = find_repeat(password, from);
        if (!found) break;
        const UnitView base = password.substr(found->start, found->base_length);
        // Scores the repeated unit as a password of its own. `omnimatch` calls back into this
        // function, but the recursion ends because the base is at most half as long as the text it
        // came from.
        const double base_guesses = most_guessable_guesses(base.size(), omnimatch(base, context));
        const double repeat_count = static_cast<double>(found->span) / static_cast<double>(found->base_length);
        const std::size_t j = found->start + found->span - 1;
        matches.push_back(make_match(Pattern::repeat, found->start, j, base_guesses * repeat_count, password.size()));
        // Continues after the whole repeat, so reported repeats don't overlap and come out in
        // order of position.
        from = j + 1;
    }
    return matches;
}

Matches sequence_match(UnitView password) {
    // Runs of equal steps between code units (abcd, 9753, Greek and Cyrillic alphabets, ...).
    constexpr int kMaxDelta = 5;
    Matches matches;
    const std::size_t n = password.size();
    // The first step is computed from two characters below, so shorter input has to leave here.
    if (n < 2) return matches;
    // Reports the run `i..j` if it qualifies. Two characters are enough only for a step of 1, so
    // "ab" counts and "ac" doesn't; a step of 0 is never a sequence.
    auto update = [&](std::size_t i, std::size_t j, int delta) {
        if ((j - i > 1 || std::abs(delta) == 1) && std::abs(delta) > 0 && std::abs(delta) <= kMaxDelta) {
            const char16_t first = password[i];
            double base_guesses = 26;
            if (std::u16string_view(u"aAzZ019").find(first) != std::u16string_view::npos) {
                base_guesses = 4;  // obvious starting points
            } else if (is_ascii_digit(first)) {
                base_guesses = 10;
            }
            if (delta < 0) base_guesses *= 2;  // descending is tried after ascending
            // "abcd" starts at an obvious point and gives 4 * 4 = 16; "9753" doubles the 4 for
            // descending and gives 8 * 4 = 32.
            matches.push_back(make_match(Pattern::sequence, i, j, base_guesses * static_cast<double>(j - i + 1), n));
        }
    };
    std::size_t i = 0;
    // Seeded with the first step, so the loop can't close a run at `k = 1`. The conversion to int
    // keeps descending steps negative.
    int last_delta = int{password[1]} - int{password[0]};
    for (std::size_t k = 1; k < n; ++k) {
        const int delta = int{password[k]} - int{password[k - 1]};
        if (delta == last_delta) continue;
        const std::size_t j = k - 1;
        update(i, j, last_delta);
        // The last character of a run also starts the next one: "abcba" gives "abc" and "cba",
        // sharing the "c".
        i = j;
        last_delta = delta;
    }
    // The loop closes a run only when the step changes, so the last run has to be reported here.
    update(i, n - 1, last_delta);
    return matches;
}

// Accepts 1900 to 2019 only. A failed position advances by one and a match by four, so matches
// don't overlap.
Matches regex_match(UnitView password, const Context& context) {
    // recent_year: /19\d\d|200\d|201\d/g
    Matches matches;
    std::size_t k = 0;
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
        matches.push_back(make_match(Pattern::regex, k, k + 3, year_space, password.size()));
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
        // Limits tokens to 4 to 8 characters, the lengths that `date_without_separator` can index.
        for (std::size_t j = i + 3; j <= i + 7 && j < n; ++j) {
            const UnitView token = password.substr(i, j - i + 1);
            if (!std::all_of(token.begin(), token.end(), is_ascii_digit)) continue;
            if (const auto dmy = date_without_separator(token, context)) {
                matches.push_back(make_match(Pattern::date, i, j, date_guesses(dmy->year, false, context), n));
            }
        }
    }
    for (std::size_t i = 0; i + 6 <= n; ++i) {
        // Windows of 6 to 10 characters, from "1/2/87" to "13/05/1987".
        for (std::size_t j = i + 5; j <= i + 9 && j < n; ++j) {
            if (const auto dmy = date_with_separator(password.substr(i, j - i + 1))) {
                matches.push_back(make_match(Pattern::date, i, j, date_guesses(dmy->year, true, context), n));
            }
        }
    }
    Matches kept;
    for (std::size_t a = 0; a < matches.size(); ++a) {
        bool inside_other = false;
        for (std::size_t b = 0; b < matches.size() && !inside_other; ++b) {
            // "13.5.1999" also yields "3.5.1999", which is dropped here. Two matches with the same
            // span would remove each other, but that can't occur: each loop visits a span once,
            // and a token is either all digits or contains separators.
            inside_other = a != b && matches[b].i <= matches[a].i && matches[b].j >= matches[a].j;
        }
        if (!inside_other) kept.push_back(matches[a]);
    }
    sort_matches(kept);
    return kept;
}

// Runs every matcher over the same text and merges the results without resolving overlaps.
// `repeat_match` also uses it on repeated units, so it must work on any substring and keep no
// state between calls.
Matches omnimatch(UnitView password, const Context& context) {
    Matches matches;
    for (Matches part : {dictionary_match(password), reverse_dictionary_match(password), l33t_match(password),
                         spatial_match(password), repeat_match(password, context), sequence_match(password),
                         regex_match(password, context), date_match(password, context)}) {
        matches.insert(matches.end(), part.begin(), part.end());
    }
    // Each part comes from a separate matcher, so the joined list needs a sort of its own.
    sort_matches(matches);
    return matches;
}

}  // namespace kelvara::zxcvbn_detail
