/*
 * Draws the terminal as one custom ImGui item and turns a frame's keyboard input into bytes for
 * the server. draw_terminal fits the grid to the space, settles focus, paints cells and cursor,
 * translates keys, and shows the paste dialogs before it collects what to send. Nothing is sent
 * from here: the caller gets a resize and input buffers, and must pass them on in that order.
 * State that outlives a frame sits in TerminalView. claim_click_for_terminal relies on the area
 * the previous frame stored there, so it belongs before the frame's other widgets.
 */
#include "app/ssh_screen/terminal_view_ui.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/widgets/theme.hpp"
#include "app/widgets/ui_recorder.hpp"
#include "app/widgets/widgets.hpp"
#include "remote/terminal_input.hpp"

namespace kelvara {
namespace {

constexpr float kMargin = 10.0f;

ImU32 color_of(TerminalRgb rgb, std::uint8_t alpha = 255) { return IM_COL32(rgb.r, rgb.g, rgb.b, alpha); }

struct CellMetrics {
    float width, height;
};

CellMetrics cell_metrics(ImFont* font) {
    // The font is monospaced, so the width of one "M" serves for every cell. Both sizes are at
    // least 1, which keeps them usable as divisors when the grid is worked out.
    const float advance = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, "M").x;
    return {std::max(advance, 1.0f), std::max(font->FontSize, 1.0f)};
}

// The keys of the translation table, by GLFW key code (ImGui's KeysDown index).
struct NamedKey {
    int code;
    TerminalKey key;
};
constexpr NamedKey kNamedKeys[] = {
    {GLFW_KEY_ENTER, TerminalKey::Enter},       {GLFW_KEY_KP_ENTER, TerminalKey::Enter},
    {GLFW_KEY_TAB, TerminalKey::Tab},           {GLFW_KEY_BACKSPACE, TerminalKey::Backspace},
    {GLFW_KEY_ESCAPE, TerminalKey::Escape},     {GLFW_KEY_SPACE, TerminalKey::Space},
    {GLFW_KEY_UP, TerminalKey::Up},             {GLFW_KEY_DOWN, TerminalKey::Down},
    {GLFW_KEY_RIGHT, TerminalKey::Right},       {GLFW_KEY_LEFT, TerminalKey::Left},
    {GLFW_KEY_INSERT, TerminalKey::Insert},     {GLFW_KEY_DELETE, TerminalKey::Delete},
    {GLFW_KEY_HOME, TerminalKey::Home},         {GLFW_KEY_END, TerminalKey::End},
    {GLFW_KEY_PAGE_UP, TerminalKey::PageUp},    {GLFW_KEY_PAGE_DOWN, TerminalKey::PageDown},
    {GLFW_KEY_F1, TerminalKey::F1},             {GLFW_KEY_F2, TerminalKey::F2},
    {GLFW_KEY_F3, TerminalKey::F3},             {GLFW_KEY_F4, TerminalKey::F4},
    {GLFW_KEY_F5, TerminalKey::F5},             {GLFW_KEY_F6, TerminalKey::F6},
    {GLFW_KEY_F7, TerminalKey::F7},             {GLFW_KEY_F8, TerminalKey::F8},
    {GLFW_KEY_F9, TerminalKey::F9},             {GLFW_KEY_F10, TerminalKey::F10},
    {GLFW_KEY_F11, TerminalKey::F11},           {GLFW_KEY_F12, TerminalKey::F12},
};

// Letter, digit and punctuation keys: GLFW numbers them by their US-layout character.
constexpr int kCharacterKeys[] = {
    GLFW_KEY_APOSTROPHE, GLFW_KEY_COMMA, GLFW_KEY_MINUS, GLFW_KEY_PERIOD, GLFW_KEY_SLASH,
    GLFW_KEY_SEMICOLON, GLFW_KEY_EQUAL, GLFW_KEY_LEFT_BRACKET, GLFW_KEY_BACKSLASH, GLFW_KEY_RIGHT_BRACKET,
    GLFW_KEY_GRAVE_ACCENT,
};

// What the key prints on the user's layout (a German Z key is GLFW's Y); the US character
// when the layout says nothing or GLFW is not running.
char layout_character(int code) {
    // Only a name of exactly one ASCII byte is used. On a German layout GLFW's Y key is named "z"
    // and gives 'z', while a key named "ä" has two bytes in UTF-8 and falls through to the US
    // character.
    if (const char* name = glfwGetKeyName(code, 0); name && name[0] && !name[1] &&
                                                     static_cast<unsigned char>(name[0]) < 0x80)
        return static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    // GLFW's letter codes are the capital ASCII letters, so GLFW_KEY_A, 65, becomes 'a'.
    return static_cast<char>(std::tolower(code));
}

void collect_character_key(int code, const TerminalModifiers& mods, std::vector<TerminalEvent>& events) {
    // The true lets a held key repeat.
    if (!ImGui::IsKeyPressed(code, true)) return;
    const char c = layout_character(code);
    // Alt must be up, so that AltGr, which can arrive as Ctrl+Alt, triggers no clipboard command.
    // The command comes in addition to the key press added at the end; the translation receives
    // both.
    if (mods.ctrl && !mods.alt) {
        if (c == 'c') events.emplace_back(TerminalCommand::Copy);
        if (c == 'x') events.emplace_back(TerminalCommand::Cut);
        if (c == 'v') events.emplace_back(TerminalCommand::Paste);
    }
    // The window delivers no typed text while Alt is held; Alt+letter is ESC and the letter.
    if (mods.alt && !mods.ctrl) {
        // Shift can be worked out for letters: with Alt+Shift+B, 'b' - 'a' + 'A' gives 'B'. For
        // other keys the shifted character depends on the layout and is not known here, so
        // Alt+Shift with a digit adds no text.
        const bool letter = c >= 'a' && c <= 'z';
        if (letter || !mods.shift)
            events.emplace_back(TerminalText{std::string(1, letter && mods.shift ? static_cast<char>(c - 'a' + 'A') : c), mods});
    }
    events.emplace_back(TerminalKeyPress{TerminalKey::Character, c, mods});
}

std::vector<TerminalEvent> frame_events() {
    const ImGuiIO& io = ImGui::GetIO();
    const TerminalModifiers mods{io.KeyCtrl, io.KeyAlt, io.KeyShift};
    std::vector<TerminalEvent> events;
    // Typed text first: within one frame, typing and then Enter is the common order.
    if (!io.InputQueueCharacters.empty()) {
        std::string text;
        for (const ImWchar c : io.InputQueueCharacters) {
            // Four bytes hold the longest UTF-8 sequence, and the fifth is for the terminating
            // zero.
            char utf8[5] = {};
            ImTextCharToUtf8(utf8, c);
            text += utf8;
        }
        events.emplace_back(TerminalText{std::move(text), mods});
    }
    // Keys pressed within the same frame are reported in table order, not in the order they were
    // struck: named keys first, then letters, digits and punctuation.
    for (const NamedKey& named : kNamedKeys)
        if (ImGui::IsKeyPressed(named.code, true)) events.emplace_back(TerminalKeyPress{named.key, 0, mods});
    for (int code = GLFW_KEY_A; code <= GLFW_KEY_Z; ++code) collect_character_key(code, mods, events);
    for (int code = GLFW_KEY_0; code <= GLFW_KEY_9; ++code) collect_character_key(code, mods, events);
    for (const int code : kCharacterKeys) collect_character_key(code, mods, events);
    return events;
}

void draw_cells(const TerminalView& view, ImDrawList* list, ImFont* font, ImVec2 origin, CellMetrics cell) {
    // Kept between calls so that its memory is reused for each row instead of being allocated
    // anew.
    thread_local std::vector<TerminalCell> cells;
    const TerminalSize size = view.screen.size();
    for (int row = 0; row < static_cast<int>(size.rows); ++row) {
        view.screen.visible_row(row, cells);
        const float y = origin.y + static_cast<float>(row) * cell.height;
        // Backgrounds in runs of one colour; the default one is already there.
        std::size_t run_start = 0;
        std::optional<TerminalRgb> run_color;
        auto end_run = [&](std::size_t end) {
            // The end is exclusive. If cells 1 and 2 of a row are red and the others default, a
            // single rectangle runs from column 1 to column 3. An empty run_color means the
            // default background, which needs no rectangle.
            if (run_color && end > run_start)
                list->AddRectFilled({origin.x + static_cast<float>(run_start) * cell.width, y},
                                    {origin.x + static_cast<float>(end) * cell.width, y + cell.height},
                                    color_of(*run_color));
        };
        for (std::size_t c = 0; c < cells.size(); ++c) {
            const TerminalCell& item = cells[c];
            std::optional<TerminalRgb> background;
            if (item.width == 0) {
                // The right half of a wide character has width 0 and takes over the current
                // colour, so the run is not broken in the middle of the character.
                background = run_color;  // covered by its left half
            } else if (const TerminalCellColors colors = resolve_cell_colors(item);
                       colors.background != kTerminalDefaultBackground) {
                background = colors.background;
            }
            if (background != run_color) {
                end_run(c);
                run_start = c;
                run_color = background;
            }
        }
        // A run that reaches the last column meets no colour change, so it has to be closed here
        // or it would not be drawn.
        end_run(cells.size());

        for (std::size_t c = 0; c < cells.size(); ++c) {
            const TerminalCell& item = cells[c];
            // Right halves are painted with their left cell. An empty cell is skipped unless it is
            // underlined, because the line must also show under blanks.
            if (item.width == 0 || (item.char_count == 0 && !item.underline)) continue;
            const TerminalCellColors colors = resolve_cell_colors(item);
            const ImU32 fg = color_of(colors.foreground, colors.foreground_alpha);
            const float x = origin.x + static_cast<float>(c) * cell.width;
            for (std::size_t k = 0; k < item.char_count; ++k) {
                // Code points above 0xFFFF may not fit ImWchar, which can be 16 bits wide, so they
                // are replaced by U+FFFD.
                const char32_t ch = item.chars[k];
                // A combining mark the font lacks would stamp the fallback glyph over its base.
                const auto wide = static_cast<ImWchar>(ch > 0xFFFF ? 0xFFFD : ch);
                if (k > 0 && !font->FindGlyphNoFallback(wide)) continue;
                // All characters of a cell are drawn at the same position, which lays combining
                // marks over the base character.
                font->RenderChar(list, font->FontSize, {x, y}, fg, wide);
            }
            // The line is one point high and as wide as the character: a cell of width 2 gets a
            // line across two columns.
            if (item.underline)
                list->AddRectFilled({x, y + cell.height - 1.0f}, {x + cell.width * item.width, y + cell.height}, fg);
        }
    }
}

void record_rows(const TerminalView& view) {
    // Reading back the text of every row is work for the recorder alone, so it is skipped when
    // nothing is being recorded.
    if (!ui_recording()) return;
    const auto rows = static_cast<int>(view.screen.size().rows);
    for (int row = 0; row < rows; ++row)
        if (std::string text = view.screen.visible_row_text(row); !text.empty())
            record_last_item(ItemKind::Text, text);
}

void center_next_window() {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos({display.x / 2, display.y / 2}, ImGuiCond_Appearing, {0.5f, 0.5f});
}

// Returns the bytes to send when the user confirmed.
std::optional<WipedBuffer> draw_paste_dialogs(TerminalView& view) {
    constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings;
    std::optional<WipedBuffer> confirmed;
    if (view.pending_paste) {
        center_next_window();
        ImGui::SetNextWindowSize({420, 0}, ImGuiCond_Always);
        // ImGui sets open to false when the title bar's close button is used; that counts as
        // cancelling.
        bool open = true, paste = false, cancel = false;
        if (ImGui::Begin("Text ins Terminal einfügen?###remote-paste", &open, kFlags)) {
            record_last_item(ItemKind::Window, "Text ins Terminal einfügen?");
            const std::size_t characters = paste_character_count(view.pending_paste->view());
            ui_text_wrapped(std::to_string(characters) + " Zeichen werden an den Server gesendet.", colors::kMainText);
            ui_text_wrapped("Zeilenumbrüche können Befehle ausführen. Füge nur Text aus einer vertrauenswürdigen "
                            "Quelle ein.");
            space(4);
            paste = ui_button("Einfügen");
            ImGui::SameLine();
            cancel = ui_button("Abbrechen");
        }
        ImGui::End();
        // The bytes must be made before the reset below destroys the pending text. Bracketed paste
        // is looked up at this moment, because the remote program may have switched it while the
        // dialog was open.
        if (paste) confirmed = confirmed_paste_bytes(view.pending_paste->view(), view.screen.bracketed_paste());
        if (paste || cancel || !open) view.pending_paste.reset();
    }
    if (view.paste_too_large) {
        center_next_window();
        bool open = true, close = false;
        if (ImGui::Begin("Text zu groß###remote-paste-size", &open, kFlags | ImGuiWindowFlags_AlwaysAutoResize)) {
            record_last_item(ItemKind::Window, "Text zu groß");
            ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 380);
            ui_text_wrapped("Maximal 8 KiB können auf einmal eingefügt werden. Für größere Inhalte bitte SFTP "
                            "verwenden.",
                            colors::kMainText);
            ImGui::PopTextWrapPos();
            space(4);
            close = ui_button("Schließen");
        }
        ImGui::End();
        if (close || !open) view.paste_too_large = false;
    }
    return confirmed;
}

// Keyboard focus: a click on the terminal takes it, a click anywhere else gives it up. While
// focused the terminal holds ImGui's active item, so Tab, arrows and Escape reach nothing else;
// other widgets stay clickable.
void update_focus(TerminalView& view, ImGuiID id, bool hovered, bool dialog_open) {
    ImGuiContext& g = *GImGui;
    // While a paste dialog is open clicks leave the focus alone, so the terminal has it again once
    // the dialog closes.
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Left) && !dialog_open) view.focused = hovered;
    if (!view.focused) {
        // The active item is released only if it is the terminal; another widget's activity must
        // not be cut off.
        if (g.ActiveId == id) ImGui::ClearActiveID();
        return;
    }
    // The terminal takes the active item only when nobody else holds it, so a text field in use
    // keeps its input.
    if (g.ActiveId == 0) ImGui::SetActiveID(id, g.CurrentWindow);
    if (g.ActiveId == id) {
        ImGui::SetActiveIdUsingNavAndKeys();
        // Without the overlap flag ImGui would treat no other item as hovered while the terminal
        // is active, and buttons elsewhere could not be clicked.
        g.ActiveIdAllowOverlap = true;
    }
}

}  // namespace

void claim_click_for_terminal(TerminalView& view) {
    ImGuiContext& g = *GImGui;
    // The stored area counts only if the terminal was drawn in the frame just before: in frame 42
    // drawn_in_frame must be 41. After a tab change the old rectangle may lie over other widgets.
    if (view.drawn_in_frame != ImGui::GetFrameCount() - 1 || !ImGui::IsMouseClicked(ImGuiMouseButton_Left)) return;
    if (view.pending_paste || view.paste_too_large) return;
    const ImRect area({view.area[0], view.area[1]}, {view.area[2], view.area[3]});
    if (!area.Contains(g.IO.MousePos) || g.ActiveId == 0 || g.ActiveId == ImGui::GetID("remote-terminal")) return;
    // Not through a dialog or menu lying over the terminal.
    if (!g.HoveredWindow || g.HoveredWindow->ID != view.window) return;
    // As long as another item is active, ImGui reports the terminal as not hovered, and the click
    // would not give it focus. Clearing the active item here lets draw_terminal see the click
    // later in the same frame.
    ImGui::ClearActiveID();
}

TerminalSend draw_terminal(TerminalView& view, const TerminalFrame& frame) {
    ImFont* font = kelvara::font(FontRole::Monospace);
    const CellMetrics cell = cell_metrics(font);
    const ImVec2 available = ImGui::GetContentRegionAvail();
    const TerminalSize grid = terminal_grid_size(available.x, available.y, cell.width, cell.height);
    if (grid != view.screen.size()) {
        view.screen.resize(grid);
        // The screen model changes at once, but the server is told through this flag. It stays set
        // while sending is not possible, and several changes in that time end in one message with
        // the latest size.
        view.resize_pending = true;
    }

    // The item: the available space, at least 100 points wide.
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    // The lower limits keep the item's rectangle from collapsing when the window leaves hardly any
    // room.
    const ImRect bb(pos, {pos.x + std::max(available.x, 100.0f), pos.y + std::max(available.y, 2 * kMargin)});
    const ImGuiID id = ImGui::GetID("remote-terminal");
    view.area[0] = bb.Min.x, view.area[1] = bb.Min.y, view.area[2] = bb.Max.x, view.area[3] = bb.Max.y;
    view.window = ImGui::GetCurrentWindow()->ID;
    view.drawn_in_frame = ImGui::GetFrameCount();
    ImGui::ItemSize(bb);
    ImGui::ItemAdd(bb, id);
    const bool hovered = ImGui::ItemHoverable(bb, id);
    record_last_item(ItemKind::Field, "remote-terminal");
    // Read before this frame's keys are handled, so it covers dialogs left open by an earlier
    // frame.
    const bool dialog_open = view.pending_paste || view.paste_too_large;
    update_focus(view, id, hovered, dialog_open);
    // ImGui drops an active item that does not report itself in a frame, so the terminal must do
    // so on every draw to keep the keyboard.
    if (GImGui->ActiveId == id) ImGui::KeepAliveID(id);

    if (hovered) {
        // Claims the wheel, so that the surrounding window does not scroll along with the
        // terminal.
        ImGui::SetItemUsingMouseWheel();
        const ImGuiIO& io = ImGui::GetIO();
        // ImGui's wheel unit scrolls a window by five text lines.
        const float points = io.MouseWheel * 5.0f * ImGui::GetFontSize();
        // The distance only decides the direction; each step is three rows. One wheel notch at a
        // font size of 16 gives 80 and scrolls by 3, while movements within one point are ignored.
        if (points > 1.0f) view.screen.scroll_by(3);
        if (points < -1.0f) view.screen.scroll_by(-3);
    }

    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(bb.Min, bb.Max, color_of(kTerminalDefaultBackground), 8.0f);
    list->AddRect(bb.Min, bb.Max, rgb(view.focused ? colors::kPrimary : colors::kBorder), 8.0f, 0, 1.0f);
    const ImVec2 origin{bb.Min.x + kMargin, bb.Min.y + kMargin};
    // Cells that stick out are cut off one point inside the edge, so they do not paint over the
    // border. PopClipRect below must match this call.
    list->PushClipRect({bb.Min.x + 1, bb.Min.y + 1}, {bb.Max.x - 1, bb.Max.y - 1}, true);
    draw_cells(view, list, font, origin, cell);
    const TerminalCursor cursor = view.screen.cursor();
    // The cursor belongs to the live screen. When the view is scrolled back, its row would point
    // at unrelated older text, so it is hidden.
    if (view.focused && cursor.visible && view.screen.scroll_offset() == 0) {
        const ImVec2 at{origin.x + static_cast<float>(cursor.column) * cell.width,
                        origin.y + static_cast<float>(cursor.row) * cell.height};
        list->AddRect(at, {at.x + cell.width, at.y + cell.height}, rgb(colors::kPrimary), 0.0f, 0, 1.0f);
    }
    list->PopClipRect();
    record_rows(view);

    WipedBuffer typed;
    // With a dialog open no keys are read for the terminal, so what is pressed there does not
    // reach the server as well.
    if (view.focused && !dialog_open) {
        const std::vector<TerminalEvent> events = frame_events();
        if (!events.empty()) {
            // The same key can need different bytes depending on modes the remote program has set,
            // so the screen's current modes go into the translation.
            TranslatedInput input = translate_terminal_input(
                events, {view.screen.application_cursor_keys(), view.screen.bracketed_paste()});
            typed = std::move(input.bytes);
            if (input.paste_requested) {
                // A missing or empty clipboard opens no dialog. Other text is not sent straight
                // away: it waits in pending_paste for confirmation, or is refused if it is too
                // long.
                if (const char* clipboard = ImGui::GetClipboardText(); clipboard && *clipboard) {
                    const std::string_view text(clipboard);
                    if (paste_fits(text))
                        view.pending_paste = WipedBuffer::copy_of(text);
                    else
                        view.paste_too_large = true;
                }
            }
        }
    }
    // The replies are taken out on every draw, even if the returns below then drop them. Otherwise
    // old answers would pile up and go out late.
    const std::vector<std::uint8_t> replies = view.screen.take_replies();
    // This comes after the key handling, so a paste requested in this frame already shows its
    // dialog.
    std::optional<WipedBuffer> paste = draw_paste_dialogs(view);

    TerminalSend send;
    if (!frame.usable) {
        view.pending_paste.reset();  // the terminal went away under the dialog
        return send;
    }
    // Typed bytes and replies are discarded while a prompt blocks sending, but resize_pending
    // stays set, and the size follows once the block is gone.
    if (frame.blocked) return send;
    if (view.resize_pending) {
        send.resize = view.screen.size();
        view.resize_pending = false;
    }
    // Typing brings the view back to the newest output. Replies do not, because the user did
    // nothing to cause them.
    if (!typed.empty()) view.screen.scroll_to_live();
    if (!replies.empty() || !typed.empty()) {
        // Replies come first, since they answer output that was processed before these keys were
        // read. The buffer is created with room for both parts.
        WipedBuffer input(replies.size() + typed.size());
        input.append(replies.data(), replies.size());
        input.append(typed.data(), typed.size());
        send.inputs.push_back(std::move(input));
    }
    if (paste) {
        view.screen.scroll_to_live();
        // The paste gets a buffer of its own after the typed bytes, so it arrives behind them.
        send.inputs.push_back(std::move(*paste));
    }
    return send;
}

void draw_terminal_without_session() {
    ui_text_wrapped("Verbinde dich, um die Serverkonsole direkt hier zu bedienen.", colors::kSecondaryText);
}

}  // namespace kelvara
