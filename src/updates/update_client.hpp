#pragma once
// Fetching the signed channel metadata and the installer it describes.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/https/https_client.hpp"
#include "updates/manifest.hpp"
#include "updates/update_config.hpp"
#include "updates/update_state.hpp"

namespace kelvara {

struct VerifiedUpdate {
    Manifest manifest;
    std::string envelope;  // exactly as the server sent it
    std::string payload_sha256;
};

// The installer in a private folder of its own; the folder goes when this is dropped.
class DownloadedUpdate {
public:
    DownloadedUpdate(std::filesystem::path folder, VerifiedUpdate update);
    DownloadedUpdate(DownloadedUpdate&& other) noexcept;
    DownloadedUpdate& operator=(DownloadedUpdate&&) = delete;
    DownloadedUpdate(const DownloadedUpdate&) = delete;
    ~DownloadedUpdate();

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path installer() const { return folder_ / "setup"; }
    const VerifiedUpdate& update() const { return update_; }

private:
    std::filesystem::path folder_;
    VerifiedUpdate update_;
};

struct CheckOutcome {
    std::optional<UpdateState> state;  // carries the recorded attempt even when the check failed
    UpdateResult<std::optional<VerifiedUpdate>> result;
};

// Records the attempt, fetches and verifies the channel metadata, applies the rollback rule
// and tells whether it names a version newer than `installed_version`.
CheckOutcome check_for_update(std::string_view installed_version, const UpdateState& state, const TrustKeySet& keys,
                              const UpdateConfig& config, platform::HttpsCancel* cancel = nullptr);

UpdateResult<DownloadedUpdate> download_update(const VerifiedUpdate& update, const UpdateConfig& config,
                                               platform::HttpsCancel* cancel = nullptr);

// Letters and digits from the system's random source, every one equally likely.
UpdateResult<std::string> random_alnum(std::size_t count);

// Current time as Unix seconds through the configured clock; BadClock before 1970.
UpdateResult<std::int64_t> read_unix_clock(const UpdateConfig& config);

}  // namespace kelvara
