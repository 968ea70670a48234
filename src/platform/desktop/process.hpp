#pragma once
// Child processes of the desktop program: argument vectors only, never a shell.
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kelvara::platform {

// The first executable called `name` in PATH.
std::optional<std::filesystem::path> find_program(const std::string& name);

struct ProcessOutput {
    int exit_status = -1;  // -1 when the child did not exit normally
    std::string standard_output;
};
// Runs the program with standard input from /dev/null and standard error discarded, and
// collects at most `output_limit` bytes of standard output. `child` holds the pid while it
// runs, so another thread can end it. Fails when the program cannot be started.
std::optional<ProcessOutput> run_and_capture(const std::vector<std::string>& argv, std::atomic<pid_t>* child,
                                             std::size_t output_limit = 65536);

// Starts a program without waiting for it; it is reaped in the background.
bool spawn_detached(const std::vector<std::string>& argv);

}  // namespace kelvara::platform
