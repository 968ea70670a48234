/*
 * Draws a revealed secret character by character into the window's draw list and does its own line
 * breaking, at any character and not just between words. It reads the given text in place, without
 * building a copy of it.
 */
#include "app/secret_label.hpp"

#include <imgui.h>

#include <algorithm>
#include <cfloat>

#include "app/theme.hpp"
#include "util/text.hpp"

namespace kelvara {

void draw_revealed_secret(std::string_view text, std::uint32_t color) {
    ImDrawList* draw = ImGui::GetWindowDrawList();
    ImFont* font = ImGui::GetFont();
    const float size = ImGui::GetFontSize();
    const float line_height = ImGui::GetTextLineHeight();
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    // At least one font size wide, so a cramped window cannot give a zero or negative width.
    const float width = std::max(ImGui::GetContentRegionAvail().x, size);
    const ImU32 col = rgb(color);
    float x = 0;
    float y = 0;
    std::size_t offset = 0;
    while (offset < text.size()) {
        const std::size_t start = offset;
        const char32_t c = decode_utf8_at(text, offset);
        if (c == '\r') continue;
        if (c == '\n') {
            x = 0;
            y += line_height;
            continue;
        }
        const std::string_view glyph = text.substr(start, offset - start);
        const float advance = font->CalcTextSizeA(size, FLT_MAX, 0, glyph.data(), glyph.data() + glyph.size()).x;
        // With a width of 100 and advances of 30, three characters fit and the fourth, ending at
        // 120, starts a new line. The test for x > 0 keeps a character wider than the line from
        // leaving an empty line before it.
        if (x > 0 && x + advance > width) {
            x = 0;
            y += line_height;
        }
        draw->AddText(font, size, {origin.x + x, origin.y + y}, col, glyph.data(), glyph.data() + glyph.size());
        x += advance;
    }
    // Draw-list text takes no layout space, so it is reserved here. y is the top of the last line;
    // empty text still takes one line.
    ImGui::Dummy({width, y + line_height});
}

}  // namespace kelvara
