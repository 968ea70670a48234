/*
 * Looks for a newer release and downloads its installer in two separate steps. check_for_update
 * records the attempt, fetches the envelope, has it verified and stores the accepted revision
 * before it compares versions. download_update takes the resulting VerifiedUpdate, streams the
 * installer into a new private folder while hashing it, and gives the file its final name only
 * once size and hash match. The returned DownloadedUpdate owns that folder and deletes it when
 * destroyed, so it must live as long as the installer is needed.
 */
#include "updates/update_client.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "platform/os_error.hpp"
#include "platform/random.hpp"
#include "updates/https_get.hpp"
#include "util/text.hpp"

namespace kelvara {
namespace {

namespace fs = std::filesystem;

// Errors are dropped because the caller is a destructor, which has no way to report them.
void remove_folder_best_effort(const fs::path& folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);
}

// mkdir fails on an existing name, even a symbolic link, so success means the folder is new and
// was created with access for this user only. Only a name collision is retried; other errors end
// the loop at once.
UpdateResult<fs::path> make_private_folder(const fs::path& parent) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto suffix = random_alnum(16);
        if (!suffix) return std::unexpected(suffix.error());
        fs::path folder = parent / ("orvens-verified-update-" + *suffix);
        if (::mkdir(folder.c_str(), 0700) == 0) return folder;
        if (errno != EEXIST) return update_fail(UpdateFailure::File, platform::os_error_text(errno));
    }
    return update_fail(UpdateFailure::File, platform::os_error_text(EEXIST));
}

}  // namespace

// One block of 32 bytes yields 31 usable characters on average, so short names usually need one
// round. If the random source fails, the call fails too; there is no weaker fallback.
UpdateResult<std::string> random_alnum(std::size_t count) {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string out;
    while (out.size() < count) {
        std::array<std::uint8_t, 32> bytes{};
        if (!platform::fill_random(bytes)) return update_fail(UpdateFailure::OpenFailure);
        // 248 = 4 × 62: values below it keep all 62 characters equally likely.
        for (auto b : bytes)
            if (b < 248 && out.size() < count) out.push_back(kChars[b % 62]);
    }
    return out;
}

// The clock in the config replaces the system clock when set. A time before 1970 is BadClock, so
// callers work with non-negative seconds.
UpdateResult<std::int64_t> read_unix_clock(const UpdateConfig& config) {
    const std::int64_t now = config.unix_clock ? config.unix_clock()
                                               : std::chrono::duration_cast<std::chrono::seconds>(
                                                     std::chrono::system_clock::now().time_since_epoch())
                                                     .count();
    if (now < 0) return update_fail(UpdateFailure::BadClock);
    return now;
}

DownloadedUpdate::DownloadedUpdate(fs::path folder, VerifiedUpdate update)
    : folder_(std::move(folder)), update_(std::move(update)) {}

// The source's folder is explicitly emptied, since a moved-from path has no guaranteed value and
// the source's destructor would otherwise delete the folder now owned here.
DownloadedUpdate::DownloadedUpdate(DownloadedUpdate&& other) noexcept
    : folder_(std::exchange(other.folder_, {})), update_(std::move(other.update_)) {}

DownloadedUpdate::~DownloadedUpdate() {
    // An empty path marks a moved-from object that owns nothing.
    if (!folder_.empty()) remove_folder_best_effort(folder_);
}

CheckOutcome check_for_update(std::string_view installed_version, const UpdateState& state, const TrustKeySet& keys,
                              const UpdateConfig& config, platform::HttpsCancel* cancel) {
    // Starts with the caller's state and an empty optional, which means success without a newer
    // version. out.state changes only after a save has succeeded, so callers never receive a state
    // that was not stored.
    CheckOutcome out{state, std::optional<VerifiedUpdate>{}};
    auto installed = parse_release_version(installed_version);
    if (!installed) {
        out.result = update_fail(UpdateFailure::InvalidManifest, installed.error());
        return out;
    }
    auto now = read_unix_clock(config);
    if (!now) {
        out.result = std::unexpected(now.error());
        return out;
    }
    UpdateState attempted = state;
    attempted.last_attempt = *now;
    // Saved before any network access, so a failed or interrupted fetch still counts as an
    // attempt. If saving fails, nothing is fetched.
    if (auto saved = save_update_state(config.state_folder, attempted); !saved) {
        out.result = std::unexpected(saved.error());
        return out;
    }
    out.state = attempted;
    const UpdateState& current = *out.state;

    std::string body;
    HttpsRequest request{.url = config.base_url + "/kelvara/stable.json",
                         .limit = kMaxEnvelopeBytes,
                         .expected_length = std::nullopt,
                         .connect_timeout = config.connect_timeout,
                         .read_timeout = config.read_timeout,
                         .total_timeout = config.manifest_timeout,
                         .timeout_failure = UpdateFailure::Connection,
                         .ca_file = config.ca_file,
                         .cancel = cancel};
    auto fetched = https_get(request, [&](std::span<const std::uint8_t> chunk) -> UpdateResult<void> {
        body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        return {};
    });
    if (!fetched) {
        out.result = std::unexpected(fetched.error());
        return out;
    }
    // The clock is read again because the fetch may have taken up to manifest_timeout, and expiry
    // is judged at the time of verification.
    auto verify_now = read_unix_clock(config);
    if (!verify_now) {
        out.result = std::unexpected(verify_now.error());
        return out;
    }
    auto verified = verify_update_envelope(body, keys, *verify_now, config.base_url);
    if (!verified) {
        out.result = std::unexpected(verified.error());
        return out;
    }
    auto accepted = accept_revision(current, verified->manifest.revision, verified->payload_sha256);
    if (!accepted) {
        out.result = std::unexpected(accepted.error());
        return out;
    }
    // Written only when something changed. This happens before the version comparison, so an
    // accepted revision is remembered even when it offers nothing newer.
    if (*accepted != current) {
        if (auto saved = save_update_state(config.state_folder, *accepted); !saved) {
            out.result = std::unexpected(saved.error());
            return out;
        }
        out.state = *accepted;
    }
    // Dereferencing without a check is fine here, as verification has already parsed this version
    // successfully. The comparison is numeric, so 1.10.0 is newer than 1.9.3; an equal or older
    // version leaves the optional empty. The envelope text is kept alongside the manifest.
    if (*parse_release_version(verified->manifest.version) > *installed)
        out.result = VerifiedUpdate{std::move(verified->manifest), std::move(body), std::move(verified->payload_sha256)};
    return out;
}

UpdateResult<DownloadedUpdate> download_update(const VerifiedUpdate& update, const UpdateConfig& config,
                                               platform::HttpsCancel* cancel) {
    auto now = read_unix_clock(config);
    if (!now) return std::unexpected(now.error());
    if (auto valid = validate_manifest(update.manifest, *now, config.base_url); !valid)
        return std::unexpected(valid.error());
    // Covers the whole download, file creation and flush included. The steady clock is used so
    // that changes to the system time do not move it.
    const auto deadline = std::chrono::steady_clock::now() + config.download_timeout;

    auto folder = make_private_folder(config.temp_folder);
    if (!folder) return std::unexpected(folder.error());
    DownloadedUpdate result(*folder, update);  // removes the folder on every early return

    fs::path partial;
    int fd = -1;
    // O_EXCL guarantees a new file, and a taken name leads to another attempt with a new suffix.
    // After 100 collisions fd is still -1, which the check below the loop reports.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        auto suffix = random_alnum(12);
        if (!suffix) return std::unexpected(suffix.error());
        partial = *folder / (".orvens-download-" + *suffix);
        fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            return update_fail(UpdateFailure::File, "Lokale Temporärdatei konnte nicht erstellt werden.");
    }
    if (fd < 0) return update_fail(UpdateFailure::File, "Lokale Temporärdatei konnte nicht erstellt werden.");

    crypto_hash_sha256_state hash;
    crypto_hash_sha256_init(&hash);
    std::uint64_t count = 0;
    // Time already spent on the folder and file is deducted. If nothing is left, the request still
    // gets 1 ms, so the timeout is never zero or negative.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    HttpsRequest request{.url = update.manifest.url,
                         .limit = update.manifest.size,
                         .expected_length = update.manifest.size,
                         .connect_timeout = config.connect_timeout,
                         .read_timeout = config.read_timeout,
                         .total_timeout = std::max(left, std::chrono::milliseconds(1)),
                         .timeout_failure = UpdateFailure::Timeout,
                         .ca_file = config.ca_file,
                         .cancel = cancel};
    // Each chunk is hashed and counted as it arrives, so the file need not be read back. write may
    // accept only part of a chunk, hence the inner loop; an interrupted call is repeated, and
    // other errors are returned to https_get.
    auto fetched = https_get(request, [&](std::span<const std::uint8_t> chunk) -> UpdateResult<void> {
        crypto_hash_sha256_update(&hash, chunk.data(), chunk.size());
        count += chunk.size();
        std::size_t done = 0;
        while (done < chunk.size()) {
            const ssize_t n = ::write(fd, chunk.data() + done, chunk.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return update_fail(UpdateFailure::File, platform::os_error_text(errno));
            done += static_cast<std::size_t>(n);
        }
        return {};
    });
    // fd is a plain integer, so each exit from here on has to close it itself. The partial file
    // disappears with the folder when `result` is destroyed.
    if (!fetched) {
        ::close(fd);
        return std::unexpected(fetched.error());
    }
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256_final(&hash, digest.data());
    if (count != update.manifest.size || hex_encode(digest) != update.manifest.sha256) {
        ::close(fd);
        return update_fail(UpdateFailure::Mismatch);
    }
    // Flushed before the rename, so the final name is not given to data that has yet to reach the
    // disk. Two statements rather than one && expression, so the descriptor is closed even when
    // the flush fails.
    const bool flushed = ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!flushed || !closed) return update_fail(UpdateFailure::File, platform::os_error_text(errno));
    // The request's own timeout does not cover the flush, so the deadline is checked once more.
    if (std::chrono::steady_clock::now() > deadline) return update_fail(UpdateFailure::Timeout);
    const fs::path installer = result.installer();
    // With RENAME_NOREPLACE an existing target makes the call fail, whereas a plain rename would
    // silently replace it.
    if (::syscall(SYS_renameat2, AT_FDCWD, partial.c_str(), AT_FDCWD, installer.c_str(), RENAME_NOREPLACE) != 0)
        return update_fail(UpdateFailure::File,
                           "Download konnte nicht übernommen werden; vorhandene Zieldatei und Berechtigungen prüfen.");
    // Moves the object into the returned value, which leaves the local one with an empty path, so
    // its destructor keeps the folder.
    return result;
}

}  // namespace kelvara
