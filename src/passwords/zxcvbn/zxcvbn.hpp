#pragma once
// The zxcvbn password-strength estimator: the published matchers, guess estimates and
// minimum-guesses search, with its dictionaries compiled in. Results equal those of the
// JavaScript zxcvbn 4.4.2 (without user inputs), including for text outside ASCII: positions and
// lengths count UTF-16 code units as the JavaScript does, so a character outside the BMP counts
// as two. One deliberate difference: the reference also "finds" the words "constructor" and
// "__proto__" in every list through JavaScript's object prototype and then mis-scores them; here
// a word is found only in the list that has it.
//
// Meant for passwords: the cost grows quickly with the length (the strength worker passes at
// most 100 characters).
#include <cstddef>
#include <string_view>
#include <vector>

namespace kelvara {

// Estimated number of guesses an attacker needs (zxcvbn's `guesses`), for a password without
// user inputs. Ill-formed UTF-8 is read as U+FFFD per bad sequence.
double zxcvbn_guesses(std::string_view password);

// 0 below 1,005 guesses, 1 below 1,000,005, 2 below 100,000,005, 3 below 10,000,000,005, else 4.
int zxcvbn_score(double guesses);

// One match of the chosen sequence. Positions are UTF-16 code units, `j` inclusive; the matched
// text itself is left out on purpose.
struct ZxcvbnMatch {
    std::string_view pattern;     // "dictionary", "spatial", "repeat", "sequence", "regex", "date", "bruteforce"
    std::size_t i = 0;
    std::size_t j = 0;
    double guesses = 0;
    std::string_view dictionary;  // dictionary: the frequency list; spatial: the keyboard graph
    bool reversed = false;
    bool l33t = false;
};

struct ZxcvbnAnalysis {
    double guesses = 1;
    std::vector<ZxcvbnMatch> sequence;
};

// The full estimate. Years and dates are scored by their distance from `reference_year`; the
// reference uses the current local year, as zxcvbn_guesses does.
ZxcvbnAnalysis zxcvbn_analyse(std::string_view password, int reference_year);
int zxcvbn_current_year();

}  // namespace kelvara
