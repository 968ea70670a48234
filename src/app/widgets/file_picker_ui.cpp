// The program's own file-open dialog, for desktops without zenity or kdialog.
#include <string>

#include <imgui.h>

#include "app/widgets/file_picker_control.hpp"
#include "app/widgets/icons.hpp"
#include "app/widgets/theme.hpp"
#include "app/widgets/ui_recorder.hpp"
#include "app/widgets/widgets.hpp"

namespace kelvara {

// Runs once per frame and does nothing unless `own_open` is set. Clicks on rows and buttons are
// first collected in `enter`, `choose` and `open` and acted on near the end, because entering a
// folder may rebuild the listing that the loop is still walking.
void draw_file_picker(FilePicker& picker) {
    if (!picker.own_open) return;
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos({display.x / 2, display.y / 2}, ImGuiCond_Appearing, {0.5f, 0.5f});
    ImGui::SetNextWindowSize({620, 460}, ImGuiCond_Appearing);
    bool open = true;
    // ImGui takes the window's identity from `###` onwards, so a different title still means the
    // same window with its position and size.
    const std::string title = picker.title + "###file-picker";
    if (ImGui::Begin(title.c_str(), &open, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings)) {
        record_last_item(ItemKind::Window, picker.title);
        ui_text(picker.folder.string(), colors::kSecondaryText, FontRole::Small);
        // The path "/" counts as its own parent, so has_parent_path() alone would leave the button
        // enabled at the root.
        if (ui_button("Übergeordneter Ordner", picker.folder.has_parent_path() && picker.folder != picker.folder.root_path()))
            picker.enter_folder(picker.folder.parent_path());
        if (!picker.filter.extension.empty()) {
            ImGui::SameLine();
            ui_text("Filter: " + picker.filter.name + " (*." + picker.filter.extension + ")", colors::kSecondaryText);
        }
        if (picker.error) ui_text(*picker.error, colors::kErrorText);

        std::optional<std::filesystem::path> enter;
        bool choose = false;
        // The 56 units left below the list hold the row with the name field and buttons.
        const float list_height = ImGui::GetContentRegionAvail().y - 56;
        if (ImGui::BeginChild("file-picker-list", {0, list_height}, true, ImGuiWindowFlags_NoSavedSettings)) {
            for (const auto& item : picker.listing) {
                const std::string label = (item.is_folder ? "▸ " : "") + item.name;
                const bool selected = !item.is_folder && picker.selected == item.name;
                if (ImGui::Selectable(label.c_str(), selected, ImGuiSelectableFlags_AllowDoubleClick)) {
                    if (item.is_folder) {
                        if (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left) || ImGui::IsItemFocused())
                            enter = picker.folder / item.name;
                    } else {
                        picker.selected = item.name;
                        // While saving, a click on an existing file copies its name into the
                        // field, and a double click does not confirm; that takes the button below.
                        if (picker.saving) picker.save_name = item.name;
                        if (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left) && !picker.saving) choose = true;
                    }
                }
                record_last_item(ItemKind::Button, label);
            }
        }
        // EndChild must follow BeginChild even when that returned false.
        ImGui::EndChild();
        if (picker.saving) {
            ui_input_text("##file-picker-name", picker.save_name, "Dateiname", 320, 255);
            ImGui::SameLine();
        }
        // Shares the flag with the title bar's close button, so both end in cancel().
        if (ui_button("Abbrechen")) open = false;
        ImGui::SameLine();
        if (picker.choosing_folder) {
            if (ui_button("Diesen Ordner wählen")) choose = true;
        } else if (picker.saving) {
            if (ui_button("Speichern", !picker.save_name.empty())) choose = true;
        } else if (ui_button("Öffnen", !picker.selected.empty())) {
            choose = true;
        }
        if (enter) picker.enter_folder(*enter);
        if (choose) picker.choose_selected();
    }
    // End is due even when Begin returned false, for example for a clipped window.
    ImGui::End();
    if (!open) picker.cancel();
}

}  // namespace kelvara
