/*
 * Draws the assistant's chat and its input row. A question typed in the field or picked from the
 * quick buttons ends up in the assistant state's `outgoing`; nothing here sends it. The chat half
 * reads the history and can have it cleared, and the input half fills and empties `chat_input`.
 * Both halves ask for a stored API key anew while drawing, so without one the quick buttons and
 * the field are left out while the history stays readable.
 */
#include "app/tools/assistant_ui.hpp"

#include <imgui.h>

#include <cmath>
#include <string>

#include "app/session/session_controller.hpp"
#include "app/widgets/icons.hpp"
#include "app/widgets/secret_field.hpp"
#include "app/widgets/ui_recorder.hpp"
#include "app/widgets/widgets.hpp"
#include "util/text.hpp"

namespace kelvara {
namespace {

constexpr std::uint32_t kUserSpeaker = 0x78AAE6;
constexpr std::uint32_t kAssistantSpeaker = 0x8CD296;
constexpr std::uint32_t kMissingKeyHint = 0xDCAA5A;

struct QuickQuestion {
    const char* label;
    const char* question;
};
constexpr QuickQuestion kQuickQuestions[] = {
    {"Schwache Passwörter?", "Welche Einträge haben schwache Passwörter und was empfiehlst du?"},
    {"Mehrfach verwendete?", "Welche Passwörter werden mehrfach verwendet?"},
    {"Server-Übersicht", "Gib mir eine kurze Übersicht meiner Server."},
};

// The key lives in the vault's data, so the vault must be tested first; without an open vault the
// answer is no.
bool has_stored_key(const SessionController& app) { return app.vault && !app.vault->data.ai_api_key.empty(); }

// Three quarters of a circle turning once a second.
void spinner(float radius) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float size = radius * 2;
    // Drawing through the draw list does not move the cursor, so the dummy reserves the square and
    // lets the caller put text beside it.
    ImGui::Dummy({size, size});
    const ImVec2 centre(at.x + radius, at.y + radius);
    // The remainder is taken in double before narrowing, so the angle stays exact however long the
    // program runs. At 12.25 seconds the fraction is 0.25 and the arc starts at about 1.57
    // radians.
    const float start = static_cast<float>(std::fmod(ImGui::GetTime(), 1.0) * 2.0 * 3.14159265358979);
    ImDrawList* list = ImGui::GetWindowDrawList();
    // The radius is 1.5 smaller than the square allows, because the 2.5 wide stroke reaches 1.25
    // beyond the path.
    list->PathArcTo(centre, radius - 1.5f, start, start + 4.7f, 24);
    list->PathStroke(rgb(colors::kAccentText), ImDrawFlags_None, 2.5f);
}

void draw_header_row(SessionController& app) {
    const float row_width = ImGui::GetContentRegionAvail().x;
    const float row_top = ImGui::GetCursorPosY();
    ImGui::SetCursorPosY(row_top + 11);
    caption_label("DEIN ASSISTENT");
    if (app.assistant.history.empty()) return;
    ImGui::SameLine();
    const float button = action_button_width("Verlauf löschen");
    // Aligned to the right edge in window coordinates: with a start of 8, a row of 400 and a
    // button of 120 the button begins at 288 and ends at 408. It returns to row_top because the
    // caption was set 11 lower.
    ImGui::SetCursorPos({ImGui::GetCursorStartPos().x + row_width - button, row_top});
    if (ActionButton(kIconTrash, "Verlauf löschen", false)) clear_assistant_history(app.assistant);
}

// The buttons wrap to a new row where the panel is too narrow for the next one.
void draw_quick_questions(SessionController& app) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
    bool first = true;
    for (const QuickQuestion& quick : kQuickQuestions) {
        const float width = ImGui::CalcTextSize(quick.label).x + style.FramePadding.x * 2;
        if (!first) {
            // SameLine first moves the cursor to where the button would begin, so its right end
            // can be tested. With the edge at 500, a button of 100 starting at 420 would end at
            // 520 and goes to a new row.
            ImGui::SameLine();
            if (ImGui::GetCursorScreenPos().x + width > right) ImGui::NewLine();
        }
        first = false;
        // Replaces what `outgoing` held; text being typed in the input field stays.
        if (ui_button(quick.label)) app.assistant.outgoing = quick.question;
    }
}

// The child takes the remaining space of the panel, so it has to be drawn last.
void draw_history(SessionController& app) {
    const AssistantState& assistant = app.assistant;
    if (!ImGui::BeginChild("chat-history", {0, 0}, false, ImGuiWindowFlags_NoSavedSettings)) {
        // ImGui wants EndChild even when BeginChild returned false.
        ImGui::EndChild();
        return;
    }
    // Following the newest message unless the user scrolled up to read.
    const bool at_bottom = ImGui::GetScrollY() >= ImGui::GetScrollMaxY();
    if (assistant.history.empty())
        ui_text_wrapped("Stelle eine Frage oder nutze einen der Schnell-Buttons oben.");
    for (const ChatMessage& message : assistant.history) {
        // A role other than "user" is shown as the assistant's.
        const bool from_user = message.role == "user";
        ui_text(from_user ? "Du" : "KI", from_user ? kUserSpeaker : kAssistantSpeaker);
        ui_text_wrapped(message.content, colors::kMainText);
        space(8);
    }
    if (assistant.running()) {
        spinner(8);
        ImGui::SameLine();
        ui_text("KI denkt nach …", colors::kSecondaryText);
        // The spinner only moves when a new frame is drawn, so one is requested while the answer
        // is awaited.
        app.request_repaint_after(kAssistantRepaintInterval);
    }
    // at_bottom was measured before this frame's messages were laid out, so a message that has
    // just made the history longer is still followed. A history that fits without scrolling counts
    // as being at the bottom.
    if (at_bottom) ImGui::SetScrollHereY(1.0f);
    ImGui::EndChild();
}

}  // namespace

void draw_assistant_chat(SessionController& app) {
    draw_header_row(app);
    ui_text_wrapped("Der Cloud-Dienst erhält deine Chat-Nachrichten und Tresor-Metadaten. Gib keine Geheimnisse ein.");
    separator();
    if (has_stored_key(app)) {
        draw_quick_questions(app);
        space(4);
    }
    draw_history(app);
}

void draw_assistant_input(SessionController& app) {
    AssistantState& assistant = app.assistant;
    // The spaces above and below the row are exactly 4: the panel is only as high as the row.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, 0});
    space(4);
    if (has_stored_key(app)) {
        // Read once, so that the field, the button and the check before sending agree within the
        // frame.
        const bool running = assistant.running();
        ImGui::BeginDisabled(running);
        const bool entered = secret_field("##chat-input", assistant.chat_input,
                                          {.hint = "Frage zum Tresor …",
                                           .masked = false,
                                           .width = ImGui::GetContentRegionAvail().x - 90,
                                           .enter_returns_true = true});
        ImGui::EndDisabled();
        ImGui::SameLine();
        const bool clicked = ui_button("Senden", !running);
        // Blanks alone stay in the field; anything else goes as typed.
        if ((entered || clicked) && !running && !trim(assistant.chat_input.view()).empty()) {
            // The text is copied out before the field is cleared, since the view points into the
            // field's own storage.
            assistant.outgoing = std::string(assistant.chat_input.view());
            assistant.chat_input.clear();
        }
    } else {
        ui_text("Kein API-Schlüssel hinterlegt – bitte in den Einstellungen eintragen.", kMissingKeyHint);
    }
    space(4);
    ImGui::PopStyleVar();
}

}  // namespace kelvara
