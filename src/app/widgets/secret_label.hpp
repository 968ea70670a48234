#pragma once
// A secret shown in clear, drawn glyph by glyph, so the whole text never reaches ImGui's text
// layout as one string.
#include <cstdint>
#include <string_view>

#include "app/widgets/theme.hpp"

namespace kelvara {

void draw_revealed_secret(std::string_view text, std::uint32_t color, FontRole role = FontRole::Body);

}  // namespace kelvara
