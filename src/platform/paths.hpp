#pragma once
// The folders and environment the program finds itself in: the data folders $XDG_DATA_HOME
// (roaming data) and $XDG_STATE_HOME (local state), each with the sub-folders
// norlan/Kelvara/data; the home and runtime folders; single environment values.
#include <filesystem>
#include <optional>
#include <string>

namespace kelvara::platform {

std::optional<std::filesystem::path> data_folder();
std::optional<std::filesystem::path> state_folder();
// $HOME when it is an absolute path.
std::optional<std::filesystem::path> home_folder();
// $XDG_RUNTIME_DIR when it is a folder of this user that nobody else may enter.
std::optional<std::filesystem::path> runtime_folder();
// A folder (not a link) owned by this user with no access for group and others.
bool is_private_folder(const std::filesystem::path& folder);
// An environment variable's value when it is set and not empty.
std::optional<std::string> environment_value(const char* name);

}  // namespace kelvara::platform
