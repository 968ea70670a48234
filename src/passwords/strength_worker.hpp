#pragma once
// The child side of the security check: a short-lived copy of the program that reads one
// password from its input and writes one score digit, so the estimator never runs inside the
// process that holds the unlocked vault.
#include <string_view>

#include "util/result.hpp"

namespace kelvara {

inline constexpr std::string_view kPasswordScoreWorkerSwitch = "--password-score-worker";
inline constexpr std::size_t kWorkerMaxInputBytes = 400;
inline constexpr std::size_t kWorkerMaxInputCharacters = 100;

// The score for the bytes the worker read; the errors are dropped by the worker (the parent
// notices the missing output).
Result<int> score_worker_input(std::string_view input);

// Reads the password from `in_fd` (at most 401 bytes), writes "<digit>\n" to `out_fd` or
// nothing on any input error. Always returns exit status 0.
int run_password_score_worker(int in_fd, int out_fd);

}  // namespace kelvara
