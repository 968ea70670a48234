// "SSH-Anmeldung freigeben": the SSH agent's sign request on screen. A click signs exactly once;
// what is signed and answered is decided in the controller.
#include <imgui.h>

#include "app/session/session_controller.hpp"
#include "app/widgets/icons.hpp"
#include "app/widgets/secret_field.hpp"
#include "app/approvals/ssh_agent_control.hpp"
#include "app/widgets/ui_recorder.hpp"
#include "app/widgets/widgets.hpp"

namespace kelvara {

void draw_ssh_agent_window(SessionController& app) {
    // The controller opens and closes the dialog by setting and resetting this approval; the
    // window keeps no state of its own.
    if (!app.ssh_agent.approval) return;
    // This reference dies as soon as approve or refuse resets the approval, so both are called at
    // the very end, after its last use.
    AgentApproval& approval = *app.ssh_agent.approval;
    enum class Choice { None, Refuse, Sign } choice = Choice::None;
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos({display.x / 2, display.y / 2}, ImGuiCond_Appearing, {0.5f, 0.5f});
    // A client waits for the user: the window comes to the front when it appears.
    ImGui::SetNextWindowFocus();
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {22, 18});
    const bool open = ImGui::Begin("###ssh-agent-approval", nullptr,
                                   ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar |
                                       ImGuiWindowFlags_NoSavedSettings);
    // Begin has read the padding by now; popping it here keeps it from the widgets inside and
    // balances the stack even when the window is not open.
    ImGui::PopStyleVar();
    if (open) {
        constexpr std::string_view kTitle = "SSH-Anmeldung freigeben";
        record_last_item(ItemKind::Window, kTitle);
        const ImVec2 at = ImGui::GetCursorScreenPos();
        const float size = ImGui::GetTextLineHeight() + 4;
        draw_icon(ImGui::GetWindowDrawList(), kIconKeyFile, at, size, ImGui::GetColorU32(ImGuiCol_Text));
        ImGui::Dummy({size, size});
        ImGui::SameLine(0, 8);
        ui_text(kTitle, colors::kMainText, FontRole::Lead);
        space(6);
        ui_text("Schlüssel: " + approval.key_title);
        ui_text("SSH-Benutzer: " + approval.user);
        // Present only when the request named a host key; other requests show no fingerprint line.
        if (approval.host_fingerprint) ui_text(*approval.host_fingerprint, colors::kMainText, FontRole::Monospace);
        space(4);
        // The window sizes itself to its content, so its own width is no limit for wrapping. A
        // fixed position 420 pixels on gives the text one, matching the passphrase field's width.
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 420);
        ui_text_wrapped("Der Agent kann den Zielserver nicht bestätigen. Gib nur eine selbst gestartete Verbindung "
                        "frei.");
        ImGui::PopTextWrapPos();
        space(6);
        // Typing goes straight into the approval's own secret text, so no second copy is kept
        // here, and the controller clears it with either answer.
        secret_field("##ssh-agent-passphrase", approval.passphrase,
                     {.hint = "Schlüssel-Passphrase (falls gesetzt)", .width = 420});
        space(8);
        if (ui_button("Ablehnen")) choice = Choice::Refuse;
        ImGui::SameLine();
        if (ui_button("Einmal signieren")) choice = Choice::Sign;
    }
    ImGui::End();
    // Choice holds one value, so one frame gives at most one answer. Either call may put the next
    // waiting request on screen at once, and that one is first drawn in the next frame.
    if (choice == Choice::Sign) approve_agent_signature(app);
    if (choice == Choice::Refuse) refuse_agent_signature(app);
}

}  // namespace kelvara
