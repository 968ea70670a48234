#pragma once
// Running one command in the foreground with an environment the caller builds, for programs
// that hand secrets to a child without putting them into their own environment.
#include <string>
#include <vector>

#include "util/result.hpp"

namespace kelvara::platform {

// How a command ended, as a shell reports it: its exit status, 128 + the signal that ended
// it, or 126 (not executable) and 127 (not found) when it could not start.
struct CommandEnd {
    int status = 0;
    bool started = false;
    std::string error;  // why it could not start
};

// Starts `argv[0]` (looked up in PATH when it has no slash) with exactly `environment` (each
// "NAME=value", null-terminated list) and our standard streams, and waits for it. Interrupts
// from the terminal reach the child; this process ignores them meanwhile, so it can report
// how the child ended.
CommandEnd run_in_foreground(const std::vector<std::string>& argv, char* const* environment);

}  // namespace kelvara::platform
