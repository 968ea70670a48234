#pragma once
// Font files through fontconfig.
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace kelvara::platform {

// For each fontconfig pattern (such as "sans-serif:bold") the best scalable font file.
std::vector<std::optional<std::filesystem::path>> find_scalable_fonts(std::span<const char* const> patterns);

}  // namespace kelvara::platform
