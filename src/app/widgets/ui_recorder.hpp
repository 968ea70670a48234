#pragma once
// What each frame drew, for the headless UI tests: the program's widget wrappers report every
// item (visible label, id, rectangle) to the installed recorder. Without one nothing is kept.
#include <string>
#include <string_view>

#include <imgui.h>

namespace kelvara {

enum class ItemKind { Text, Button, Field, Checkbox, Section, Window };

struct RecordedItem {
    ItemKind kind = ItemKind::Text;
    std::string label;  // the visible part without "##id", or the id when nothing is visible
    std::string full_label;  // as given, "Kopieren##fingerprint", to tell equal buttons apart
    ImGuiID id = 0;
    ImVec2 min, max;
    bool enabled = true;
    bool secret = false;  // drawn glyph by glyph as a revealed secret
    bool hidden = false;  // its window was not shown this frame (ImGui measures new windows so)
};

class UiRecorder {
public:
    virtual ~UiRecorder() = default;
    virtual void record(RecordedItem item) = 0;
};

void set_ui_recorder(UiRecorder* recorder);
bool ui_recording();
// Reports the last item ImGui submitted under `label`.
void record_last_item(ItemKind kind, std::string_view label, bool enabled = true);
void record_revealed_secret(std::string_view text);

}  // namespace kelvara
