/*
 * Loads the desktop's fonts into an ImGui atlas and sets colours, spacing and input options. Three
 * font files are read into memory, each text role gets a font at its own size, and the resulting
 * pointers go into one table that later lookups use. Fonts and style can be installed together or
 * separately, so an atlas can be built first and handed to a context afterwards. The table points
 * into the atlas built last, which therefore has to outlive the drawing.
 */
#include "app/widgets/theme.hpp"

#include <array>
#include <fstream>
#include <optional>
#include <vector>

#include "platform/desktop/fonts.hpp"

namespace kelvara {
namespace {

// Indexed by the value of FontRole, which must stay below 16. Entries are null until an atlas is
// built and belong to that atlas.
std::array<ImFont*, 16> g_fonts{};

// Every character the texts use: Latin-1, general punctuation („“ – … ·), currency, arrows,
// geometric shapes (● ○), ★ ⚠ and the check marks.
const ImWchar kTextRanges[] = {
    0x0020, 0x00FF, 0x0100, 0x017F, 0x2000, 0x206F, 0x20A0, 0x20BF, 0x2190, 0x21FF,
    0x25A0, 0x25FF, 0x2605, 0x2606, 0x26A0, 0x26A0, 0x2713, 0x2718, 0,
};
// The terminal also draws box-drawing lines and block elements (full-screen programs' frames).
const ImWchar kMonospaceRanges[] = {
    0x0020, 0x00FF, 0x0100, 0x017F, 0x2000, 0x206F, 0x20A0, 0x20BF, 0x2190, 0x21FF,
    0x2500, 0x259F, 0x25A0, 0x25FF, 0x2605, 0x2606, 0x26A0, 0x26A0, 0x2713, 0x2718, 0xFFFD, 0xFFFD, 0,
};
// Large headings need fewer characters.
const ImWchar kHeadingRanges[] = {0x0020, 0x00FF, 0x2000, 0x206F, 0};

// The raw bytes of one font file, which the atlas reads in place.
struct FontFile {
    std::vector<char> bytes;
};

// Gives nothing for a missing path, an unreadable or empty file, one above 64 MiB or a short read;
// build_fonts then falls back to another font.
std::optional<FontFile> read_font(const std::optional<std::filesystem::path>& path) {
    if (!path) return std::nullopt;
    std::error_code error;
    // The overload with an error code reports failure without throwing.
    const auto size = std::filesystem::file_size(*path, error);
    // The upper limit also keeps the later conversion of the size to int in range.
    if (error || size == 0 || size > 64u * 1024 * 1024) return std::nullopt;
    std::ifstream in(*path, std::ios::binary);
    FontFile file{std::vector<char>(size)};
    if (!in.read(file.bytes.data(), static_cast<std::streamsize>(size))) return std::nullopt;
    return file;
}

// Without a file it adds ImGui's built-in font at the same size, in which case `ranges` is not
// used. The atlas keeps the pointer to `ranges`, so the array has to exist until the atlas is
// built.
ImFont* add_font(ImFontAtlas& atlas, FontFile* file, float size, const ImWchar* ranges) {
    if (!file) {
        ImFontConfig config;
        config.SizePixels = size;
        return atlas.AddFontDefault(&config);
    }
    ImFontConfig config;
    config.FontDataOwnedByAtlas = false;  // the file buffer lives until the atlas is built
    // One sample per pixel in both directions keeps the atlas small, and snapping the advance to
    // whole pixels keeps glyphs sharp.
    config.OversampleH = 1;
    config.OversampleV = 1;
    config.PixelSnapH = true;
    return atlas.AddFontFromMemoryTTF(file->bytes.data(), static_cast<int>(file->bytes.size()), size, &config,
                                      ranges);
}

// Fills the atlas from scratch and points every role set below at its new font. Each role is a
// separate font because glyphs are rasterised at a fixed size.
void build_fonts(ImFontAtlas& atlas) {
    // Destroys the fonts the atlas held, so pointers taken from it earlier are no longer valid.
    atlas.Clear();
    static constexpr const char* kPatterns[] = {"sans-serif", "sans-serif:bold", "monospace"};
    // The results are used by position, in the order of kPatterns.
    const auto paths = platform::find_scalable_fonts(kPatterns);
    // These three own the file bytes and have to stay in scope until Build() has run, because the
    // atlas does not copy them.
    auto regular = read_font(paths[0]);
    auto bold = read_font(paths[1]);
    auto mono = read_font(paths[2]);
    // Bold and monospace fall back to the regular file. If that is missing too, the pointer is
    // null and add_font uses the built-in font.
    FontFile* r = regular ? &*regular : nullptr;
    FontFile* b = bold ? &*bold : r;
    FontFile* m = mono ? &*mono : r;
    auto set = [](FontRole role, ImFont* f) { g_fonts[static_cast<std::size_t>(role)] = f; };
    set(FontRole::Body, add_font(atlas, r, 14, kTextRanges));  // first: ImGui's default font
    set(FontRole::Small, add_font(atlas, r, 12, kTextRanges));
    set(FontRole::Caption, add_font(atlas, b, 11, kHeadingRanges));
    set(FontRole::Tiny, add_font(atlas, r, 11, kTextRanges));
    set(FontRole::Subtitle, add_font(atlas, r, 13, kTextRanges));
    set(FontRole::Lead, add_font(atlas, r, 16, kTextRanges));
    set(FontRole::BrandName, add_font(atlas, r, 19, kHeadingRanges));
    set(FontRole::HeaderTitle, add_font(atlas, r, 25, kHeadingRanges));
    set(FontRole::Heading, add_font(atlas, r, 26, kHeadingRanges));
    set(FontRole::FormTitle, add_font(atlas, b, 24, kHeadingRanges));
    set(FontRole::StepTitle, add_font(atlas, b, 23, kHeadingRanges));
    set(FontRole::Hero, add_font(atlas, b, 38, kHeadingRanges));
    set(FontRole::Monospace, add_font(atlas, m, 14, kMonospaceRanges));
    set(FontRole::ListHeading, add_font(atlas, b, 18, kTextRanges));
    set(FontRole::EntryTitle, add_font(atlas, b, 25, kTextRanges));
    // Digits alone are enough for this role and keep its large glyphs from filling the atlas;
    // other characters would show as the fallback glyph.
    static constexpr ImWchar kDigits[] = {0x0030, 0x0039, 0};
    set(FontRole::Code, add_font(atlas, m, 34, kDigits));
    // Rasterises the glyphs, the last point at which the file buffers and ranges are read.
    atlas.Build();
    // The font files are no longer needed once the glyphs are in the atlas.
    atlas.ClearInputData();
}

// Starts from ImGui's dark colours, so entries not set below keep a usable value. Needs a current
// ImGui context.
void install_colors_and_sizes() {
    ImGui::StyleColorsDark();
    ImGuiStyle& style = ImGui::GetStyle();
    style.ItemSpacing = {10, 10};
    style.FramePadding = {12, 8};
    style.WindowPadding = {22, 22};
    style.WindowRounding = 16;
    style.WindowBorderSize = 1;
    style.PopupRounding = 10;
    style.PopupBorderSize = 1;
    style.ChildRounding = 0;
    style.FrameRounding = 8;
    style.FrameBorderSize = 1;
    style.GrabRounding = 8;
    style.ScrollbarRounding = 8;
    style.TabRounding = 8;
    style.WindowTitleAlign = {0.0f, 0.5f};

    ImVec4* c = style.Colors;
    c[ImGuiCol_Text] = rgb_vec(colors::kMainText);
    c[ImGuiCol_TextDisabled] = rgb_vec(colors::kSecondaryText);
    c[ImGuiCol_WindowBg] = rgb_vec(0x101E2F);
    // Alpha 0 lets the parent window's background show through child areas.
    c[ImGuiCol_ChildBg] = rgb_vec(0, 0.0f);
    c[ImGuiCol_PopupBg] = rgb_vec(0x101E2F);
    c[ImGuiCol_Border] = rgb_vec(colors::kBorder);
    c[ImGuiCol_BorderShadow] = rgb_vec(0, 0.0f);
    c[ImGuiCol_FrameBg] = rgb_vec(colors::kFieldFill);
    // Same fill as at rest, so a field does not change colour under the mouse or while edited.
    c[ImGuiCol_FrameBgHovered] = rgb_vec(colors::kFieldFill);
    c[ImGuiCol_FrameBgActive] = rgb_vec(colors::kFieldFill);
    c[ImGuiCol_TitleBg] = rgb_vec(0x101E2F);
    c[ImGuiCol_TitleBgActive] = rgb_vec(colors::kInactiveFill);
    c[ImGuiCol_TitleBgCollapsed] = rgb_vec(0x101E2F);
    c[ImGuiCol_ScrollbarBg] = rgb_vec(0, 0.0f);
    c[ImGuiCol_ScrollbarGrab] = rgb_vec(colors::kBorder);
    c[ImGuiCol_ScrollbarGrabHovered] = rgb_vec(colors::kSecondaryText);
    c[ImGuiCol_ScrollbarGrabActive] = rgb_vec(colors::kPrimary);
    c[ImGuiCol_CheckMark] = rgb_vec(colors::kMainText);
    c[ImGuiCol_SliderGrab] = rgb_vec(colors::kSecondaryText);
    c[ImGuiCol_SliderGrabActive] = rgb_vec(colors::kPrimary);
    c[ImGuiCol_Button] = rgb_vec(colors::kInactiveFill);
    c[ImGuiCol_ButtonHovered] = rgb_vec(colors::kHoveredFill);
    c[ImGuiCol_ButtonActive] = rgb_vec(colors::kSelectedFill);
    c[ImGuiCol_Header] = rgb_vec(colors::kInactiveFill);
    c[ImGuiCol_HeaderHovered] = rgb_vec(colors::kHoveredFill);
    c[ImGuiCol_HeaderActive] = rgb_vec(colors::kSelectedFill);
    c[ImGuiCol_Separator] = rgb_vec(colors::kBorder);
    c[ImGuiCol_SeparatorHovered] = rgb_vec(colors::kSecondaryText);
    c[ImGuiCol_SeparatorActive] = rgb_vec(colors::kPrimary);
    c[ImGuiCol_ResizeGrip] = rgb_vec(colors::kBorder);
    c[ImGuiCol_ResizeGripHovered] = rgb_vec(colors::kSecondaryText);
    c[ImGuiCol_ResizeGripActive] = rgb_vec(colors::kPrimary);
    c[ImGuiCol_TextSelectedBg] = rgb_vec(0x5A381C);
    c[ImGuiCol_DragDropTarget] = rgb_vec(colors::kPrimary);
    c[ImGuiCol_NavHighlight] = rgb_vec(colors::kPrimary);
    // Black at about 38 percent (96 of 255) darkens what lies behind a modal window.
    c[ImGuiCol_ModalWindowDimBg] = rgb_vec(0, 96.0f / 255.0f);
}

}  // namespace

// Splits 0xRRGGBB into channels from 0 to 1: 0x101E2F becomes 16, 30 and 47 divided by 255, about
// 0.06, 0.12 and 0.18. Bits above the lower 24 are ignored.
ImVec4 rgb_vec(std::uint32_t hex, float alpha) {
    return {static_cast<float>((hex >> 16) & 0xFF) / 255.0f, static_cast<float>((hex >> 8) & 0xFF) / 255.0f,
            static_cast<float>(hex & 0xFF) / 255.0f, alpha};
}

// The caller owns the atlas and has to release it with IM_DELETE, matching IM_NEW. The font table
// points into it from here on.
ImFontAtlas* build_font_atlas() {
    auto* atlas = IM_NEW(ImFontAtlas)();
    build_fonts(*atlas);
    return atlas;
}

// Builds into the current context's own atlas, so a context must exist.
void install_theme() {
    build_fonts(*ImGui::GetIO().Fonts);
    install_style();
}

// The part without fonts, for a context that was given a finished atlas.
void install_style() {
    install_colors_and_sizes();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // nothing of the layout is kept between runs
    io.LogFilename = nullptr;
    io.ConfigInputTextCursorBlink = false;  // a blinking cursor would need frames while idle
}

// Before an atlas is built the table is empty, and ImGui's current font stands in.
ImFont* font(FontRole role) {
    ImFont* f = g_fonts[static_cast<std::size_t>(role)];
    return f ? f : ImGui::GetFont();
}

}  // namespace kelvara
