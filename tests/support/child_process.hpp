#pragma once
// Real peers for tests (Xvfb, xclip, dbus-daemon, the logind stand-in): started with an
// argument vector, their standard streams on pipes, killed and reaped when dropped.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace kelvara::test {

struct Pipes {
    bool in = false;         // our end: in_fd()
    bool out = false;        // our end: out_fd()
    bool extra_out = false;  // the child's descriptor 3 (readiness reports), our end: extra_fd()
    int stdio = -1;          // one socket as the child's standard input and output
};

class ChildProcess {
public:

    // Starts `argv[0]` (a full path or a name looked up in PATH); nothing if that fails.
    static std::optional<ChildProcess> spawn(const std::vector<std::string>& argv, Pipes pipes = {}) {
        ChildProcess child;
        int in[2] = {-1, -1}, out[2] = {-1, -1}, extra[2] = {-1, -1};
        if ((pipes.in && ::pipe2(in, O_CLOEXEC) != 0) || (pipes.out && ::pipe2(out, O_CLOEXEC) != 0) ||
            (pipes.extra_out && ::pipe2(extra, O_CLOEXEC) != 0))
            return std::nullopt;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        posix_spawn_file_actions_adddup2(&actions, pipes.stdio >= 0 ? pipes.stdio : pipes.in ? in[0] : null_fd, 0);
        posix_spawn_file_actions_adddup2(&actions, pipes.stdio >= 0 ? pipes.stdio : pipes.out ? out[1] : null_fd, 1);
        posix_spawn_file_actions_adddup2(&actions, null_fd, 2);
        if (pipes.extra_out) posix_spawn_file_actions_adddup2(&actions, extra[1], 3);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const int r = ::posix_spawnp(&child.pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(null_fd);
        for (int fd : {in[0], out[1], extra[1]})
            if (fd >= 0) ::close(fd);
        child.in_ = in[1];
        child.out_ = out[0];
        child.extra_ = extra[0];
        if (r != 0) {
            child.pid_ = -1;
            return std::nullopt;
        }
        return child;
    }

    ChildProcess(ChildProcess&& o) noexcept
        : pid_(std::exchange(o.pid_, -1)), in_(std::exchange(o.in_, -1)), out_(std::exchange(o.out_, -1)),
          extra_(std::exchange(o.extra_, -1)) {}
    ChildProcess& operator=(ChildProcess&& o) noexcept {
        std::swap(pid_, o.pid_);
        std::swap(in_, o.in_);
        std::swap(out_, o.out_);
        std::swap(extra_, o.extra_);
        return *this;
    }
    ~ChildProcess() {
        stop();
        for (int fd : {in_, out_, extra_})
            if (fd >= 0) ::close(fd);
    }

    pid_t pid() const { return pid_; }
    int in_fd() const { return in_; }
    int out_fd() const { return out_; }
    int extra_fd() const { return extra_; }

    void close_input() {
        if (in_ >= 0) ::close(std::exchange(in_, -1));
    }

    // Exit status once the child has ended within `timeout`, else nothing.
    std::optional<int> wait_for(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            ::usleep(5000);
        }
    }

    void send_signal(int signal) const {
        if (pid_ > 0) ::kill(pid_, signal);
    }

    // SIGTERM, then SIGKILL if it does not end within a second.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        if (wait_for(std::chrono::seconds(1))) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    ChildProcess() = default;
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, extra_ = -1;
};

// Reads one line from `fd` within the timeout (without the line feed); nothing on timeout or end.
inline std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char c = 0;
        if (::read(fd, &c, 1) != 1) return std::nullopt;
        if (c == '\n') return line;
        line.push_back(c);
    }
}

inline bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

struct ProgramOutput {
    std::optional<int> status;  // nothing when it had to be killed
    std::vector<char> out;
};

// Runs a program to its end with `input` on its standard input and collects its output.
inline ProgramOutput run_program(const std::vector<std::string>& argv, std::string_view input = {},
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    ProgramOutput result;
    auto child = ChildProcess::spawn(argv, {.in = true, .out = true});
    if (!child) return result;
    write_all(child->in_fd(), input);
    child->close_input();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Read straight into the result, never through a second buffer: tests pass secrets here.
    constexpr std::size_t kPiece = 65536;
    result.out.reserve(kPiece);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{child->out_fd(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        const std::size_t filled = result.out.size();
        if (result.out.capacity() - filled < kPiece) {
            // Grow by hand so that the old buffer is wiped before it is freed.
            std::vector<char> bigger;
            bigger.reserve(2 * result.out.capacity());
            bigger.assign(result.out.begin(), result.out.end());
            ::explicit_bzero(result.out.data(), result.out.size());
            result.out.swap(bigger);
        }
        result.out.resize(filled + kPiece);
        const ssize_t n = ::read(child->out_fd(), result.out.data() + filled, kPiece);
        result.out.resize(filled + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        if (n <= 0) break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    result.status = child->wait_for(std::max(left, std::chrono::milliseconds(0)));
    return result;
}

// Runs a program (found on PATH, no shell) to its end without a time limit, for long tool runs
// such as npm, and collects its standard output, and its standard error too when asked.
struct ProgramRun {
    bool started = false;
    int exit_code = -1;
    std::string output;
};

inline ProgramRun run_tool(const std::vector<std::string>& args, bool with_stderr = false) {
    ProgramRun result;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (with_stderr) posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc == 0) {
        result.started = true;
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, static_cast<std::size_t>(n));
        int status = 0;
        ::waitpid(pid, &status, 0);
        result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::close(fds[0]);
    return result;
}

}  // namespace kelvara::test
