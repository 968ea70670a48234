#pragma once
// Child processes: argument vectors only, never a shell. A child gets exactly the standard
// streams chosen for it and no other descriptor of ours, with default signal handling.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "platform/fd.hpp"
#include "util/result.hpp"

namespace kelvara::platform {

// The first executable called `name` in PATH.
std::optional<std::filesystem::path> find_program(const std::string& name);

enum class ChildStream : std::uint8_t { Null, Pipe, Inherit };

struct SpawnOptions {
    // The program to run; empty: argv[0], looked up in PATH when it has no slash.
    std::filesystem::path program{};
    ChildStream input = ChildStream::Null;
    ChildStream output = ChildStream::Null;
    ChildStream error = ChildStream::Null;  // Pipe counts as Null
    std::filesystem::path folder{};         // empty: ours
    // "NAME=value" strings ending in a null pointer (the caller may keep secrets there in
    // wiped memory); null: our own environment.
    char* const* environment = nullptr;
};

struct ChildProcess {
    pid_t pid = -1;
    Fd input;   // our end of its standard input, when piped
    Fd output;  // our end of its standard output, when piped
};

// Starts the child; the error is the system's reason.
Result<ChildProcess> spawn_process(const std::vector<std::string>& argv, const SpawnOptions& options = {});
// A started child this scope answers for: killed and reaped when it goes, unless it was seen
// to end before.
class OwnedChild {
public:
    explicit OwnedChild(pid_t pid) : pid_(pid) {}
    OwnedChild(const OwnedChild&) = delete;
    OwnedChild& operator=(const OwnedChild&) = delete;
    ~OwnedChild();
    // Without waiting: nothing while it runs; once it ended, its exit status, or nothing inside
    // when it did not exit normally (or was reaped elsewhere).
    std::optional<std::optional<int>> try_wait();

private:
    pid_t pid_;
};

// Writes all of `data` to a pipe whose reader may be gone, without SIGPIPE ending the program.
bool write_to_pipe(const Fd& pipe, std::string_view data);
// What a pipe holds now, at most `limit` bytes, without waiting for more.
std::string read_available(const Fd& pipe, std::size_t limit);

// Waits for a child of ours: its exit status, or nothing when it did not exit normally.
std::optional<int> wait_for_exit(pid_t pid);
// Waits for a child of ours in the background, so it leaves no zombie.
void reap_in_background(pid_t pid);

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

// How a command ended, as a shell reports it: its exit status, 128 + the signal that ended
// it, or 126 (not executable) and 127 (not found) when it could not start.
struct CommandEnd {
    int status = 0;
    bool started = false;
    std::string error;  // why it could not start
};
// Starts `argv[0]` (looked up in PATH when it has no slash) with exactly `environment` and our
// standard streams, and waits for it. Interrupts from the terminal reach the child; this
// process ignores them meanwhile, so it can report how the child ended.
CommandEnd run_in_foreground(const std::vector<std::string>& argv, char* const* environment);

// What /proc tells about a process of ours or another: its start time (clock ticks after
// boot, field 22 of /proc/PID/stat), whether it still runs (a zombie does not), the program
// image, its arguments (at most 64 KiB of them).
std::optional<std::uint64_t> process_start_time(pid_t pid);
bool process_running(pid_t pid);
std::optional<std::filesystem::path> process_image(pid_t pid);
std::optional<std::vector<std::string>> process_command_line(pid_t pid);
// A descriptor that turns readable when the process ends; taken before its start time is
// compared, so a reused pid cannot slip in between.
Fd open_process(pid_t pid);

}  // namespace kelvara::platform
