#pragma once
// The operating-system side of handing an update to the installer helper: process identity
// (pid plus start time), files opened without following links, private folders, child
// processes with piped standard streams, and the helper's message box.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/fd.hpp"
#include "platform/process.hpp"
#include "updates/update_error.hpp"

namespace kelvara::install {

namespace fs = std::filesystem;

using platform::Fd;

struct ProcessIdentity {
    pid_t pid = 0;
    std::uint64_t start_time = 0;  // clock ticks after boot, field 22 of /proc/PID/stat
};

ProcessIdentity own_identity();

// Opens a regular file for reading without following a symbolic link: a directory or a link
// is InvalidHandoff, any other failure OpenFailure.
UpdateResult<Fd> open_regular(const fs::path& path);
UpdateResult<Fd> open_directory(const fs::path& path);
std::optional<std::uint64_t> file_size(int fd);
// Lower-case hex SHA-256 of a file that must be exactly `length` bytes (1 to 256 MiB).
UpdateResult<std::string> hash_file(int fd, std::uint64_t length);
// Copies exactly `length` bytes into a new file (it must not exist) and flushes it.
UpdateResult<void> copy_file(int source, const fs::path& target, std::uint64_t length, mode_t mode);
UpdateResult<void> write_new_file(const fs::path& target, std::span<const std::uint8_t> bytes);
// Up to `limit` bytes of a regular file (not following links).
UpdateResult<std::string> read_small_file(const fs::path& path, std::size_t limit);

// A folder of ours with mode 0700: created if missing (ancestors too), then checked.
UpdateResult<void> ensure_private_folder(const fs::path& folder);
// A new 0700 folder; false when the name exists.
UpdateResult<bool> create_private_folder(const fs::path& folder);

struct Child {
    pid_t pid = -1;
    Fd input;   // our end of its standard input
    Fd output;  // our end of its standard output
};
// Starts `program` with the argument vector (argv[0] = the program path); standard error is
// discarded; no descriptor of ours reaches it.
UpdateResult<Child> spawn_piped(const fs::path& program, const std::vector<std::string>& args);
// Runs `program` in `folder` with all standard streams discarded and waits; its exit status,
// or nothing when it did not exit normally or could not start.
std::optional<int> run_and_wait(const fs::path& program, const std::vector<std::string>& args, const fs::path& folder);
using platform::open_process;
using platform::process_image;
using platform::process_running;
using platform::process_start_time;
using platform::reap_in_background;

// Writes everything, without SIGPIPE when the reader is gone.
bool write_fully(int fd, std::span<const std::uint8_t> bytes);
// Reads exactly `count` bytes before `deadline_ms` milliseconds pass; fewer on end or timeout.
std::vector<std::uint8_t> read_exactly(int fd, std::size_t count, int timeout_ms);

// Whether any process runs one of `images`.
bool any_process_runs(const std::vector<fs::path>& images);

// zenity, kdialog, xmessage, else standard error.
void show_warning(const std::string& caption, const std::string& text);

}  // namespace kelvara::install
