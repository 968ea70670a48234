#pragma once
// The shared widgets of every screen, and thin wrappers around ImGui's own widgets that report
// what they drew to the UI test recorder.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>

#include "app/widgets/theme.hpp"

namespace kelvara {

// A full-width navigation row of height 38 (or `size` when given).
bool NavButton(int icon, std::string_view label, bool selected, std::optional<std::size_t> count = std::nullopt,
               ImVec2 size = {0, 0});
// A 24 × 30 icon-only button; the hover text is the tooltip and the recorded label.
bool IconButton(int icon, const char* hover_text);
bool ActionButton(int icon, std::string_view label, bool primary, bool enabled = true);
float action_button_width(std::string_view label);
// Section heading: 11 pt bold, secondary colour.
void caption_label(std::string_view text);

// A framed box sized to its content: fill #101E2F, 1 px border #26394E, corner radius 16.
void begin_card(float width, float padding = 24.0f);
void end_card();

void ui_text(std::string_view text, std::uint32_t color = colors::kMainText);
void ui_text(std::string_view text, std::uint32_t color, FontRole role);
void ui_text_wrapped(std::string_view text, std::uint32_t color = colors::kSecondaryText,
                     FontRole role = FontRole::Body);
bool ui_button(const char* label, bool enabled = true);
// `ui_button`s side by side in `width` from where the row starts; a button that would pass the
// end starts a new line, so a narrow window never clips one.
class ButtonRow {
public:
    explicit ButtonRow(float width);
    bool button(const char* label, bool enabled = true);

private:
    float right_;
    bool first_ = true;
};
bool ui_checkbox(const char* label, bool* value);
bool ui_collapsing(const char* label, bool default_open = false);
// A single-line text field on a std::string of at most `max_chars` characters (0: no limit).
bool ui_input_text(const char* label, std::string& text, const char* hint, float width, std::size_t max_chars = 0);

// Vertical space.
// Text that is no secret (a public key, a command) onto the clipboard through the toolkit.
void copy_plain_text(std::string_view text);

void space(float height);
// A horizontal rule that, inside a card, stops at the card's inner edges.
void separator();

}  // namespace kelvara
