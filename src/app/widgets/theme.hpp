#pragma once
// Colours, sizes and fonts of the whole program.
#include <cstdint>

#include <imgui.h>

namespace kelvara {

constexpr ImU32 rgb(std::uint32_t hex, std::uint8_t alpha = 255) {
    return IM_COL32((hex >> 16) & 0xFF, (hex >> 8) & 0xFF, hex & 0xFF, alpha);
}
ImVec4 rgb_vec(std::uint32_t hex, float alpha = 1.0f);

namespace colors {
inline constexpr std::uint32_t kMainText = 0xF7F8FC;
inline constexpr std::uint32_t kSecondaryText = 0x9DAFC3;
inline constexpr std::uint32_t kAccentText = 0xFFAD69;
inline constexpr std::uint32_t kSelectedFill = 0x32251D;
inline constexpr std::uint32_t kHoverFill = 0x101E2F;
inline constexpr std::uint32_t kNavigationFill = 0x0A1626;
inline constexpr std::uint32_t kPageBackground = 0x07111F;
inline constexpr std::uint32_t kStatusDot = 0x66D3AD;
inline constexpr std::uint32_t kErrorText = 0xFF8080;
inline constexpr std::uint32_t kBorder = 0x26394E;
inline constexpr std::uint32_t kInactiveFill = 0x142437;
inline constexpr std::uint32_t kHoveredFill = 0x1F3044;
inline constexpr std::uint32_t kPrimary = 0xFF941F;
inline constexpr std::uint32_t kFieldFill = 0x0A1626;
}  // namespace colors

enum class FontRole {
    Body,          // 14
    Small,         // 12
    Caption,       // 11 bold
    Tiny,          // 11
    Subtitle,      // 13
    Lead,          // 16
    BrandName,     // 19
    HeaderTitle,   // 25
    Heading,       // 26
    FormTitle,     // 24 bold
    StepTitle,     // 23 bold
    Hero,          // 38 bold
    Monospace,     // 14
    ListHeading,   // 18 bold
    EntryTitle,    // 25 bold
    Code,          // 34 monospace
};

// The fonts (fontconfig; ImGui's built-in font when none is found) in a new atlas that the
// caller owns. Needs no ImGui context, so it can run while the window opens.
ImFontAtlas* build_font_atlas();
// Dark visuals with the program's overrides, and ImGui settings (no ini file, no cursor
// blinking); needs a current context.
void install_style();
// Both, with the fonts built into the current context's own atlas.
void install_theme();
ImFont* font(FontRole role);

// Scoped PushFont/PopFont.
class WithFont {
public:
    explicit WithFont(FontRole role) { ImGui::PushFont(font(role)); }
    ~WithFont() { ImGui::PopFont(); }
    WithFont(const WithFont&) = delete;
    WithFont& operator=(const WithFont&) = delete;
};

}  // namespace kelvara
