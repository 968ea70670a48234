/*
 * Draws a secret one character at a time, wrapping between characters at the available width, and
 * hands ImGui a single glyph per call. The glyph buffer is wiped at the end, and the space used is
 * reserved for the layout.
 */
#include "app/widgets/secret_label.hpp"

#include <imgui.h>

#include <algorithm>

#include "app/widgets/theme.hpp"
#include "app/widgets/ui_recorder.hpp"
#include "secrets/secret_memory.hpp"
#include "util/text.hpp"

namespace kelvara {

void draw_revealed_secret(std::string_view text, std::uint32_t color, FontRole role) {
    ImFont* f = font(role);
    const float line = f->FontSize + 2;
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const float width = std::max(ImGui::GetContentRegionAvail().x, 40.0f);
    ImDrawList* list = ImGui::GetWindowDrawList();
    float x = 0, y = 0;
    std::size_t offset = 0;
    char glyph[5];
    while (offset < text.size()) {
        const std::size_t start = offset;
        const char32_t c = decode_utf8_at(text, offset);
        if (c == '\r') continue;
        if (c == '\n') {
            x = 0;
            y += line;
            continue;
        }
        // At most 4 bytes, leaving room for the terminator in `glyph`.
        const std::size_t size = std::min<std::size_t>(offset - start, 4);
        std::copy_n(text.data() + start, size, glyph);
        glyph[size] = '\0';
        // ImWchar may be 16 bits wide, so characters above 0xFFFF are measured as the replacement
        // character.
        const float advance = f->GetCharAdvance(static_cast<ImWchar>(c <= 0xFFFF ? c : 0xFFFD));
        // The check on `x` keeps a glyph wider than the line from wrapping before it is drawn.
        if (x > 0 && x + advance > width) {
            x = 0;
            y += line;
        }
        list->AddText(f, f->FontSize, {origin.x + x, origin.y + y}, rgb(color), glyph, glyph + size);
        x += advance;
    }
    wipe(glyph, sizeof glyph);
    ImGui::Dummy({width, y + line});
    record_revealed_secret(text);
}

}  // namespace kelvara
