// The settings section "KI-Assistent (Anthropic Cloud)": the stored key and the model.
#include <imgui.h>

#include "app/session/session_controller.hpp"
#include "app/tools/assistant_ui.hpp"
#include "app/widgets/secret_field.hpp"
#include "app/widgets/widgets.hpp"

namespace kelvara {
namespace {

void labelled_row(const char* label) {
    ImGui::AlignTextToFramePadding();
    ui_text(label);
    ImGui::SameLine(130);
}

}  // namespace

void draw_assistant_section(SessionController& app) {
    AssistantState& assistant = app.assistant;
    ui_text("KI-Assistent (Anthropic Cloud)", colors::kMainText, FontRole::Lead);
    labelled_row("API-Schlüssel");
    secret_field("##settings-ai-key", assistant.key_input, {.hint = "sk-ant-…", .width = 320});
    labelled_row("Modell");
    ui_input_text("##settings-ai-model", assistant.model_input, "claude-sonnet-4-6", 260);
    if (ui_button("KI-Einstellungen speichern")) {
        if (app.vault) {
            app.set_status(save_assistant_settings(*app.vault, assistant.key_input, assistant.model_input));
            wipe_secret_field_state();
        }
    } else if (app.vault && !app.vault->data.ai_api_key.empty()) {
        if (ui_button("Hinterlegten KI-Schlüssel entfernen")) {
            app.set_status(remove_assistant_key(assistant, *app.vault));
            wipe_secret_field_state();
        }
    }
    ui_text_wrapped("Beim Senden erhält Anthropic die Chat-Nachrichten und Tresor-Metadaten wie Titel, Benutzernamen, "
                    "Hosts, Tags und Passwortbewertungen.",
                    colors::kSecondaryText, FontRole::Small);
}

}  // namespace kelvara
