// The "credential-list" panel: heading, search, the new-entry menu, the count and the rows.
#include <imgui.h>

#include "app/vault_screen/entries_control.hpp"
#include "app/vault_screen/entry_ui.hpp"
#include "app/widgets/icons.hpp"
#include "app/vault_screen/projects_control.hpp"
#include "app/widgets/ui_recorder.hpp"
#include "app/widgets/widgets.hpp"

namespace kelvara {
namespace {

// The clipper in draw_entry_list works out the visible rows from kRowHeight + kRowSpacing, 68 + 7
// = 75 pixels per row. Each row must therefore be exactly this tall, or rows drift from where the
// scroll position expects them.
constexpr float kRowHeight = 68.0f;
constexpr float kRowSpacing = 7.0f;

// Draws one line that is cut off at x = right instead of wrapping; the wrap width of 0 turns
// wrapping off. The clip box reaches a little above and below the font size so that only the right
// edge trims glyphs. Begin and end pointers are passed because a string_view need not end in a
// null byte.
void clipped_text(ImDrawList* list, FontRole role, ImVec2 at, std::uint32_t color, std::string_view text, float right) {
    ImFont* f = font(role);
    const ImVec4 clip(at.x, at.y - 2, right, at.y + f->FontSize + 4);
    list->AddText(f, f->FontSize, at, rgb(color), text.data(), text.data() + text.size(), 0.0f, &clip);
}

// One row of a menu: icon and label across the menu's whole width, lit while hovered.
bool menu_row(int icon, std::string_view label, float width) {
    constexpr float kHeight = 34.0f;
    const ImVec2 min = ImGui::GetCursorScreenPos();
    // ImGui needs a null-terminated string, which a string_view does not promise. The label is
    // also the row's ID, so two rows in the same popup must not share a label.
    const std::string id(label);
    // The button only takes the clicks and reserves the space. Everything visible is painted over
    // it afterwards, because the colours depend on the hover state.
    const bool clicked = ImGui::InvisibleButton(id.c_str(), {width, kHeight});
    record_last_item(ItemKind::Button, label);
    const bool hot = ImGui::IsItemHovered();
    ImDrawList* list = ImGui::GetWindowDrawList();
    if (hot) list->AddRectFilled(min, {min.x + width, min.y + kHeight}, rgb(colors::kHoverFill), 6.0f);
    const std::uint32_t ink = hot ? colors::kMainText : colors::kSecondaryText;
    draw_icon(list, icon, {min.x + 10, min.y + (kHeight - 16) / 2}, 16.0f, rgb(ink));
    ImFont* body = font(FontRole::Body);
    list->AddText(body, body->FontSize, {min.x + 36, min.y + (kHeight - body->FontSize) / 2}, rgb(ink), label.data(),
                  label.data() + label.size());
    return clicked;
}

// "+  Neuer Eintrag" in the accent colours, with its menu of the five kinds.
void new_entry_menu(SessionController& app) {
    const char* label = "+  Neuer Eintrag";
    ImFont* body = font(FontRole::Body);
    const ImVec2 text = body->CalcTextSizeA(body->FontSize, FLT_MAX, 0.0f, label);
    // The 28 extra pixels are the 14 of padding on each side; the label is drawn at min.x + 14 to
    // match.
    const ImVec2 size(text.x + 28, 36);
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const bool clicked = ImGui::InvisibleButton(label, size);
    record_last_item(ItemKind::Button, label);
    const bool hot = ImGui::IsItemHovered();
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(min, {min.x + size.x, min.y + size.y}, rgb(hot ? colors::kAccentText : colors::kPrimary), 9.0f);
    list->AddText(body, body->FontSize, {min.x + 14, min.y + (size.y - body->FontSize) / 2}, rgb(0x07111F), label);
    // OpenPopup is called once, on the click. BeginPopup then returns true in each frame until the
    // popup closes, and the two calls must use the same name at the same ID level.
    if (clicked) ImGui::OpenPopup("new-entry-menu");
    if (ImGui::BeginPopup("new-entry-menu")) {
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {0, 2});
        for (const EntryKind kind : kAllEntryKinds) {
            if (menu_row(entry_ui::kind_icon(kind), entry_kind_display_name(kind), 220.0f)) {
                open_new_entry_editor(app, kind);
                // An invisible button does not close its popup the way ImGui's own menu items do,
                // so a choice has to close it explicitly.
                ImGui::CloseCurrentPopup();
            }
        }
        // The style is popped before EndPopup because it was pushed inside the popup; both calls
        // belong only in the branch where BeginPopup returned true.
        ImGui::PopStyleVar();
        ImGui::EndPopup();
    }
}

void entry_row(SessionController& app, const Entry& entry, float width) {
    // Each row's button is called "row", so the entry id on the ID stack is what tells them apart.
    // Without it, hovering, clicks and drags would be mixed up between rows.
    ImGui::PushID(entry.id.c_str());
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const bool clicked = ImGui::InvisibleButton("row", {width, kRowHeight});
    const bool hovered = ImGui::IsItemHovered();
    record_last_item(ItemKind::Button, entry.title);
    bool dragging = false;
    // The drag source attaches to the last submitted item, so no other ImGui item may come between
    // the button and this call.
    if (ImGui::BeginDragDropSource()) {
        // ImGui copies the payload, so it need not outlive the call. The bytes carry no
        // terminator; a drop target has to take the length from the payload's size.
        ImGui::SetDragDropPayload(kEntryDragPayload, entry.id.data(), entry.id.size());
        // Text submitted inside the source block appears in the preview that follows the mouse.
        // That is why the hint tooltip below is left out while dragging.
        ImGui::TextUnformatted(entry.title.c_str());
        ImGui::EndDragDropSource();
        dragging = true;
    }
    if (dragging) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    else if (hovered) ImGui::SetTooltip("Zum Verschieben auf ein Projekt ziehen");
    if (clicked) select_entry(app, entry.id);

    const bool selected = app.selected_entry == entry.id;
    // Selection wins over hover, and a drag changes just the border. Where fill and border are the
    // same colour the outline cannot be seen.
    std::uint32_t fill = 0x101E2F, border = 0x101E2F;
    if (selected) {
        fill = 0x32251D;
        border = 0x6B4729;
    } else if (hovered) {
        fill = border = 0x142437;
    }
    if (dragging) border = colors::kPrimary;
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 max(min.x + width, min.y + kRowHeight);
    list->AddRectFilled(min, max, rgb(fill), 11.0f);
    list->AddRect(min, max, rgb(border), 11.0f, ImDrawFlags_None, 1.0f);
    // The 36-pixel badge is centred in the row, (68 - 36) / 2 = 16, and the 20-pixel icon in the
    // badge, (36 - 20) / 2 = 8. A change to kRowHeight needs a new offset here and for the two
    // text lines.
    const ImVec2 badge(min.x + 12, min.y + 16);
    list->AddRectFilled(badge, {badge.x + 36, badge.y + 36}, rgb(selected ? 0x462F1F : 0x0A1626), 9.0f);
    draw_icon(list, entry_ui::kind_icon(entry.kind), {badge.x + 8, badge.y + 8}, 20.0f,
              rgb(selected ? colors::kAccentText : colors::kSecondaryText));
    const float right = min.x + width - 12;
    clipped_text(list, FontRole::Body, {min.x + 60, min.y + 14}, colors::kMainText, entry.title, right);
    clipped_text(list, FontRole::Small, {min.x + 60, min.y + 37}, colors::kSecondaryText, entry_subtitle(entry), right);
    ImGui::PopID();
}

}  // namespace

void draw_entry_list(SessionController& app) {
    if (!app.vault) return;
    const VaultData& data = app.vault->data;
    ui_text(entry_list_heading(data, app.filter), colors::kMainText, FontRole::ListHeading);
    space(6);
    const ImVec2 row = ImGui::GetCursorScreenPos();
    // The Dummy reserves the icon's place in the layout, since painting through the draw list does
    // not move the cursor. The 18-pixel icon sits in the middle of it, (36 - 18) / 2 = 9.
    ImGui::Dummy({18, 36});
    draw_icon(ImGui::GetWindowDrawList(), kIconSearch, {row.x, row.y + 9}, 18.0f, rgb(colors::kSecondaryText));
    ImGui::SameLine();
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 6);
    ui_input_text("##entry-search", app.entry_view.search, "Einträge suchen …", ImGui::GetContentRegionAvail().x);
    new_entry_menu(app);
    space(8);
    separator();

    // Asked for after the search field was drawn, so text typed in this frame already affects the
    // count and the rows. The result holds positions in data.entries, not entries, and is valid
    // only while those entries stay as they are.
    const std::vector<std::size_t>& matches = app.entry_view.visible_entries(data, app.filter);
    ui_text(std::to_string(matches.size()) + " Einträge", colors::kSecondaryText, FontRole::Small);
    if (ImGui::BeginChild("credential-list-scroll", {0, 0}, false, ImGuiWindowFlags_NoSavedSettings)) {
        if (matches.empty()) {
            space(20);
            ui_text_wrapped("Hier sind noch keine passenden Einträge.", colors::kSecondaryText);
        }
        // The vertical spacing must be the same kRowSpacing that the clipper is given below.
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, kRowSpacing});
        // Measured inside the child window, so a visible scrollbar is already taken off the row
        // width.
        const float width = ImGui::GetContentRegionAvail().x;
        ImGuiListClipper clipper;
        // Only rows in view are submitted: a 600-pixel panel shows about 600 / 75 = 8 of them,
        // however many entries match. With no matches the loop draws nothing.
        clipper.Begin(static_cast<int>(matches.size()), kRowHeight + kRowSpacing);
        while (clipper.Step())
            for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i)
                entry_row(app, data.entries[matches[static_cast<std::size_t>(i)]], width);
        ImGui::PopStyleVar();
    }
    // EndChild is required even when BeginChild returned false.
    ImGui::EndChild();
}

}  // namespace kelvara
