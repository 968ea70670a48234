// The window that asks for the master password another computer set, before its changes are
// merged.
#include <imgui.h>

#include "app/session/session_controller.hpp"
#include "app/vault_screen/unlock_ui.hpp"
#include "app/widgets/secret_field.hpp"
#include "app/widgets/ui_recorder.hpp"
#include "app/widgets/widgets.hpp"
#include "vault/vault_file.hpp"

namespace kelvara {

// Has no open or closed state of its own: the window shows while needs_password is set and goes
// away when submit_password or a lock clears it.
void draw_file_sync_window(SessionController& app) {
    FileSyncState& sync = app.file_sync;
    if (!app.vault || !sync.needs_password) return;
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    // The pivot of 0.5 centres the window, and only as it appears, so the user can move it
    // afterwards.
    ImGui::SetNextWindowPos({display.x / 2, display.y / 2}, ImGuiCond_Appearing, {0.5f, 0.5f});
    bool submit = false;
    if (ImGui::Begin("Master-Passwort geändert###file-sync-password", nullptr,
                     ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings)) {
        record_last_item(ItemKind::Window, "Master-Passwort geändert");
        // An auto-sized window has no fixed width to wrap at, so the text gets its own limit.
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 380);
        ui_text_wrapped(VaultError::of(VaultErrorKind::KeyChanged).text());
        ImGui::PopTextWrapPos();
        // Focus goes to the next item, so this must precede the field; doing it in each frame
        // would hold the focus there.
        if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
        submit = secret_field("##file-sync-password", sync.password,
                              {.hint = "Master-Passwort des anderen Geräts", .width = 380, .enter_returns_true = true});
        if (sync.password_error) ui_text(*sync.password_error, colors::kErrorText);
        if (ui_button("Zusammenführen", !sync.password.empty())) submit = true;
    }
    ImGui::End();
    // Enter can also submit an empty field, hence the second check.
    if (submit && !sync.password.empty()) sync.submit_password(app);
}

}  // namespace kelvara
