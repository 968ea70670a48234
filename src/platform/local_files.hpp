#pragma once
// The local side of file transfers: folder listings and files opened without following links.
// Failures are errno values; the caller knows which step failed and what to tell the user.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace kelvara::platform {

struct LocalEntry {
    std::string name;
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // seconds since 1970
    bool is_folder = false;
    bool is_link = false;
};

inline constexpr std::size_t kMaxLocalListing = 5000;
// Folders first, then names compared in lower case; links are listed, never followed.
Result<std::vector<LocalEntry>> list_local_folder(const std::filesystem::path& folder);

struct LocalFileInfo {
    bool regular = false;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
};

template <class T>
using OsResult = std::expected<T, int>;

class LocalFile {
public:
    LocalFile() = default;
    LocalFile(LocalFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    LocalFile& operator=(LocalFile&& other) noexcept;
    LocalFile(const LocalFile&) = delete;
    LocalFile& operator=(const LocalFile&) = delete;
    ~LocalFile();

    // For reading; a link gives ELOOP, and a FIFO or device never blocks the open.
    static OsResult<LocalFile> open_for_reading(const std::filesystem::path& path);
    // A new file `prefix` + random characters in `folder`, never an existing one.
    static OsResult<std::pair<LocalFile, std::filesystem::path>> create_new(const std::filesystem::path& folder,
                                                                         std::string_view prefix);

    OsResult<LocalFileInfo> info() const;
    // Up to `out.size()` bytes; fewer only at the end of the file.
    OsResult<std::size_t> read_at(std::span<std::uint8_t> out, std::uint64_t offset) const;
    OsResult<void> write_at(std::span<const std::uint8_t> bytes, std::uint64_t offset) const;
    OsResult<void> sync() const;
    // Starts putting this range on the disk without waiting for it, so that a later sync() has
    // less left to wait for. Only a hint: a failure shows in sync().
    void start_writeback(std::uint64_t offset, std::uint64_t length) const;
    OsResult<void> close();

private:
    explicit LocalFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Whether anything (a link included) has this name; errors other than "missing" are failures.
OsResult<bool> local_name_taken(const std::filesystem::path& path);

}  // namespace kelvara::platform
