/*
 * Draws the program's widgets in ImGui's immediate mode. The custom buttons submit an invisible
 * button for layout, clicks and focus, then paint their look over the same rectangle through the
 * window's draw list; the thin wrappers call ImGui's own widget. Both report to the recorder while
 * ImGui still holds the item's id and rectangle. Cards keep their state on a stack shared by
 * begin_card() and end_card(), which must pair up within one window.
 */
#include "app/widgets/widgets.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "app/widgets/icons.hpp"
#include "app/widgets/ui_recorder.hpp"

namespace kelvara {
namespace {

struct CardFrame {
    ImVec2 start;
    float width;
    float padding;
    ImRect work_rect;  // the window's, put back at the end of the card
    ImVec2 window_padding;
    // The background is drawn after the content, on a layer below it; one splitter per card so
    // that cards nest.
    std::unique_ptr<ImDrawListSplitter> layers;
};
// Innermost open card last. end_card() takes the last entry without a check, so it needs a
// matching begin_card().
std::vector<CardFrame> g_cards;

ImVec2 text_size(ImFont* f, std::string_view text) {
    return f->CalcTextSizeA(f->FontSize, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
}

// Paints only: it submits no item, so layout, hit testing and ImGui's last-item state stay as they
// were. Text past `clip_right` is cut.
void draw_text(ImDrawList* list, ImFont* f, ImVec2 at, ImU32 color, std::string_view text, float clip_right) {
    const ImVec4 clip(at.x, at.y - 2, clip_right, at.y + f->FontSize + 4);
    list->AddText(f, f->FontSize, at, color, text.data(), text.data() + text.size(), 0.0f, &clip);
}

}  // namespace

bool NavButton(int icon, std::string_view label, bool selected, std::optional<std::size_t> count, ImVec2 size) {
    // ImGui asserts on an invisible button of size zero, hence at least 1 when no room is left.
    const float width = size.x > 0 ? size.x : std::max(1.0f, ImGui::GetContentRegionAvail().x);
    const float height = size.y > 0 ? size.y : 38.0f;
    const std::string id(label);
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const bool clicked = ImGui::InvisibleButton(id.c_str(), {width, height});
    const bool hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
    record_last_item(ItemKind::Button, label);

    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 max(min.x + width, min.y + height);
    std::uint32_t ink = colors::kSecondaryText;
    if (selected) {
        list->AddRectFilled(min, max, rgb(colors::kSelectedFill), 8.0f);
        ink = colors::kAccentText;
    } else if (hovered) {
        list->AddRectFilled(min, max, rgb(colors::kHoverFill), 8.0f);
        ink = colors::kMainText;
    }
    draw_icon(list, icon, {min.x + 19 - 9, min.y + height / 2 - 9}, 18.0f, rgb(ink));

    ImFont* body = font(FontRole::Body);
    float label_right = max.x - 8;
    // The number is right-aligned and the label gives way to it. In a row 200 wide with a number
    // 14 wide, the number starts at 200 - 12 - 14 = 174 and the label, starting at 36, is cut at
    // 166.
    if (count) {
        ImFont* small = font(FontRole::Small);
        const std::string number = std::to_string(*count);
        const ImVec2 number_size = text_size(small, number);
        const ImVec2 at(max.x - 12 - number_size.x, min.y + (height - small->FontSize) / 2);
        draw_text(list, small, at, rgb(ink), number, max.x);
        label_right = at.x - 8;
    }
    draw_text(list, body, {min.x + 36, min.y + (height - body->FontSize) / 2}, rgb(ink), label, label_right);
    return clicked;
}

// The hover text is also the ImGui id, so two icon buttons with the same text in one id scope
// would clash. Keyboard focus lights the button up too, but only the mouse brings the tooltip.
bool IconButton(int icon, const char* hover_text) {
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const bool clicked = ImGui::InvisibleButton(hover_text, {24, 30});
    const bool hot = ImGui::IsItemHovered() || ImGui::IsItemFocused();
    record_last_item(ItemKind::Button, hover_text);
    ImDrawList* list = ImGui::GetWindowDrawList();
    if (hot) list->AddRectFilled(min, {min.x + 24, min.y + 30}, rgb(colors::kHoverFill), 6.0f);
    draw_icon(list, icon, {min.x + 4, min.y + 7}, 16.0f, rgb(hot ? colors::kMainText : colors::kSecondaryText));
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", hover_text);
    return clicked;
}

// The 52 is the 36 before the text, where ActionButton() puts the icon, plus 16 after it: a text
// 60 wide gives 112. A label such as "##copy" shows no text and gets the icon-only width of 34.
float action_button_width(std::string_view label) {
    const std::string_view visible = label.substr(0, label.find("##"));
    if (visible.empty()) return 34.0f;
    return text_size(font(FontRole::Body), visible).x + 52.0f;
}

bool ActionButton(int icon, std::string_view label, bool primary, bool enabled) {
    const std::string id(label);
    const std::string_view visible = label.substr(0, label.find("##"));
    const ImVec2 size(action_button_width(label), 36.0f);
    const ImVec2 min = ImGui::GetCursorScreenPos();
    if (!enabled) ImGui::BeginDisabled();
    const bool clicked = ImGui::InvisibleButton(id.c_str(), size);
    if (!enabled) ImGui::EndDisabled();
    const bool hot = enabled && (ImGui::IsItemHovered() || ImGui::IsItemFocused());
    record_last_item(ItemKind::Button, label, enabled);

    // A disabled primary button has a border in its fill colour, so it shows no outline; a
    // disabled secondary one keeps its outline.
    std::uint32_t fill, border, ink;
    if (!enabled) {
        fill = colors::kInactiveFill;
        border = primary ? colors::kInactiveFill : colors::kBorder;
        ink = colors::kSecondaryText;
    } else if (primary) {
        fill = border = hot ? colors::kAccentText : colors::kPrimary;
        ink = colors::kPageBackground;
    } else {
        fill = hot ? colors::kInactiveFill : colors::kHoverFill;
        border = hot ? colors::kSecondaryText : colors::kBorder;
        ink = colors::kMainText;
    }
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 max(min.x + size.x, min.y + size.y);
    list->AddRectFilled(min, max, rgb(fill), 9.0f);
    list->AddRect(min, max, rgb(border), 9.0f, ImDrawFlags_None, 1.0f);
    draw_icon(list, icon, {min.x + 10, min.y + 9}, 18.0f, rgb(ink));
    ImFont* body = font(FontRole::Body);
    draw_text(list, body, {min.x + 36, min.y + (size.y - body->FontSize) / 2}, rgb(ink), visible, max.x);
    return clicked && enabled;
}

void caption_label(std::string_view text) { ui_text(text, colors::kSecondaryText, FontRole::Caption); }

// Redirects the window's drawing, work rectangle, item width and wrap position to the card's
// inside until end_card(). The old work rectangle and padding must be saved before they are
// overwritten below.
void begin_card(float width, float padding) {
    ImDrawList* list = ImGui::GetWindowDrawList();
    auto layers = std::make_unique<ImDrawListSplitter>();
    layers->Split(list, 2);
    layers->SetCurrentChannel(list, 1);
    const ImVec2 start = ImGui::GetCursorScreenPos();
    ImGuiWindow* window = GImGui->CurrentWindow;
    g_cards.push_back({start, width, padding, window->WorkRect, window->WindowPadding, std::move(layers)});
    // Full-width widgets such as collapsing sections size themselves from the work rectangle
    // and the window padding; inside the card they must stop at its inner edge.
    window->WorkRect.Min.x = start.x + padding;
    // With width 400 and padding 24 the content runs from 24 to 376 and is 352 wide.
    window->WorkRect.Max.x = start.x + width - padding;
    window->WindowPadding.x = 0.0f;
    ImGui::SetCursorScreenPos({start.x + padding, start.y + padding});
    ImGui::BeginGroup();
    // Fields and wrapped text stop at the card's inner edge.
    ImGui::PushItemWidth(width - 2 * padding);
    // The wrap position is relative to the window, so it starts from GetCursorPosX() and not from
    // the screen position used above.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width - 2 * padding);
}

// Undoes begin_card() in reverse order, then paints the background, whose height is known only
// now.
void end_card() {
    ImGui::PopTextWrapPos();
    ImGui::PopItemWidth();
    ImGui::EndGroup();
    const CardFrame card = std::move(g_cards.back());
    g_cards.pop_back();
    ImGuiWindow* window = GImGui->CurrentWindow;
    window->WorkRect = card.work_rect;
    window->WindowPadding = card.window_padding;
    // After EndGroup() the whole group is ImGui's last item, so its rectangle gives the content's
    // bottom. No other item may be submitted in between.
    const float bottom = ImGui::GetItemRectMax().y + card.padding;
    ImDrawList* list = ImGui::GetWindowDrawList();
    card.layers->SetCurrentChannel(list, 0);
    const ImVec2 max(card.start.x + card.width, bottom);
    list->AddRectFilled(card.start, max, rgb(colors::kHoverFill), 16.0f);
    list->AddRect(card.start, max, rgb(colors::kBorder), 16.0f, ImDrawFlags_None, 1.0f);
    card.layers->Merge(list);
    // Submits the card as one item, padding included, so that the parent's layout continues below
    // its border. From y 100 with content down to 260 and padding 24, the item is 184 high.
    ImGui::SetCursorScreenPos(card.start);
    ImGui::Dummy({card.width, bottom - card.start.y});
}

void ui_text(std::string_view text, std::uint32_t color) { ui_text(text, color, FontRole::Body); }

void ui_text(std::string_view text, std::uint32_t color, FontRole role) {
    WithFont with(role);
    ImGui::PushStyleColor(ImGuiCol_Text, rgb(color));
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopStyleColor();
    record_last_item(ItemKind::Text, text);
}

void ui_text_wrapped(std::string_view text, std::uint32_t color, FontRole role) {
    WithFont with(role);
    ImGui::PushStyleColor(ImGuiCol_Text, rgb(color));
    // A negative position means that no wrapping is set; then the text wraps at the window's edge
    // (0). Inside a card the position pushed by begin_card() stays in force.
    const bool own_wrap = GImGui->CurrentWindow->DC.TextWrapPos < 0.0f;
    if (own_wrap) ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    if (own_wrap) ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    record_last_item(ItemKind::Text, text);
}

bool ui_button(const char* label, bool enabled) {
    if (!enabled) ImGui::BeginDisabled();
    const bool clicked = ImGui::Button(label);
    if (!enabled) ImGui::EndDisabled();
    record_last_item(ItemKind::Button, label, enabled);
    return clicked && enabled;
}

// The right end is fixed here in screen coordinates, so construct the row where its first button
// will stand.
ButtonRow::ButtonRow(float width) : right_(ImGui::GetCursorScreenPos().x + width) {}

bool ButtonRow::button(const char* label, bool enabled) {
    if (!first_) {
        const ImGuiStyle& style = ImGui::GetStyle();
        const float button_width = ImGui::CalcTextSize(label, nullptr, true).x + 2 * style.FramePadding.x;
        // Without SameLine() ImGui has already moved to a new line. If the row ends at 300, the
        // previous button at 180 and the spacing is 8, a button 100 wide ends at 288 and stays,
        // while one 120 wide would end at 308 and wraps. The previous button must still be ImGui's
        // last item.
        if (ImGui::GetItemRectMax().x + style.ItemSpacing.x + button_width <= right_) ImGui::SameLine();
    }
    first_ = false;
    return ui_button(label, enabled);
}

bool ui_checkbox(const char* label, bool* value) {
    const bool changed = ImGui::Checkbox(label, value);
    record_last_item(ItemKind::Checkbox, label);
    return changed;
}

bool ui_collapsing(const char* label, bool default_open) {
    const bool open = ImGui::CollapsingHeader(label, default_open ? ImGuiTreeNodeFlags_DefaultOpen : 0);
    record_last_item(ItemKind::Section, label);
    return open;
}

namespace {
// Returning 1 drops the character. The limit itself travels in the user-data pointer. Selected
// characters don't count because typing replaces them: with limit 6, a full field with 2 selected
// counts as 4 and accepts the character.
int limit_chars(ImGuiInputTextCallbackData* data) {
    const auto max_chars = static_cast<int>(reinterpret_cast<std::uintptr_t>(data->UserData));
    const ImGuiInputTextState& state = GImGui->InputTextState;
    const int selected = std::abs(state.Stb.select_end - state.Stb.select_start);
    return state.CurLenW - selected >= max_chars ? 1 : 0;
}
}  // namespace

bool ui_input_text(const char* label, std::string& text, const char* hint, float width, std::size_t max_chars) {
    ImGui::SetNextItemWidth(width);
    const bool changed =
        max_chars > 0
            ? ImGui::InputTextWithHint(label, hint, &text, ImGuiInputTextFlags_CallbackCharFilter, limit_chars,
                                       reinterpret_cast<void*>(static_cast<std::uintptr_t>(max_chars)))
            : ImGui::InputTextWithHint(label, hint, &text);
    record_last_item(ItemKind::Field, label);
    return changed;
}

// ImGui adds the item spacing after the Dummy, so it is taken off first: for height 20 and spacing
// 8 the Dummy is 12. Heights below the spacing still move on by the spacing.
void space(float height) { ImGui::Dummy({0.0f, std::max(0.0f, height - ImGui::GetStyle().ItemSpacing.y)}); }

void separator() {
    // ImGui's own separator spans the whole window, past a card's border.
    const ImRect work = GImGui->CurrentWindow->WorkRect;
    const float y = ImGui::GetCursorScreenPos().y + 4;
    ImGui::GetWindowDrawList()->AddLine({work.Min.x, y}, {work.Max.x, y}, rgb(colors::kBorder));
    ImGui::Dummy({work.Max.x - ImGui::GetCursorScreenPos().x, 9});
}

void copy_plain_text(std::string_view text) { ImGui::SetClipboardText(std::string(text).c_str()); }

}  // namespace kelvara
