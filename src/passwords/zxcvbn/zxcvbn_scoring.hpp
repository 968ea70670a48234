#pragma once
// zxcvbn guess estimates and the minimum-guesses search over a password's matches.
#include <cstddef>

#include "passwords/zxcvbn/zxcvbn_matching.hpp"

namespace kelvara::zxcvbn_detail {

double n_choose_k(double n, double k);
double factorial(double n);

// A pattern's raw estimate raised to the floor the reference applies to matches shorter than
// the password (10 guesses for one character, 50 for more).
double bounded_guesses(double guesses, std::size_t token_length, std::size_t password_length);

double bruteforce_guesses(std::size_t token_length);

// A match over password[i..j] with its raw estimate, bounded as above.
Match scored_match(Pattern pattern, std::size_t i, std::size_t j, double raw_guesses, std::size_t password_length);

// The minimum over all non-overlapping match sequences covering the password of
// l! * product(guesses) + 10000^(l - 1), searched the way the reference does. Fills `sequence`
// with the chosen matches when given.
double most_guessable_guesses(std::size_t password_length, const Matches& matches, Matches* sequence = nullptr);

}  // namespace kelvara::zxcvbn_detail
