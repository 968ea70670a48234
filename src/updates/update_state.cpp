/*
 * Keeps the update state in a small JSON file and decides whether an offered revision may follow
 * the accepted one. Each load, save or change takes an exclusive lock first and holds it until its
 * file work is done. Reading checks the file's type and size, then the strict format, and then the
 * rules between the fields. A missing file counts as a fresh default state, while a damaged one is
 * an error and is left as it is.
 */
#include "updates/update_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "updates/manifest.hpp"
#include "util/json.hpp"

namespace kelvara {
namespace {

namespace fs = std::filesystem;

std::unexpected<UpdateError> io_fail(const std::string& detail) { return update_fail(UpdateFailure::StateIo, detail); }

// Revision 0 means that nothing has been accepted yet, so it must come without a hash; a higher
// revision must have one in lower-case hex. Negative attempt times are refused here, since the
// parser lets them through.
bool valid(const UpdateState& s) {
    if (s.last_attempt && *s.last_attempt < 0) return false;
    if (s.highest_revision == 0) return !s.accepted_payload_sha256;
    return s.accepted_payload_sha256 && is_lower_hex_digest(*s.accepted_payload_sha256);
}

}  // namespace

UpdateResult<UpdateState> parse_update_state(std::string_view text) {
    auto parsed = parse_json_strict(text);
    if (!parsed || !parsed->is_object()) return update_fail(UpdateFailure::StateCorrupt);
    const json& r = *parsed;
    // Unknown keys are refused rather than ignored, so a field added to the state must be added
    // here too.
    for (const auto& [key, value] : r.items()) {
        if (key != "automatic" && key != "last_attempt" && key != "highest_revision" &&
            key != "accepted_payload_sha256")
            return update_fail(UpdateFailure::StateCorrupt);
    }
    // Checked before the lookups below, because operator[] on a const JSON object requires the key
    // to exist.
    if (!r.contains("automatic") || !r.contains("highest_revision")) return update_fail(UpdateFailure::StateCorrupt);
    UpdateState s;
    if (!r["automatic"].is_boolean() || !r["highest_revision"].is_number_unsigned())
        return update_fail(UpdateFailure::StateCorrupt);
    s.automatic = r["automatic"].get<bool>();
    s.highest_revision = r["highest_revision"].get<std::uint64_t>();
    if (r.contains("last_attempt") && !r["last_attempt"].is_null()) {
        const json& v = r["last_attempt"];
        if (!v.is_number_integer()) return update_fail(UpdateFailure::StateCorrupt);
        if (v.is_number_unsigned()) {
            // 9223372036854775807 still fits, but one more would turn negative in the conversion
            // to a signed number.
            if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return update_fail(UpdateFailure::StateCorrupt);
        }
        s.last_attempt = v.get<std::int64_t>();
    }
    if (r.contains("accepted_payload_sha256") && !r["accepted_payload_sha256"].is_null()) {
        if (!r["accepted_payload_sha256"].is_string()) return update_fail(UpdateFailure::StateCorrupt);
        s.accepted_payload_sha256 = r["accepted_payload_sha256"].get<std::string>();
    }
    if (!valid(s)) return update_fail(UpdateFailure::StateCorrupt);
    return s;
}

std::string serialize_update_state(const UpdateState& s) {
    ordered_json r;
    r["automatic"] = s.automatic;
    // Unset values are written as null, which the parser treats like a missing key.
    r["last_attempt"] = s.last_attempt ? ordered_json(*s.last_attempt) : ordered_json(nullptr);
    r["highest_revision"] = s.highest_revision;
    r["accepted_payload_sha256"] =
        s.accepted_payload_sha256 ? ordered_json(*s.accepted_payload_sha256) : ordered_json(nullptr);
    return r.dump(2) + "\n";
}

namespace {

// The folder has to exist before the lock file can be created in it. The lock sits on a file
// beside the state file, so replacing the state file does not replace what others are locking.
UpdateResult<platform::FileLock> lock_state(const fs::path& folder) {
    if (auto made = platform::create_folders(folder); !made) return io_fail(made.error());
    auto lock = platform::lock_file_exclusive(folder / (std::string(kUpdateStateFile) + ".lock"));
    if (!lock) return io_fail(lock.error().text);
    return std::move(*lock);
}

UpdateResult<UpdateState> read_state(const fs::path& folder) {
    const fs::path path = folder / kUpdateStateFile;
    // O_NOFOLLOW makes a symbolic link at this path fail as StateIo. O_NONBLOCK keeps the open
    // from hanging on a named pipe, which the file type check below then reports as corrupt.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return UpdateState{};
        return io_fail(platform::os_error_text(errno));
    }
    struct stat info {};
    std::string text;
    bool corrupt = false;
    if (::fstat(fd, &info) != 0) {
        // Saved first because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        return io_fail(platform::os_error_text(error));
    }
    if (!S_ISREG(info.st_mode) || info.st_size > static_cast<off_t>(kMaxStateFileBytes)) {
        corrupt = true;
    } else {
        // One byte more than allowed tells a file that grew since fstat.
        text.resize(kMaxStateFileBytes + 1);
        std::size_t got = 0;
        for (;;) {
            const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                const int error = errno;
                ::close(fd);
                return io_fail(platform::os_error_text(error));
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
            // A full buffer means the limit is already exceeded by one byte, so there is no need
            // to read the rest.
            if (got == text.size()) break;
        }
        text.resize(got);
        corrupt = got > kMaxStateFileBytes;
    }
    ::close(fd);
    if (corrupt) return update_fail(UpdateFailure::StateCorrupt);
    return parse_update_state(text);
}

UpdateResult<void> write_state(const fs::path& folder, const UpdateState& state) {
    const std::string text = serialize_update_state(state);
    auto written = platform::write_file_atomically(
        folder / kUpdateStateFile, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
        platform::Replace::Yes);
    if (!written) return io_fail(written.error());
    return {};
}

}  // namespace

UpdateResult<UpdateState> load_update_state(const std::optional<fs::path>& folder) {
    if (!folder) return update_fail(UpdateFailure::NoSafeLocation);
    auto lock = lock_state(*folder);
    if (!lock) return std::unexpected(lock.error());
    return read_state(*folder);
}

// Replaces the whole file without reading it, so the caller has to pass a complete state.
UpdateResult<void> save_update_state(const std::optional<fs::path>& folder, const UpdateState& state) {
    if (!folder) return update_fail(UpdateFailure::NoSafeLocation);
    auto lock = lock_state(*folder);
    if (!lock) return std::unexpected(lock.error());
    return write_state(*folder, state);
}

// Reading, changing and writing happen under one lock, so no other holder of the lock can write in
// between. change runs while the lock is held.
UpdateResult<UpdateState> update_state_locked(const std::optional<fs::path>& folder,
                                              const std::function<UpdateResult<UpdateState>(const UpdateState&)>& change) {
    if (!folder) return update_fail(UpdateFailure::NoSafeLocation);
    auto lock = lock_state(*folder);
    if (!lock) return std::unexpected(lock.error());
    auto current = read_state(*folder);
    if (!current) return current;
    auto changed = change(*current);
    // An error from change is passed on with nothing written. An unchanged state skips the write
    // as well, so a missing file stays missing.
    if (!changed || *changed == *current) return changed;
    if (auto written = write_state(*folder, *changed); !written) return std::unexpected(written.error());
    return changed;
}

UpdateResult<UpdateState> accept_revision(const UpdateState& state, std::uint64_t revision,
                                          const std::string& payload_sha256) {
    if (revision < state.highest_revision) return update_fail(UpdateFailure::OlderRevision);
    if (revision == state.highest_revision) {
        // Seeing the accepted data again is fine and returns the state unchanged. Revision 0
        // against a fresh state ends here as an error, because an unset hash never equals a given
        // one.
        if (state.accepted_payload_sha256 != payload_sha256) return update_fail(UpdateFailure::SameRevisionDifferentData);
        return state;
    }
    UpdateState next = state;
    next.highest_revision = revision;
    next.accepted_payload_sha256 = payload_sha256;
    return next;
}

}  // namespace kelvara
