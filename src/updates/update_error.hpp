#pragma once
// Every way an update can fail, from the signed metadata to the installer's exit code. The
// user sees text(); tests look at the kind.
#include <expected>
#include <string>

namespace kelvara {

enum class UpdateFailure {
    // signed metadata
    MetadataTooLarge,
    InvalidJson,
    InvalidBase64,
    InvalidTrustKeys,  // detail
    UntrustedKey,
    BadSignature,
    InvalidManifest,  // detail
    Expired,
    // the stored update state
    StateIo,  // detail
    StateCorrupt,
    OlderRevision,
    SameRevisionDifferentData,
    NoSafeLocation,
    // check and download
    Connection,  // detail
    File,        // detail
    BadResponse,
    DownloadTooLarge,
    Mismatch,
    Timeout,
    BadClock,
    // handoff to the installer helper
    InvalidHandoff,
    OpenFailure,
    NotNewer,
    HelperNotReady,
    AppStillRunning,
    InstallationBusy,
    InstallerFailed,
};

struct UpdateError {
    UpdateFailure kind;
    std::string detail;

    std::string text() const;
    bool is_state_error() const;
};

template <class T>
using UpdateResult = std::expected<T, UpdateError>;

inline std::unexpected<UpdateError> update_fail(UpdateFailure kind, std::string detail = {}) {
    return std::unexpected(UpdateError{kind, std::move(detail)});
}

}  // namespace kelvara
