/*
 * Starts, awaits and inspects processes. Each start goes through spawn_process, which prepares the
 * child's streams, descriptors and signals; its callers here differ in how they wait: collecting
 * the output, reaping on a detached thread, or standing back in the foreground as a shell does. A
 * child must be reaped once and its pid not used afterwards, because the kernel may give the
 * number to another process. The functions that read /proc return nothing, or false, when the
 * entry cannot be read.
 */
#include "platform/process.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <string_view>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/os_error.hpp"

extern char** environ;

namespace kelvara::platform {
namespace {

// Limit on the bytes process_command_line keeps; an argument that crosses it is cut there.
constexpr std::size_t kMaxCommandLine = 65536;

// The pointers lead into the given strings, which must outlive the result. The closing null marks
// the end of the list for exec.
std::vector<char*> c_strings(const std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

// Both ends close on exec: the child gets its end through dup2 only.
bool make_pipe(Fd& read_end, Fd& write_end) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    read_end = Fd(ends[0]);
    write_end = Fd(ends[1]);
    return true;
}

// Owns the spawn actions and attributes so that every return path destroys them; a copy would
// destroy them twice.
class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    void stream(int target, ChildStream kind, int piped_end, int null_flags) {
        if (kind == ChildStream::Inherit) return;
        // The copy dup2 makes has no close-on-exec flag, so it survives into the new program while
        // the original end does not.
        if (kind == ChildStream::Pipe && piped_end >= 0)
            posix_spawn_file_actions_adddup2(&actions, piped_end, target);
        else
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", null_flags, 0);
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

// A single read is enough: the last field used here is the 22nd, near the start of the line.
std::optional<std::string> read_proc_stat(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text(1024, '\0');
    const ssize_t n = ::read(fd, text.data(), text.size());
    ::close(fd);
    if (n <= 0) return std::nullopt;
    text.resize(static_cast<std::size_t>(n));
    return text;
}

// The fields after the command name, which may itself hold blanks and parentheses.
std::vector<std::string_view> stat_fields_after_name(const std::string& stat) {
    std::vector<std::string_view> fields;
    // Searched from the end: in "7 (a) b) S 1" the name is "a) b", and stopping at the first
    // parenthesis would shift every field by one.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return fields;
    std::string_view rest(stat);
    rest.remove_prefix(close + 1);
    while (!rest.empty()) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        const auto end = rest.find(' ');
        if (!rest.empty()) fields.push_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end);
    }
    return fields;  // [0] is field 3 (state)
}

}  // namespace

// A name with a slash is refused, not resolved against the current folder. Empty PATH entries,
// which a shell reads as the current folder, are skipped like relative ones.
std::optional<std::filesystem::path> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (!path || name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    std::string_view rest(path);
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string_view folder = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        if (folder.empty() || folder.front() != '/') continue;  // relative PATH entries are not trusted
        std::filesystem::path candidate = std::filesystem::path(folder) / name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

Result<ChildProcess> spawn_process(const std::vector<std::string>& argv, const SpawnOptions& options) {
    // posix_spawnp below needs an argv[0].
    if (argv.empty()) return fail(os_error_text(EINVAL));
    ChildProcess child;
    // The child's pipe ends are locals so that ours are gone on return: with our copy of the write
    // end still open, run_and_capture would never see the end of the output.
    Fd child_input, child_output;
    if (options.input == ChildStream::Pipe && !make_pipe(child_input, child.input)) return fail(os_error_text(errno));
    if (options.output == ChildStream::Pipe && !make_pipe(child.output, child_output)) return fail(os_error_text(errno));

    SpawnSetup setup;
    // The child carries out these actions in the order they are added. The streams come first
    // because the later closefrom closes the original pipe ends.
    setup.stream(STDIN_FILENO, options.input, child_input.get(), O_RDONLY);
    setup.stream(STDOUT_FILENO, options.output, child_output.get(), O_WRONLY);
    // There is no pipe for the error stream; a request for one becomes /dev/null.
    setup.stream(STDERR_FILENO, options.error == ChildStream::Pipe ? ChildStream::Null : options.error, -1, O_WRONLY);
    // Nothing else of ours reaches the child, even a descriptor someone forgot to mark.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
    // Takes effect before the exec, so a relative program path is looked up from the new folder.
    if (!options.folder.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, options.folder.c_str());
    // Our blocked signals and the ones we ignore are ours, not the child's.
    sigset_t no_signals, default_signals;
    sigemptyset(&no_signals);
    sigemptyset(&default_signals);
    // An ignored signal stays ignored across exec. run_in_foreground ignores SIGINT and SIGQUIT
    // before it spawns, and without this reset Ctrl+C would not reach its child either.
    sigaddset(&default_signals, SIGPIPE);
    sigaddset(&default_signals, SIGINT);
    sigaddset(&default_signals, SIGQUIT);
    posix_spawnattr_setsigmask(&setup.attributes, &no_signals);
    posix_spawnattr_setsigdefault(&setup.attributes, &default_signals);
    // Without these flags the mask and the default set are not applied.
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    auto args = c_strings(argv);
    char* const* envp = options.environment ? options.environment : environ;
    int rc = 0;
    // With a program given, that file runs and argv[0] is only the name it is told; otherwise
    // argv[0] is searched in PATH unless it holds a slash.
    if (!options.program.empty())
        rc = posix_spawn(&child.pid, options.program.c_str(), &setup.actions, &setup.attributes, args.data(), envp);
    else
        rc = posix_spawnp(&child.pid, args[0], &setup.actions, &setup.attributes, args.data(), envp);
    // The error number is the return value; errno is not set.
    if (rc != 0) return fail(os_error_text(rc));
    return child;
}

// Blocks until the child ends, and reaps it. Empty when a signal killed it or when there is no
// such child to wait for.
std::optional<int> wait_for_exit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
}

OwnedChild::~OwnedChild() {
    // Such a pid must not reach kill: 0 would address our whole process group, and -1 every
    // process we may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    (void)wait_for_exit(pid_);
}

// The outer optional is empty while the child still runs. Once it has ended the outer one is set,
// and the inner one holds the exit status, or nothing when there is none to report.
std::optional<std::optional<int>> OwnedChild::try_wait() {
    if (pid_ <= 0) return std::optional<int>();
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (done == 0) return std::nullopt;
    // The pid is no longer ours, so later calls and the destructor must leave it alone.
    pid_ = -1;
    if (done < 0 || !WIFEXITED(status)) return std::optional<int>();  // not exited, or reaped elsewhere
    return std::optional<int>(WEXITSTATUS(status));
}

// The signal is blocked for this thread while writing, and a pending one the write caused is
// taken off again.
bool write_to_pipe(const Fd& pipe, std::string_view data) {
    sigset_t pipe_signal, previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    sigset_t pending;
    sigpending(&pending);
    // Equal signals do not queue, so a SIGPIPE pending from before cannot be told from one caused
    // here. It is left for delivery under the old mask.
    const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
    bool ok = true;
    while (!data.empty()) {
        const ssize_t n = ::write(pipe.get(), data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EPIPE && !already_pending) {
                // The zero timeout takes the signal without waiting. Left pending, it would be
                // delivered when the mask is restored and by default end the process.
                const timespec no_wait{};
                while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
                }
            }
            ok = false;
            break;
        }
        // A pipe may accept only part of the data; the loop writes the rest.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return ok;
}

// Takes what the pipe holds now, up to the limit, without waiting for more. The pipe stays
// non-blocking afterwards.
std::string read_available(const Fd& pipe, std::size_t limit) {
    ::fcntl(pipe.get(), F_SETFL, ::fcntl(pipe.get(), F_GETFL) | O_NONBLOCK);
    std::string out(limit, '\0');
    std::size_t size = 0;
    while (size < limit) {
        const ssize_t n = ::read(pipe.get(), out.data() + size, limit - size);
        if (n < 0 && errno == EINTR) continue;
        // Ends on end of file and on errors alike, including EAGAIN for a pipe that is empty for
        // now, so an empty result does not tell them apart.
        if (n <= 0) break;
        size += static_cast<std::size_t>(n);
    }
    out.resize(size);
    return out;
}

// The thread outlives this call and therefore holds the pid by value. Nobody else may wait for
// that child afterwards.
void reap_in_background(pid_t pid) {
    if (pid <= 0) return;
    std::thread([pid] { wait_for_exit(pid); }).detach();
}

// Reads standard output to its end before waiting, as a child blocked on a full pipe would never
// exit. The pid is stored in child after the start and replaced by 0 after the wait; a failed
// start leaves child untouched.
std::optional<ProcessOutput> run_and_capture(const std::vector<std::string>& argv, std::atomic<pid_t>* child,
                                             std::size_t output_limit) {
    auto started = spawn_process(argv, {.output = ChildStream::Pipe});
    if (!started) return std::nullopt;
    if (child) child->store(started->pid);
    ProcessOutput out;
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(started->output.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Output beyond the limit is read and dropped, so the child can go on writing. With a
        // limit of 5000 and 4096 bytes held, 904 of the next chunk are kept; after that the room
        // is 0.
        const std::size_t room = output_limit - std::min(output_limit, out.standard_output.size());
        out.standard_output.append(chunk, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
    }
    started->output.reset();
    out.exit_status = wait_for_exit(started->pid).value_or(-1);
    if (child) child->store(0);
    return out;
}

// True says only that the program started; its exit status is dropped.
bool spawn_detached(const std::vector<std::string>& argv) {
    auto started = spawn_process(argv);
    if (!started) return false;
    reap_in_background(started->pid);
    return true;
}

CommandEnd run_in_foreground(const std::vector<std::string>& argv, char* const* environment) {
    CommandEnd end;
    // Ctrl+C at the terminal signals the whole foreground group. Ignoring it here lets the child
    // decide while we live on to report its status. The setting holds for the whole process, so
    // the old actions are put back at the end.
    struct sigaction ignore {}, old_int {}, old_quit {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &old_int);
    ::sigaction(SIGQUIT, &ignore, &old_quit);
    auto child = spawn_process(argv, {.input = ChildStream::Inherit,
                                      .output = ChildStream::Inherit,
                                      .error = ChildStream::Inherit,
                                      .environment = environment});
    if (!child) {
        // As a shell says it: 127 when there is no such program, 126 when it cannot run.
        const bool found = !argv.empty() && (argv[0].find('/') != std::string::npos ? ::access(argv[0].c_str(), F_OK) == 0
                                                                                     : find_program(argv[0]).has_value());
        end.status = found ? 126 : 127;
        end.error = argv.empty() ? std::string("kein Befehl angegeben") : child.error();
    } else {
        end.started = true;
        int status = 0;
        while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
        }
        // An exit with 3 gives 3; a child killed by SIGKILL, signal 9, gives 128 + 9 = 137.
        end.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
    }
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGQUIT, &old_quit, nullptr);
    return end;
}

// The start time in clock ticks since boot. Together with the pid it tells a process from a later
// one given the same number.
std::optional<std::uint64_t> process_start_time(pid_t pid) {
    auto stat = read_proc_stat(pid);
    if (!stat) return std::nullopt;
    const auto fields = stat_fields_after_name(*stat);
    // Index 0 is field 3, so the start time, field 22, is at index 19.
    if (fields.size() < 20) return std::nullopt;
    std::uint64_t ticks = 0;
    for (char c : fields[19]) {
        if (c < '0' || c > '9') return std::nullopt;
        ticks = ticks * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return ticks;
}

bool process_running(pid_t pid) {
    auto stat = read_proc_stat(pid);
    if (!stat) return false;
    const auto fields = stat_fields_after_name(*stat);
    // A zombie (Z) has ended but keeps its /proc entry until its parent reaps it, so a readable
    // entry alone proves nothing.
    return !fields.empty() && fields[0] != "Z" && fields[0] != "X";
}

// Linux appends " (deleted)" to the target when the program's file has been removed since the
// start.
std::optional<std::filesystem::path> process_image(pid_t pid) {
    std::error_code ec;
    auto image = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec) return std::nullopt;
    return image;
}

// The descriptor keeps referring to this process even when its number is reused later. A failed
// call hands -1 to Fd.
Fd open_process(pid_t pid) { return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

std::optional<std::vector<std::string>> process_command_line(pid_t pid) {
    const Fd file(::open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return std::nullopt;
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(file.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // The subtraction cannot wrap, because the loop ends as soon as the text reaches the
        // limit.
        text.append(chunk, std::min(static_cast<std::size_t>(n), kMaxCommandLine - text.size()));
        if (text.size() == kMaxCommandLine) break;
    }
    std::vector<std::string> args;
    for (std::size_t at = 0; at < text.size();) {
        // Each argument ends at its NUL, or at the end of the text when that was cut. Two NULs in
        // a row give an empty argument; an empty file gives an empty list.
        const auto end = std::min(text.find('\0', at), text.size());
        args.emplace_back(text, at, end - at);
        at = end + 1;
    }
    return args;
}

}  // namespace kelvara::platform
