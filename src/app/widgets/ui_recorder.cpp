/*
 * Turns the item ImGui submitted last into a RecordedItem for the installed recorder, and returns
 * at once when there is none. Both record functions read ImGui's last-item state, so a widget must
 * call them before it submits another item.
 */
#include "app/widgets/ui_recorder.hpp"

#include <imgui_internal.h>

namespace kelvara {
namespace {
// Not owned: whoever installs a recorder must pass null to set_ui_recorder() before destroying it.
UiRecorder* g_recorder = nullptr;
}

void set_ui_recorder(UiRecorder* recorder) { g_recorder = recorder; }
bool ui_recording() { return g_recorder != nullptr; }

void record_last_item(ItemKind kind, std::string_view label, bool enabled) {
    if (!g_recorder) return;
    // "Text##id" records "Text"; a label that is only "##id" records the id.
    std::string_view shown = label;
    if (const auto hidden = label.find("##"); hidden != std::string_view::npos)
        shown = hidden == 0 ? label.substr(2) : label.substr(0, hidden);
    g_recorder->record(RecordedItem{kind, std::string(shown), std::string(label), ImGui::GetItemID(),
                                    ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), enabled, false,
                                    ImGui::GetCurrentWindowRead()->Hidden});
}

void record_revealed_secret(std::string_view text) {
    if (!g_recorder) return;
    g_recorder->record(RecordedItem{ItemKind::Text, std::string(text), {}, ImGui::GetItemID(),
                                    ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), true, true});
}

}  // namespace kelvara
