#include "platform/paths.hpp"

#include <cstdlib>

namespace kelvara::platform {
namespace {

std::optional<std::filesystem::path> xdg_folder(const char* variable, const char* fallback_under_home) {
    std::filesystem::path base;
    if (const char* value = std::getenv(variable); value && value[0] == '/') {
        base = value;
    } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        base = std::filesystem::path(home) / fallback_under_home;
    } else {
        return std::nullopt;
    }
    return base / "norlan" / "Kelvara" / "data";
}

}  // namespace

std::optional<std::filesystem::path> data_folder() { return xdg_folder("XDG_DATA_HOME", ".local/share"); }
std::optional<std::filesystem::path> state_folder() { return xdg_folder("XDG_STATE_HOME", ".local/state"); }

}  // namespace kelvara::platform
