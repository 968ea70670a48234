/*
 * Finds programs in PATH and starts them with posix_spawn, either capturing their output through a
 * pipe or leaving them to run on their own. Both ways share one spawn helper that sets up the
 * standard streams, and both reap the child, the second on a detached thread.
 */
#include "platform/desktop/process.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kelvara::platform {
namespace {

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    out.reserve(argv.size() + 1);
    // The pointers lead into the strings of `argv`, which must therefore outlive the returned
    // vector.
    for (const auto& arg : argv) out.push_back(const_cast<char*>(arg.c_str()));
    out.push_back(nullptr);
    return out;
}

// posix_spawn with stdin and stderr on /dev/null and stdout on `stdout_fd` (or /dev/null).
bool spawn(const std::vector<std::string>& argv, int stdout_fd, pid_t& pid) {
    if (argv.empty()) return false;
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The duplicate on descriptor 1 does not carry close-on-exec, so it survives exec while the
    // pipe's original descriptors close in the child.
    if (stdout_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    auto args = c_argv(argv);
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0;
}

// Gives -1 both for a failed wait and for a child ended by a signal, so callers cannot tell the
// two apart.
int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::optional<std::filesystem::path> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (!path || name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    std::string_view rest(path);
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        // Without a colon left, `substr` takes everything to the end, and clearing `rest` then
        // ends the loop.
        const std::string_view folder = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        if (folder.empty() || folder.front() != '/') continue;  // relative PATH entries are not trusted
        std::filesystem::path candidate = std::filesystem::path(folder) / name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

std::optional<ProcessOutput> run_and_capture(const std::vector<std::string>& argv, std::atomic<pid_t>* child,
                                             std::size_t output_limit) {
    int fds[2];
    // Setting close-on-exec at creation keeps a child spawned by another thread at the same moment
    // from inheriting the write end and holding the pipe open.
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    pid_t pid = 0;
    const bool started = spawn(argv, fds[1], pid);
    // Our copy of the write end has to go, or the read loop would never see end of file.
    close(fds[1]);
    if (!started) {
        close(fds[0]);
        return std::nullopt;
    }
    if (child) child->store(pid);
    ProcessOutput out;
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(fds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // At the limit `room` becomes 0, but reading goes on so that the child does not block on a
        // full pipe. With a limit of 65536 and 65000 bytes held, 536 more are kept.
        const std::size_t room = output_limit - std::min(output_limit, out.standard_output.size());
        out.standard_output.append(chunk, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
    }
    close(fds[0]);
    out.exit_status = wait_for(pid);
    if (child) child->store(0);
    return out;
}

bool spawn_detached(const std::vector<std::string>& argv) {
    pid_t pid = 0;
    if (!spawn(argv, -1, pid)) return false;
    std::thread([pid] { wait_for(pid); }).detach();
    return true;
}

}  // namespace kelvara::platform
