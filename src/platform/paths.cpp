/*
 * Finds folders through environment variables and accepts a folder value only when it starts with
 * a slash, so a relative one counts as unset. The data and state folders fall back on a place
 * under the home folder; the runtime folder has no fallback and must also pass the check for a
 * private folder. No folder is created here.
 */
#include "platform/paths.hpp"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvara::platform {
namespace {

std::optional<std::filesystem::path> absolute_variable(const char* variable) {
    if (const char* value = std::getenv(variable); value && value[0] == '/') return std::filesystem::path(value);
    return std::nullopt;
}

// With XDG_DATA_HOME unset and HOME at /home/u, data_folder gives
// /home/u/.local/share/norlan/Kelvara/data.
std::optional<std::filesystem::path> xdg_folder(const char* variable, const char* fallback_under_home) {
    std::filesystem::path base;
    if (auto value = absolute_variable(variable)) {
        base = std::move(*value);
    } else if (auto home = home_folder()) {
        base = *home / fallback_under_home;
    } else {
        return std::nullopt;
    }
    return base / "norlan" / "Kelvara" / "data";
}

}  // namespace

std::optional<std::filesystem::path> data_folder() { return xdg_folder("XDG_DATA_HOME", ".local/share"); }
std::optional<std::filesystem::path> state_folder() { return xdg_folder("XDG_STATE_HOME", ".local/state"); }
std::optional<std::filesystem::path> home_folder() { return absolute_variable("HOME"); }

std::optional<std::filesystem::path> runtime_folder() {
    auto folder = absolute_variable("XDG_RUNTIME_DIR");
    if (folder && is_private_folder(*folder)) return folder;
    return std::nullopt;
}

bool is_private_folder(const std::filesystem::path& folder) {
    struct stat info {};
    // lstat does not follow links, so a link to a folder fails S_ISDIR. Mode 0700 passes; 0750
    // fails because 0750 & 077 leaves 050.
    return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
           (info.st_mode & 077) == 0;
}

std::optional<std::string> environment_value(const char* name) {
    if (const char* value = std::getenv(name); value && *value) return std::string(value);
    return std::nullopt;
}

}  // namespace kelvara::platform
