/*
 * Lists local folders and wraps a file descriptor for transfers. LocalFile owns its descriptor:
 * moving hands it over and leaves -1 behind, and close() or the destructor releases it. Reads and
 * writes carry their own offset and leave the descriptor's file position alone, so blocks can be
 * handled in any order. Except for the listing, which returns readable messages, errors come back
 * as errno values.
 */
#include "platform/local_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "platform/files.hpp"

namespace kelvara::platform {
namespace {

// The unsigned char parameter keeps bytes above 127 within the range std::tolower accepts.
std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

Result<std::vector<LocalEntry>> list_local_folder(const std::filesystem::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return fail("Lokaler Ordner kann nicht gelesen werden");
    std::vector<LocalEntry> entries;
    Status outcome;
    for (;;) {
        // readdir returns null both at the end and on an error; only errno, cleared beforehand,
        // tells them apart.
        errno = 0;
        const dirent* item = ::readdir(dir);
        if (!item) {
            if (errno != 0) outcome = fail("Lokaler Ordner kann nicht vollständig gelesen werden");
            break;
        }
        const std::string_view name = item->d_name;
        if (name == "." || name == "..") continue;
        // Checked before adding, so exactly 5000 entries pass and one more fails the whole
        // listing.
        if (entries.size() == kMaxLocalListing) {
            outcome = fail("Der Ordner enthält mehr als 5000 Einträge. Bitte einen kleineren Unterordner wählen.");
            break;
        }
        struct stat info {};
        // Looks the name up relative to the open folder, so renaming that folder meanwhile does no
        // harm. For a link, size and time are its own.
        if (::fstatat(::dirfd(dir), item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            outcome = fail("Dateiinformationen können nicht gelesen werden");
            break;
        }
        entries.push_back({std::string(name), folder / std::string(name), static_cast<std::uint64_t>(info.st_size),
                           static_cast<std::int64_t>(info.st_mtim.tv_sec), S_ISDIR(info.st_mode), S_ISLNK(info.st_mode)});
    }
    ::closedir(dir);
    // Every failure leaves the loop by break, so the folder is closed first and a partial list is
    // never returned.
    if (!outcome) return fail(outcome.error());
    std::ranges::sort(entries, [](const LocalEntry& a, const LocalEntry& b) {
        if (a.is_folder != b.is_folder) return a.is_folder;
        return lower(a.name) < lower(b.name);
    });
    return entries;
}

LocalFile& LocalFile::operator=(LocalFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

LocalFile::~LocalFile() {
    if (fd_ >= 0) ::close(fd_);
}

// The open succeeds for more than regular files, which is why info() reports whether it is one.
OsResult<LocalFile> LocalFile::open_for_reading(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    return LocalFile(fd);
}

OsResult<std::pair<LocalFile, std::filesystem::path>> LocalFile::create_new(const std::filesystem::path& folder,
                                                                          std::string_view prefix) {
    // O_EXCL makes the kernel refuse an existing name, and only that case draws a new one. After
    // 100 collisions the caller gets EEXIST.
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto name = random_file_name(prefix);
        if (!name) return std::unexpected(EIO);
        auto path = folder / *name;
        // 0666 so that the finished file gets the user's usual permissions through the umask.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) return std::pair{LocalFile(fd), std::move(path)};
        if (errno != EEXIST) return std::unexpected(errno);
    }
    return std::unexpected(EEXIST);
}

OsResult<LocalFileInfo> LocalFile::info() const {
    struct stat info {};
    if (::fstat(fd_, &info) != 0) return std::unexpected(errno);
    return LocalFileInfo{S_ISREG(info.st_mode), static_cast<std::uint64_t>(info.st_size),
                         static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

// A short read is continued, not returned. Asking for 10 bytes at offset 0 of a 6-byte file reads
// 6, then gets 0 at offset 6 and returns 6.
OsResult<std::size_t> LocalFile::read_at(std::span<std::uint8_t> out, std::uint64_t offset) const {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno);
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

OsResult<void> LocalFile::write_at(std::span<const std::uint8_t> bytes, std::uint64_t offset) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        // A write that makes no progress becomes EIO, as retrying it could loop forever. Bytes
        // written before a failure stay in the file.
        if (n <= 0) return std::unexpected(n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
    return {};
}

OsResult<void> LocalFile::sync() const {
    if (::fsync(fd_) != 0) return std::unexpected(errno);
    return {};
}

void LocalFile::start_writeback(std::uint64_t offset, std::uint64_t length) const {
    (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

OsResult<void> LocalFile::close() {
    // The descriptor is given up before closing, so even after an error the destructor cannot
    // close a number that may already belong to another file. A second call does nothing and
    // succeeds.
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return std::unexpected(errno);
    return {};
}

OsResult<bool> local_name_taken(const std::filesystem::path& path) {
    struct stat info {};
    // lstat looks at the link itself, so a dangling link still counts as taken.
    if (::lstat(path.c_str(), &info) == 0) return true;
    if (errno == ENOENT) return false;
    return std::unexpected(errno);
}

}  // namespace kelvara::platform
