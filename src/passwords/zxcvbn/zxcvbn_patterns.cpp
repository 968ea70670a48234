// zxcvbn matchers for keyboard walks, repeats and sequences, and all matchers together.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "passwords/zxcvbn/zxcvbn_data.hpp"
#include "passwords/zxcvbn/zxcvbn_matching.hpp"
#include "passwords/zxcvbn/zxcvbn_scoring.hpp"

namespace kelvara::zxcvbn_detail {

namespace {

// Keyboard walks.

constexpr std::size_t kQwerty = 0, kDvorak = 1, kKeypad = 2;

// Needed only for the first key of a walk, which has no preceding key whose neighbour cell would
// tell whether it was shifted.
bool is_shifted_key(char16_t c) {
    constexpr std::u16string_view shifted = u"~!@#$%^&*()_+QWERTYUIOP{}|ASDFGHJKL:\"ZXCVBNM<>?";
    return shifted.find(c) != std::u16string_view::npos;
}

double spatial_guesses(std::size_t graph, std::size_t length, int turns, int shifted_count) {
    // Dvorak shares the keyboard figures of qwerty, the Mac keypad those of the keypad.
    const auto& figures = zxcvbn_data::kGraphs[graph <= kDvorak ? kQwerty : kKeypad];
    const double starts = figures.key_count;
    // The average number of neighbours per key; the cast keeps the fraction that integer division
    // would drop.
    const double degree = static_cast<double>(figures.neighbour_count) / figures.key_count;
    double guesses = 0;
    // Walks of length up to L with up to `turns` turns.
    for (double i = 2; i <= static_cast<double>(length); ++i) {
        const double possible_turns = std::min(static_cast<double>(turns), i - 1);
        // Choosing j - 1 turns among i - 1 steps reflects that the first step is itself counted as
        // a turn. For length 3 and one turn, lengths 2 and 3 each add starts * degree.
        for (double j = 1; j <= possible_turns; ++j) guesses += n_choose_k(i - 1, j - 1) * starts * std::pow(degree, j);
    }
    if (shifted_count > 0) {
        const double shifted = shifted_count;
        const double unshifted = static_cast<double>(length) - shifted;
        if (unshifted == 0) {
            guesses *= 2;
        } else {
            double variations = 0;
            // Sums the ways to place up to the smaller count of shifted or unshifted keys. Two
            // shifted keys out of four give 4 + 6 = 10; a fully shifted walk just doubles above.
            for (double k = 1; k <= std::min(shifted, unshifted); ++k) variations += n_choose_k(shifted + unshifted, k);
            guesses *= variations;
        }
    }
    return guesses;
}

// Cuts the password greedily into maximal walks on one keyboard graph. i is the first key of the
// current walk and j the key being tested against its predecessor, so the walk covers i to j - 1
// when no neighbour fits.
void spatial_match_graph(UnitView password, std::size_t graph_index, Matches& matches) {
    const auto& graph = zxcvbn_data::kGraphs[graph_index];
    const std::size_t n = password.size();
    std::size_t i = 0;
    while (i + 1 < n) {
        std::size_t j = i + 1;
        // No real direction is -1, so the first step always counts as a turn.
        int last_direction = -1;
        int turns = 0;
        int shifted_count = graph_index <= kDvorak && is_shifted_key(password[i]) ? 1 : 0;
        while (true) {
            const char16_t previous = password[j - 1];
            bool found = false;
            // j may equal n here, which ends the walk like a missing neighbour. The neighbour
            // table is indexed by the previous character, so non-ASCII ones must be kept out.
            if (j < n && previous < 0x80) {
                const char16_t current = password[j];
                const unsigned char* cells = graph.neighbours[previous];
                for (int direction = 0; direction < graph.directions; ++direction) {
                    // Each direction takes two cells, the plain character of the neighbouring key
                    // and then its shifted one.
                    const unsigned char unshifted = cells[direction * 2];
                    const unsigned char shifted = cells[direction * 2 + 1];
                    if (unshifted == 0) continue;  // no key in this direction
                    const bool is_unshifted = current == unshifted;
                    const bool is_shifted = !is_unshifted && shifted != 0 && current == shifted;
                    if (!is_unshifted && !is_shifted) continue;
                    found = true;
                    if (is_shifted) ++shifted_count;
                    // Every walk starts with a turn.
                    if (last_direction != direction) {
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
            // Walks of one or two keys are too short to count as a pattern.
            if (j - i > 2) {
                Match m = scored_match(Pattern::spatial, i, j - 1, spatial_guesses(graph_index, j - i, turns, shifted_count), n);
                m.source = static_cast<std::uint8_t>(graph_index);
                matches.push_back(m);
            }
            // The key that broke the walk starts the next one. As j is at least i + 1, the outer
            // loop always advances.
            i = j;
            break;
        }
    }
}

// Repeats.

bool copy_follows(UnitView text, std::size_t start, std::size_t length) {
    // The bounds test comes first so that both substrings have their full length.
    return start + 2 * length <= text.size() && text.substr(start, length) == text.substr(start + length, length);
}

// Length of /(.+?)\1+/ or /(.+)\1+/ matched at `start` with a group of `length`: the group and
// as many copies as follow.
std::size_t repeat_span(UnitView text, std::size_t start, std::size_t length) {
    // Starts at 1 for the group itself: "ababab" with length 2 reaches 3 copies and a span of 6.
    std::size_t copies = 1;
    while (copy_follows(text, start + (copies - 1) * length, length)) ++copies;
    return copies * length;
}

// The span includes the first unit and is a whole multiple of base_length.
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
        // A group may not cross a line terminator, and it needs room for at least one copy of
        // itself in the remaining text.
        const std::size_t longest = std::min(run, (text.size() - start) / 2);
        std::size_t lazy = 0, greedy = 0;
        for (std::size_t length = 1; length <= longest && lazy == 0; ++length) {
            if (copy_follows(text, start, length)) lazy = length;
        }
        if (lazy == 0) continue;
        // Ends at the latest at the lazy length, which is known to repeat, so greedy is never 0
        // afterwards and length cannot wrap below zero.
        for (std::size_t length = longest; length >= lazy && greedy == 0; --length) {
            if (copy_follows(text, start, length)) greedy = length;
        }
        const std::size_t greedy_span = repeat_span(text, start, greedy);
        const std::size_t lazy_span = repeat_span(text, start, lazy);
        // On equal spans the lazy group is kept, since it is the shorter unit: "aaaa" is four
        // times "a", not twice "aa".
        if (greedy_span > lazy_span) {
            // The greedy group may itself repeat ("aab aab" in "aabaab aabaab"): take the
            // shortest unit of the whole span, as /^(.+?)\1+$/ does.
            const UnitView span = text.substr(start, greedy_span);
            // In "aabaabaabaab" the lazy span is just "aa", while the greedy group "aabaab" covers
            // all 12 units; lengths 1 and 2 fail and 3 is returned. The greedy length itself fits
            // the span, so this loop always finds a unit.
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

}  // namespace

Matches spatial_match(UnitView password) {
    Matches matches;
    for (std::size_t graph = 0; graph < 4; ++graph) spatial_match_graph(password, graph, matches);
    // The sort is stable, so a span found on several graphs keeps them in graph order.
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
        // Scores the repeated unit as a password of its own, with all matchers, including this
        // one. The recursion ends because the unit is at most half as long as the password.
        const double base_guesses = most_guessable_guesses(base.size(), omnimatch(base, context));
        const double repeat_count = static_cast<double>(found->span) / static_cast<double>(found->base_length);
        const std::size_t j = found->start + found->span - 1;
        matches.push_back(scored_match(Pattern::repeat, found->start, j, base_guesses * repeat_count, password.size()));
        // Resumes after the whole span, so repeats don't overlap and the list is already in order.
        from = j + 1;
    }
    return matches;
}

Matches sequence_match(UnitView password) {
    // Runs of equal steps between code units (abcd, 9753, Greek and Cyrillic alphabets, ...).
    constexpr int kMaxDelta = 5;
    Matches matches;
    const std::size_t n = password.size();
    // The first step below reads password[1].
    if (n < 2) return matches;
    auto update = [&](std::size_t i, std::size_t j, int delta) {
        // A pair counts only with a step of one; other steps up to 5 need three units. Steps of 0
        // are rejected, which leaves "aaa" to the repeat matcher.
        if ((j - i > 1 || std::abs(delta) == 1) && std::abs(delta) > 0 && std::abs(delta) <= kMaxDelta) {
            const char16_t first = password[i];
            double base_guesses = 26;
            if (std::u16string_view(u"aAzZ019").find(first) != std::u16string_view::npos) {
                base_guesses = 4;  // obvious starting points
            } else if (is_ascii_digit(first)) {
                base_guesses = 10;
            }
            if (delta < 0) base_guesses *= 2;  // descending is tried after ascending
            // "abcd" scores 4 * 4 = 16. "9753" starts at an obvious 9 and descends, so it scores 4
            // * 2 * 4 = 32.
            matches.push_back(scored_match(Pattern::sequence, i, j, base_guesses * static_cast<double>(j - i + 1), n));
        }
    };
    std::size_t i = 0;
    int last_delta = int{password[1]} - int{password[0]};
    for (std::size_t k = 1; k < n; ++k) {
        const int delta = int{password[k]} - int{password[k - 1]};
        if (delta == last_delta) continue;
        const std::size_t j = k - 1;
        update(i, j, last_delta);
        // The unit where the step changes belongs to both runs: "abcba" yields "abc" and "cba".
        i = j;
        last_delta = delta;
    }
    // The loop reports a run only when the step changes, so the last one is still open here.
    update(i, n - 1, last_delta);
    return matches;
}

Matches omnimatch(UnitView password, const Context& context) {
    Matches matches;
    // The order of this list decides ties, because the stable sort below keeps it among matches
    // with the same span.
    for (Matches part : {dictionary_match(password), reverse_dictionary_match(password), l33t_match(password),
                         spatial_match(password), repeat_match(password, context), sequence_match(password),
                         regex_match(password, context), date_match(password, context)}) {
        matches.insert(matches.end(), part.begin(), part.end());
    }
    sort_matches(matches);
    return matches;
}

}  // namespace kelvara::zxcvbn_detail
