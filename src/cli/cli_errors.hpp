#pragma once
// kelvara-cli's exit statuses (documented in kelvara-cli(1)) and how a bridge error maps to one.
#include <expected>
#include <string>
#include <string_view>

namespace kelvara::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;      // a local error: file, memory, session file
inline constexpr int kExitUsage = 2;        // bad arguments, unknown field, broken template
inline constexpr int kExitUnavailable = 3;  // Kelvara not running, locked, or its interface off
inline constexpr int kExitSwitchOff = 4;    // MCP switch off in the window
inline constexpr int kExitDenied = 5;       // "Ablehnen" in the window
inline constexpr int kExitTimeout = 6;      // no answer in the window in time
inline constexpr int kExitNoEntry = 7;      // no such entry, field or login
inline constexpr int kExitAmbiguous = 8;    // a title that several entries have
inline constexpr int kExitBadAnswer = 9;    // an answer that is not what the bridge sends

struct CliError {
    int code = kExitFailure;
    std::string text;  // German, without the program name
};

template <class T>
using CliResult = std::expected<T, CliError>;
inline std::unexpected<CliError> cli_fail(int code, std::string text) { return std::unexpected(CliError{code, std::move(text)}); }

// The bridge's or the bridge client's error text as the user reads it, with its exit status.
CliError classify_bridge_error(std::string text);

}  // namespace kelvara::cli
