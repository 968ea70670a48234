#pragma once
// The data folders: $XDG_DATA_HOME (roaming data) and $XDG_STATE_HOME (local state), each
// with the sub-folders norlan/Kelvara/data.
#include <filesystem>
#include <optional>

namespace kelvara::platform {

std::optional<std::filesystem::path> data_folder();
std::optional<std::filesystem::path> state_folder();

}  // namespace kelvara::platform
