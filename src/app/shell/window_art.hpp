#pragma once
// The window icon (192 × 192, straight-alpha RGBA pixels) and the header logo (128 × 128, one
// coverage mask per colour): drawn by code so no picture file ships with the program.
#include <array>
#include <cstdint>
#include <vector>

namespace kelvara {

inline constexpr int kWindowIconSize = 192;
inline constexpr int kHeaderLogoSize = 128;
// The logo's colours in drawing order: the rounded square, the upper and the lower part of the lock.
inline constexpr std::array<std::uint32_t, 3> kHeaderLogoColors = {0x101E2F, 0xFFAD69, 0xFF941F};
// The masks share one square texture of twice the logo's size, a quadrant each (left to
// right, then top to bottom): alpha only, like the glyphs, so the renderer needs one kind of
// texture.
inline constexpr int kHeaderLogoTextureSize = 2 * kHeaderLogoSize;

std::vector<std::uint8_t> window_icon_pixels();
// kHeaderLogoTextureSize² coverage bytes, row by row.
std::vector<std::uint8_t> header_logo_masks();

}  // namespace kelvara
