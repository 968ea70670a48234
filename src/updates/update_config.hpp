#pragma once
// Where updates come from and who may sign them. The program takes these from its build
// settings; tests hand in their own server, key pair and short time limits.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kelvara {

inline constexpr const char* kInstalledVersion = "1.4.0";
inline constexpr const char* kUpdateProduct = "orvens-kelvara";
inline constexpr const char* kUpdateChannel = "stable";
inline constexpr const char* kUpdateTarget = "x86_64-unknown-linux-gnu";

struct UpdateConfig {
    std::string base_url;         // "https://host[:port]"; empty when this build has no update server
    std::string trust_keys_text;  // the trusted key file (JSON)
    std::string ca_file;          // extra certificate authorities; empty: the system's store
    std::optional<std::filesystem::path> state_folder;  // holds update-state.json and update-staging
    std::filesystem::path temp_folder;                  // parent of the private download folders

    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds read_timeout{30'000};
    std::chrono::milliseconds manifest_timeout{30'000};
    std::chrono::milliseconds download_timeout{900'000};
    std::chrono::milliseconds helper_ready_timeout{30'000};
    std::chrono::milliseconds helper_watchdog{60'000};
    std::chrono::milliseconds app_exit_timeout{30'000};

    std::function<std::int64_t()> unix_clock;  // empty: the system clock

    bool configured() const { return !base_url.empty() && !trust_keys_text.empty(); }
    // The server's host name without scheme and port.
    std::string host() const;
};

// The settings this program was built with, the local state folder and the system's temporary folder.
UpdateConfig build_update_config();

}  // namespace kelvara
