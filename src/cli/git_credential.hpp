#pragma once
// git's credential helper protocol: "key=value" lines on standard input up to an empty line or
// the end, the answer in the same form on standard output.
#include <cstddef>
#include <string>
#include <string_view>

#include "secrets/secret_memory.hpp"
#include "util/result.hpp"

namespace kelvara::cli {

inline constexpr std::size_t kGitInputLimit = 65'536;

struct GitCredentialRequest {
    std::string protocol;
    std::string host;  // with ":port" when git names one
    std::string username;
};

// Reads what git sends for "get". A password git may pass along is skipped without being kept;
// unknown keys are ignored, as the protocol asks. `url=` stands for protocol and host.
Result<GitCredentialRequest> parse_git_credential_input(std::string_view text);

// "username=…\npassword=…\n"; fails when a value would break the line format.
Result<WipedBuffer> git_credential_answer(std::string_view username, std::string_view password);

}  // namespace kelvara::cli
