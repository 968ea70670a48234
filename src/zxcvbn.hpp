#pragma once
// The zxcvbn password-strength estimator: the published matchers, guess estimates and
// minimum-guesses search, with its dictionaries compiled in.
#include <string_view>

namespace kelvara {

// Estimated number of guesses an attacker needs (zxcvbn's `guesses`), for a password without
// user inputs.
double zxcvbn_guesses(std::string_view password);

}  // namespace kelvara
