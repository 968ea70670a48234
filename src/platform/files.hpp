#pragma once
// File operations with the guarantees the vault needs: exclusive lock files and writes that
// leave either the old or the new file, never a mix.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "util/result.hpp"

namespace kelvara::platform {

// An exclusive lock on a lock file, held until this handle is dropped. The file stays on disk.
class FileLock {
public:
    FileLock() = default;
    explicit FileLock(int fd) : fd_(fd) {}
    FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

enum class LockFailure { WouldBlock, Other };
struct LockError {
    LockFailure kind;
    std::string text;
};

// Creates the lock file (mode 0600, never truncated) and takes the lock without waiting.
std::expected<FileLock, LockError> lock_file_exclusive(const std::filesystem::path& path);

// Creates the folder and its missing ancestors with mode 0700.
Status create_folders(const std::filesystem::path& folder);

// One version of a file: a file replaced by a rename has another inode, one rewritten in place
// another modification time or size. The change time is left out, since a rename sets it.
struct FileStamp {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const FileStamp&) const = default;
};
// Absent when nothing is at `path`.
Result<std::optional<FileStamp>> file_stamp(const std::filesystem::path& path);

enum class Replace { Yes, No };
// Called with the stamp of the written temporary file just before it is renamed into place; an
// error stops the write, removes the temporary file and is returned.
using BeforeRename = std::function<Status(const FileStamp& written)>;
// Writes into a fresh temporary file beside `path`, syncs it, renames it into place and syncs
// the folder. With Replace::No an existing destination is an error and stays untouched.
// Success means the destination holds the new bytes: once the rename is done the result is
// success, whatever the folder sync afterwards says.
Status write_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, Replace replace,
                             const BeforeRename& before_rename = {});

// Renames `from` onto `to` (with Replace::No only while `to` does not exist) and syncs the folder.
Status move_into_place(const std::filesystem::path& from, const std::filesystem::path& to, Replace replace);

// Removes a file (not a folder); a file already gone is no error.
Status remove_file(const std::filesystem::path& path);

// `prefix` followed by six random letters and digits.
Result<std::string> random_file_name(std::string_view prefix);

// Test seam: replaces the folder fsync that follows the rename; nullptr restores ::fsync.
using FolderSync = int (*)(int fd);
void set_folder_sync_for_tests(FolderSync sync);

// Where a symbolic link at `path` finally points (through chains of links; a dangling link
// gives its missing target); `path` itself when it is no link. Writing there instead of over
// the link keeps the link, and whatever syncs its target, receiving every save.
Result<std::filesystem::path> resolve_link_target(const std::filesystem::path& path);

// The canonical absolute form of the folder that holds `path` (the current folder when the
// path has no parent).
Result<std::filesystem::path> canonical_parent(const std::filesystem::path& path);

}  // namespace kelvara::platform
