#pragma once
// The window icon (192 × 192) and the header logo (128 × 128): straight-alpha RGBA pixels,
// drawn by code so no picture file ships with the program.
#include <cstdint>
#include <vector>

namespace kelvara {

inline constexpr int kWindowIconSize = 192;
inline constexpr int kHeaderLogoSize = 128;

std::vector<std::uint8_t> window_icon_pixels();
std::vector<std::uint8_t> header_logo_pixels();
// Straight alpha to premultiplied alpha, as the logo texture is uploaded.
void premultiply_alpha(std::vector<std::uint8_t>& rgba);

}  // namespace kelvara
