/*
 * Writes, moves, locks and inspects files through Linux system calls, returning failures as error
 * text. A write fills and syncs a randomly named temporary file in the target's own folder, offers
 * its stamp to an optional callback, then renames it into place and syncs the folder. Until that
 * rename the target name keeps its old content, and a failure once the temporary file exists
 * unlinks it. Link resolution and the parent lookup turn a path into the real place it leads to.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <system_error>

#include "platform/os_error.hpp"
#include "platform/random.hpp"

namespace kelvara::platform {
namespace {

// A bare name such as "notes.txt" has an empty parent path, which the system calls would reject,
// so it becomes ".".
std::filesystem::path parent_or_current(const std::filesystem::path& path) {
    auto parent = path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

FolderSync folder_sync_for_tests = nullptr;

// Once the rename is done every reader sees the new file; a failing folder sync only means the
// rename may not have reached the device yet, so it must not turn the write into a failure.
void sync_folder_best_effort(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (folder_sync_for_tests ? folder_sync_for_tests : ::fsync)(fd);
    ::close(fd);
}

// One write may take only part of the bytes, so the loop resumes at `done`; a signal that
// interrupts it before any byte went out just repeats the call.
Status write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

Result<std::string> random_file_name(std::string_view prefix) {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::array<std::uint8_t, 6> bytes{};
    if (auto ok = fill_random(bytes); !ok) return fail(ok.error());
    std::string name(prefix);
    // 62 letters and digits; 248 = 4 × 62, so values below it keep every character equally likely.
    for (auto b : bytes) {
        // Bytes 248 to 255 would map to "a" to "h" a fifth time, against four for the other
        // characters, so they are drawn again.
        while (b >= 248) {
            std::array<std::uint8_t, 1> again{};
            if (auto ok = fill_random(again); !ok) return fail(ok.error());
            b = again[0];
        }
        name.push_back(kChars[b % 62]);
    }
    return name;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);
}

// Never waits: a lock held elsewhere returns WouldBlock at once. The zero l_len covers the whole
// file however it grows, and the lock belongs to this open file, so it lasts until the FileLock
// closes its descriptor.
std::expected<FileLock, LockError> lock_file_exclusive(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(LockError{LockFailure::Other, os_error_text(errno)});
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        // Saved first because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        const bool busy = error == EAGAIN || error == EACCES;
        return std::unexpected(LockError{busy ? LockFailure::WouldBlock : LockFailure::Other,
                                         os_error_text(busy ? EWOULDBLOCK : error)});
    }
    return FileLock(fd);
}

// Creates one level at a time: "a/b/c" tries "a", "a/b", then "a/b/c". EEXIST also comes back for
// a plain file of that name, hence the final stat, which follows links and insists on a folder.
Status create_folders(const std::filesystem::path& folder) {
    if (folder.empty()) return {};
    std::filesystem::path current;
    for (const auto& part : folder) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error_text(errno));
    }
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return fail(os_error_text(errno));
    if (!S_ISDIR(info.st_mode)) return fail(os_error_text(ENOTDIR));
    return {};
}

namespace {
// Folds the modification time into nanoseconds: 2 s and 5 ns become 2000000005.
FileStamp stamp_of(const struct stat& info) {
    return FileStamp{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                     static_cast<std::uint64_t>(info.st_size),
                     static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}
}  // namespace

Result<std::optional<FileStamp>> file_stamp(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        // A missing file is a successful answer without a stamp, so callers can tell it from a
        // failed lookup.
        if (errno == ENOENT) return std::optional<FileStamp>{};
        return fail(os_error_text(errno));
    }
    return std::optional<FileStamp>{stamp_of(info)};
}

Status write_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, Replace replace,
                             const BeforeRename& before_rename) {
    const auto folder = parent_or_current(path);
    if (auto ok = create_folders(folder); !ok) return ok;

    // Stays in the target's folder because rename cannot cross file systems.
    std::filesystem::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        auto name = random_file_name(".tmp");
        if (!name) return fail(name.error());
        temp = folder / *name;
        // O_EXCL refuses a name that already exists, even as a link, so another file is never
        // overwritten; only that case draws a new name.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return fail(os_error_text(errno));
    }
    if (fd < 0) return fail(os_error_text(EEXIST));

    auto written = write_all(fd, bytes);
    // Must come before the rename, or a crash could leave the final name pointing at content that
    // never reached the device.
    if (written && ::fsync(fd) != 0) written = fail(os_error_text(errno));
    FileStamp stamp;
    // Taken from the open descriptor after the last write. Renaming keeps inode, size and
    // modification time, so the stamp also fits the file under its final name.
    if (struct stat info {}; written && before_rename) {
        if (::fstat(fd, &info) == 0)
            stamp = stamp_of(info);
        else
            written = fail(os_error_text(errno));
    }
    if (::close(fd) != 0 && written) written = fail(os_error_text(errno));
    // Last point at which the caller can stop the replacement: an error here discards the
    // temporary file and leaves the target as it was.
    if (written && before_rename) written = before_rename(stamp);
    if (!written) {
        ::unlink(temp.c_str());
        return written;
    }

    if (auto moved = move_into_place(temp, path, replace); !moved) {
        ::unlink(temp.c_str());
        return moved;
    }
    return {};
}

Status move_into_place(const std::filesystem::path& from, const std::filesystem::path& to, Replace replace) {
    int rc;
    if (replace == Replace::Yes) {
        rc = ::rename(from.c_str(), to.c_str());
    } else {
        // The kernel checks for an existing target and renames in one step, so no other process
        // can create the name in between.
        rc = static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE));
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // File systems without RENAME_NOREPLACE: a hard link fails the same way on an existing name.
            rc = ::link(from.c_str(), to.c_str());
            if (rc == 0) ::unlink(from.c_str());
        }
    }
    if (rc != 0) return fail(os_error_text(errno));
    sync_folder_best_effort(parent_or_current(to));
    return {};
}

Status remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(os_error_text(errno));
    return {};
}

void set_folder_sync_for_tests(FolderSync sync) { folder_sync_for_tests = sync; }

// Follows links only in the last component. A dangling link yields the missing path it points to,
// so a write can create that file and keep the link.
Result<std::filesystem::path> resolve_link_target(const std::filesystem::path& path) {
    std::filesystem::path current = path;
    // As many links as the kernel follows in one lookup.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0) {
            if (errno == ENOENT) return current;
            return fail(os_error_text(errno));
        }
        if (!S_ISLNK(info.st_mode)) return current;
        std::array<char, PATH_MAX> target{};
        const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
        if (n < 0) return fail(os_error_text(errno));
        // readlink cuts long targets silently, so a full buffer may hold only part of one.
        if (static_cast<std::size_t>(n) == target.size()) return fail(os_error_text(ENAMETOOLONG));
        std::filesystem::path next(std::string(target.data(), static_cast<std::size_t>(n)));
        // A relative target counts from the link's folder, exactly as the kernel reads it.
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    return fail(os_error_text(ELOOP));
}

// The folder must exist, but the file itself need not, since only its parent is resolved.
Result<std::filesystem::path> canonical_parent(const std::filesystem::path& path) {
    std::error_code ec;
    auto folder = std::filesystem::canonical(parent_or_current(path), ec);
    if (ec) return fail(os_error_text(ec.value()));
    return folder;
}

}  // namespace kelvara::platform
