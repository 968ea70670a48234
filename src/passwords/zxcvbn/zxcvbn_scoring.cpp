/*
 * Finds the cheapest way to cover a password with non-overlapping matches, filling gaps with
 * bruteforce spans, and returns its estimated number of guesses. The search is dynamic programming
 * over end positions: for each position it keeps the best sequence per number of matches, and each
 * match extends the sequences that end just before it. Positions must therefore be handled from
 * left to right. The matchers share the helpers here for binomials and for the lower bounds on the
 * guesses of a match.
 */
#include "passwords/zxcvbn/zxcvbn_scoring.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

namespace kelvara::zxcvbn_detail {

namespace {
constexpr double kBruteforceCardinality = 10;
constexpr double kMinGuessesBeforeGrowingSequence = 10000;
constexpr double kMinSubmatchGuessesSingleChar = 10;
constexpr double kMinSubmatchGuessesMultiChar = 50;
}  // namespace

// Same operation order as the reference, so the doubles agree.
double n_choose_k(double n, double k) {
    if (k > n) return 0;
    if (k == 0) return 1;
    double r = 1;
    for (double d = 1; d <= k; ++d) {
        // Multiplying before dividing keeps each intermediate a whole binomial: for 5 over 2, r
        // goes 5, then 20 / 2 = 10.
        r *= n;
        r /= d;
        n -= 1;
    }
    return r;
}

double factorial(double n) {
    double f = 1;
    for (double i = 2; i <= n; ++i) f *= i;
    return f;
}

// Puts a floor under matches that cover only part of the password, 10 for one unit and 50 for
// more. A match over the whole password may go as low as 1.
double bounded_guesses(double guesses, std::size_t token_length, std::size_t password_length) {
    double min_guesses = 1;
    if (token_length < password_length) {
        min_guesses = token_length == 1 ? kMinSubmatchGuessesSingleChar : kMinSubmatchGuessesMultiChar;
    }
    return std::max(guesses, min_guesses);
}

Match scored_match(Pattern pattern, std::size_t i, std::size_t j, double raw_guesses, std::size_t password_length) {
    Match m;
    m.i = i;
    m.j = j;
    m.pattern = pattern;
    m.guesses = bounded_guesses(raw_guesses, j - i + 1, password_length);
    return m;
}

double bruteforce_guesses(std::size_t token_length) {
    double guesses = std::pow(kBruteforceCardinality, static_cast<double>(token_length));
    // A long span overflows to infinity; the largest finite double keeps it comparable.
    if (std::isinf(guesses)) guesses = DBL_MAX;
    // One more than the submatch floor, so that a real match over the same span wins.
    const double min_guesses =
        token_length == 1 ? kMinSubmatchGuessesSingleChar + 1 : kMinSubmatchGuessesMultiChar + 1;
    return std::max(guesses, min_guesses);
}

namespace {

// optimal[k][l]: the best sequence of l matches covering the prefix up to k, if one of that
// length beat every shorter one when it was found.
struct Slot {
    bool set = false;
    double g = 0;   // the minimised quantity
    double pi = 0;  // product of the guesses of the sequence
    Match last;     // its final match
};

// Holds the table of best sequences. Calls must come in order of increasing end position, since a
// match ending at j builds on the finished slots before its start.
class Search {
public:
    explicit Search(std::size_t n) : n_(n), optimal_(n) {}

    void consider(const Match& m, std::size_t l) {
        double pi = m.guesses;
        // For l > 1 the slot for l - 1 matches before m must be set; extend() checks that.
        if (l > 1) pi *= optimal_[m.i - 1][l - 1].pi;
        double g = factorial(static_cast<double>(l)) * pi;
        // The cost is l! * product + 10000^(l - 1), so long sequences must pay off: matches of 50
        // and 100 guesses cost 2 * 5000 + 10000 = 20000.
        g += std::pow(kMinGuessesBeforeGrowingSequence, static_cast<double>(l - 1));
        auto& slots = optimal_[m.j];
        // A sequence is stored only if it is strictly cheaper than those with as many or fewer
        // matches, so on a tie the one found first stays.
        for (std::size_t competing = 1; competing < slots.size() && competing <= l; ++competing) {
            if (slots[competing].set && slots[competing].g <= g) return;
        }
        if (slots.size() <= l) slots.resize(l + 1);
        slots[l] = Slot{true, g, pi, m};
    }

    // Extends every sequence ending just before m.
    void extend(const Match& m, bool skip_after_bruteforce) {
        if (m.i == 0) {
            consider(m, 1);
            return;
        }
        // The reference stays valid while consider() resizes slots, because it writes to position
        // m.j, which lies after m.i - 1.
        const auto& before = optimal_[m.i - 1];
        for (std::size_t l = 1; l < before.size(); ++l) {
            if (!before[l].set) continue;
            // Two adjacent bruteforce matches never beat one spanning both.
            if (skip_after_bruteforce && before[l].last.pattern == Pattern::bruteforce) continue;
            consider(m, l + 1);
        }
    }

    Match bruteforce(std::size_t i, std::size_t j) const {
        Match m;
        m.i = i;
        m.j = j;
        m.pattern = Pattern::bruteforce;
        m.guesses = bounded_guesses(bruteforce_guesses(j - i + 1), j - i + 1, n_);
        return m;
    }

    // Tries a bruteforce span from every start up to k, so each position can be reached even where
    // no matcher found anything.
    void bruteforce_update(std::size_t k) {
        consider(bruteforce(0, k), 1);
        for (std::size_t i = 1; i <= k; ++i) extend(bruteforce(i, k), true);
    }

    double result(Matches* sequence) const {
        const auto& last = optimal_[n_ - 1];
        std::size_t best_l = 0;
        double best_g = std::numeric_limits<double>::infinity();
        for (std::size_t l = 1; l < last.size(); ++l) {
            // Infinite costs never pass this comparison, so best_l stays 0 if no slot is finite.
            if (last[l].set && last[l].g < best_g) {
                best_l = l;
                best_g = last[l].g;
            }
        }
        if (best_l == 0) return best_g;  // every sequence overflowed
        if (sequence) {
            sequence->clear();
            std::size_t k = n_ - 1;
            // Walks back from the end: the last match of each slot tells where the previous, one
            // shorter sequence ends. The matches come out in reverse and are turned round below.
            for (std::size_t l = best_l; l > 0; --l) {
                const Match& m = optimal_[k][l].last;
                sequence->push_back(m);
                if (m.i == 0) break;
                k = m.i - 1;
            }
            std::reverse(sequence->begin(), sequence->end());
        }
        return best_g;
    }

private:
    std::size_t n_;
    // Indexed by end position, then by number of matches; index 0 of the inner vector stays unset.
    std::vector<std::vector<Slot>> optimal_;
};

}  // namespace

double most_guessable_guesses(std::size_t password_length, const Matches& matches, Matches* sequence) {
    if (password_length == 0) {
        if (sequence) sequence->clear();
        return 1;
    }
    std::vector<std::vector<const Match*>> by_j(password_length);
    // Groups by last unit, so each match must end inside the password. The pointers refer into the
    // caller's list, which has to outlive the search.
    for (const Match& m : matches) by_j[m.j].push_back(&m);
    for (auto& list : by_j) {
        std::stable_sort(list.begin(), list.end(), [](const Match* a, const Match* b) { return a->i < b->i; });
    }
    Search search(password_length);
    for (std::size_t k = 0; k < password_length; ++k) {
        // Matches go before bruteforce at each position, and as ties keep the first one found, a
        // match wins over an equally cheap bruteforce span.
        for (const Match* m : by_j[k]) search.extend(*m, false);
        search.bruteforce_update(k);
    }
    return search.result(sequence);
}

}  // namespace kelvara::zxcvbn_detail
