// The settings section "SSH-Agent für OpenSSH": start and stop for this session, the socket
// path and the shell line that points OpenSSH at it.
#include <imgui.h>

#include "app/session/session_controller.hpp"
#include "app/vault_screen/entries_control.hpp"
#include "app/approvals/ssh_agent_control.hpp"
#include "app/widgets/widgets.hpp"

namespace kelvara {

void draw_ssh_agent_section(SessionController& app) {
    ui_text("SSH-Agent für OpenSSH", colors::kMainText, FontRole::Lead);
    if (const auto path = app.ssh_agent.socket_path()) {
        ui_text(*path, colors::kMainText, FontRole::Monospace);
        if (ui_button("Shell-Befehl für OpenSSH kopieren")) {
            copy_plain_text(agent_shell_command(*path));
            app.set_status("Kopiert");
        }
        ImGui::SameLine();
        if (ui_button("SSH-Agent stoppen")) stop_ssh_agent(app);
    } else if (ui_button("SSH-Agent für diese Sitzung starten")) {
        start_ssh_agent(app);
    }
    ui_text_wrapped("Unterstützt Ed25519-Schlüssel. Jede Signatur erfordert deine Freigabe.");
}

}  // namespace kelvara
