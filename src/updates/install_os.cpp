/*
 * Provides the Linux file, folder, process and pipe operations that a handoff to the update helper
 * is built from. Files are opened first and examined through the descriptor, so a path that
 * changes afterwards cannot swap the file being hashed or copied. InvalidHandoff reports an object
 * of the wrong kind, owner or length, while OpenFailure reports that opening, reading, writing or
 * starting something failed. The functions share no state, and output files are written through
 * write_fully.
 */
#include "updates/install_os.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/process.hpp"
#include "util/text.hpp"

namespace kelvara::install {
namespace {

// 256 MiB (256 * 1024 * 1024 bytes). A longer length is refused before anything is read.
constexpr std::uint64_t kMaxLength = 268'435'456;

}  // namespace

// The start time tells this process from a later one that was given the same pid. It is 0 when it
// could not be read.
ProcessIdentity own_identity() { return {::getpid(), platform::process_start_time(::getpid()).value_or(0)}; }

UpdateResult<Fd> open_regular(const fs::path& path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the kind is checked
    // only afterwards, on the descriptor. O_NOFOLLOW refuses a link in the last path component
    // only.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ELOOP) return update_fail(UpdateFailure::InvalidHandoff);
        return update_fail(UpdateFailure::OpenFailure);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return update_fail(UpdateFailure::OpenFailure);
    if (!S_ISREG(info.st_mode)) return update_fail(UpdateFailure::InvalidHandoff);
    return fd;
}

UpdateResult<Fd> open_directory(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        // With O_DIRECTORY and O_NOFOLLOW together, a symbolic link may be reported as ENOTDIR
        // rather than ELOOP, so both count as the wrong kind.
        if (errno == ELOOP || errno == ENOTDIR) return update_fail(UpdateFailure::InvalidHandoff);
        return update_fail(UpdateFailure::OpenFailure);
    }
    return fd;
}

std::optional<std::uint64_t> file_size(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

UpdateResult<std::string> hash_file(int fd, std::uint64_t length) {
    // If the size cannot be read, file_size is empty, which compares unequal to any length and is
    // refused too.
    if (length == 0 || length > kMaxLength || file_size(fd) != length) return update_fail(UpdateFailure::InvalidHandoff);
    crypto_hash_sha256_state hash;
    crypto_hash_sha256_init(&hash);
    std::vector<std::uint8_t> piece(65536);
    std::uint64_t total = 0;
    for (off_t offset = 0;;) {
        // pread leaves the descriptor's own position alone, so the same descriptor can be hashed
        // and copied in either order.
        const ssize_t n = ::pread(fd, piece.data(), piece.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return update_fail(UpdateFailure::OpenFailure);
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        // Catches a file that grew after the size check; the test after the loop catches one that
        // shrank.
        if (total > length) return update_fail(UpdateFailure::InvalidHandoff);
        crypto_hash_sha256_update(&hash, piece.data(), static_cast<std::size_t>(n));
        offset += n;
    }
    if (total != length) return update_fail(UpdateFailure::InvalidHandoff);
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256_final(&hash, digest.data());
    return hex_encode(digest);
}

UpdateResult<void> copy_file(int source, const fs::path& target, std::uint64_t length, mode_t mode) {
    if (length == 0 || length > kMaxLength || file_size(source) != length) return update_fail(UpdateFailure::InvalidHandoff);
    // O_EXCL makes an existing target an error, so nothing is overwritten. The new file stays on
    // disk if a later step fails, and a second try under the same name then fails here.
    Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out.valid()) return update_fail(UpdateFailure::OpenFailure);
    std::array<std::uint8_t, 8192> buffer{};
    std::uint64_t copied = 0;
    for (off_t offset = 0; copied <= length;) {
        // Asks for up to one byte more than expected, to notice a source that grew. For length
        // 10000 the reads want 8192, then 1809; an unchanged file yields 1808 and then end of
        // file, while a longer one brings copied to 10001 and fails below.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length + 1 - copied));
        const ssize_t n = ::pread(source, buffer.data(), want, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return update_fail(UpdateFailure::OpenFailure);
        if (n == 0) break;
        if (!write_fully(out.get(), std::span(buffer.data(), static_cast<std::size_t>(n))))
            return update_fail(UpdateFailure::OpenFailure);
        copied += static_cast<std::uint64_t>(n);
        offset += n;
    }
    if (copied != length) return update_fail(UpdateFailure::InvalidHandoff);
    // Success is reported only once the data has been flushed to disk.
    if (::fsync(out.get()) != 0) return update_fail(UpdateFailure::OpenFailure);
    return {};
}

UpdateResult<void> write_new_file(const fs::path& target, std::span<const std::uint8_t> bytes) {
    Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid() || !write_fully(out.get(), bytes) || ::fsync(out.get()) != 0)
        return update_fail(UpdateFailure::OpenFailure);
    return {};
}

// Returns at most limit bytes: a longer file is cut there without an error, and an empty one gives
// an empty string.
UpdateResult<std::string> read_small_file(const fs::path& path, std::size_t limit) {
    auto fd = open_regular(path);
    if (!fd) return std::unexpected(fd.error());
    std::string text(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
        const ssize_t n = ::read(fd->get(), text.data() + got, limit - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return update_fail(UpdateFailure::OpenFailure);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    return text;
}

// Creates missing parents one by one: for "/a/b" it tries "/", "/a" and "/a/b", and accepts those
// that exist. Only the last folder is checked for owner and mode; existing parents keep theirs.
UpdateResult<void> ensure_private_folder(const fs::path& folder) {
    std::error_code ec;
    fs::path current;
    for (const auto& part : folder) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return update_fail(UpdateFailure::OpenFailure);
    }
    struct stat info {};
    // lstat does not follow a link in the last place, so a link to a folder is refused as not
    // being a directory. This has to come before chmod, which would follow it.
    if (::lstat(folder.c_str(), &info) != 0) return update_fail(UpdateFailure::OpenFailure);
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) return update_fail(UpdateFailure::InvalidHandoff);
    if ((info.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
        return update_fail(UpdateFailure::OpenFailure);
    return {};
}

// False means that the name is already taken, by whatever kind of object, so a caller can tell
// this from a real failure and pick another name.
UpdateResult<bool> create_private_folder(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0) {
        if (errno == EEXIST) return false;
        return update_fail(UpdateFailure::OpenFailure);
    }
    // The umask may have taken bits away, never added any; set the mode exactly.
    if (::chmod(folder.c_str(), 0700) != 0) return update_fail(UpdateFailure::OpenFailure);
    return true;
}

// Returns while the child is running. The caller receives the pid and both pipe ends, and has to
// wait for the child itself.
UpdateResult<Child> spawn_piped(const fs::path& program, const std::vector<std::string>& args) {
    auto child = platform::spawn_process(
        args, {.program = program, .input = platform::ChildStream::Pipe, .output = platform::ChildStream::Pipe});
    if (!child) return update_fail(UpdateFailure::OpenFailure);
    return Child{child->pid, std::move(child->input), std::move(child->output)};
}

// Blocks until the program ends; the result is empty if it could not be started.
std::optional<int> run_and_wait(const fs::path& program, const std::vector<std::string>& args, const fs::path& folder) {
    auto child = platform::spawn_process(args, {.program = program, .folder = folder});
    if (!child) return std::nullopt;
    return platform::wait_for_exit(child->pid);
}

// Writes everything or returns false, continuing after partial writes. SIGPIPE is blocked for this
// thread meanwhile, so a reader that has gone away shows up as EPIPE instead of ending the
// process.
bool write_fully(int fd, std::span<const std::uint8_t> bytes) {
    sigset_t pipe_signal, previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    bool ok = true;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            if (errno == EPIPE) {
                // Take the signal this write raised, so it never reaches the process.
                const timespec zero{0, 0};
                sigtimedwait(&pipe_signal, nullptr, &zero);
            }
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Must come after the pending SIGPIPE was taken: unblocking first would deliver it.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return ok;
}

// A result shorter than count means that time ran out, the stream ended or reading failed; callers
// have to compare the size.
std::vector<std::uint8_t> read_exactly(int fd, std::size_t count, int timeout_ms) {
    std::vector<std::uint8_t> out(count);
    std::size_t got = 0;
    // One deadline covers the whole read, so a slow sender cannot extend it: with 1000 ms, data
    // arriving after 600 ms leaves at most 400 ms for the rest.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        const ssize_t n = ::read(fd, out.data() + got, count - got);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

// Compares text exactly with the kernel's link target, which is absolute and has its links
// resolved, so the images must be given in that form.
bool any_process_runs(const std::vector<fs::path>& images) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return true;  // cannot tell: do not risk replacing a running program
    bool found = false;
    while (dirent* entry = ::readdir(proc)) {
        const std::string_view name(entry->d_name);
        // Only the all-digit entries of /proc are processes.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
        std::error_code ec;
        const auto image = fs::read_symlink(fs::path("/proc") / name / "exe", ec);
        // The link cannot be read if, for example, the process ended after it was listed; such
        // entries are passed over.
        if (ec) continue;
        std::string text = image.string();
        // A replaced or deleted image is still the program that runs.
        if (text.ends_with(" (deleted)")) text.resize(text.size() - 10);
        for (const auto& candidate : images)
            if (text == candidate.string()) found = true;
        if (found) break;
    }
    ::closedir(proc);
    return found;
}

// Tries the dialog programs in order and blocks until the one shown is closed. If none is found or
// none could show itself, the text goes to standard error.
void show_warning(const std::string& caption, const std::string& text) {
    const std::vector<std::vector<std::string>> dialogs = {
        {"zenity", "--warning", "--no-markup", "--title=" + caption, "--text=" + text},
        {"kdialog", "--title", caption, "--sorry", text},
        {"xmessage", "-center", "-title", caption, text},
    };
    for (const auto& dialog : dialogs) {
        auto program = platform::find_program(dialog[0]);
        if (!program) continue;
        std::vector<std::string> args = dialog;
        args[0] = program->string();
        // 0: confirmed, 1: closed; anything else means it could not show itself.
        const auto status = run_and_wait(*program, args, {});
        if (status && (*status == 0 || *status == 1)) return;
    }
    std::fprintf(stderr, "%s\n\n%s\n", caption.c_str(), text.c_str());
}

}  // namespace kelvara::install
