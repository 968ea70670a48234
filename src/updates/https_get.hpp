#pragma once
// One HTTPS GET (through the program's one HTTPS client) under the update server's response
// rules: status 200 only, no redirect, no partial or encoded body, and a length limit checked on
// the declared length and while the body arrives in chunks.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "platform/https/https_client.hpp"
#include "updates/update_error.hpp"

namespace kelvara {

struct HttpsRequest {
    std::string url;
    std::uint64_t limit = 0;                       // bytes; more is DownloadTooLarge
    std::optional<std::uint64_t> expected_length;  // a declared length other than this is Mismatch
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds read_timeout{30'000};  // no byte for this long ends the request
    std::chrono::milliseconds total_timeout{30'000};
    UpdateFailure timeout_failure = UpdateFailure::Connection;
    std::string ca_file;                          // empty: the system's certificate store
    platform::HttpsCancel* cancel = nullptr;      // fired: the request ends at once
};

inline constexpr const char* kUpdaterUserAgent = "Orvens-Kelvara-Updater/1";

// Calls `sink` for every chunk of the body; an error from it ends the request with that error.
UpdateResult<void> https_get(const HttpsRequest& request,
                             const std::function<UpdateResult<void>(std::span<const std::uint8_t>)>& sink);

}  // namespace kelvara
