#pragma once
// Font files through fontconfig.
#include <filesystem>
#include <optional>

namespace kelvara::platform {

// The best scalable font file for a fontconfig pattern such as "sans-serif:bold".
std::optional<std::filesystem::path> find_scalable_font(const char* pattern);

}  // namespace kelvara::platform
