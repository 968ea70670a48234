#pragma once
// Program updates in the window: the update window and the status section it shares with the
// settings screen.
namespace kelvara {

class SessionController;

// Installed version, automatic check, "Nach Updates suchen", last attempt and the message.
void draw_update_status_section(SessionController& app);
// The settings screen's "Programm-Updates" section.
void draw_update_settings_section(SessionController& app);
// The update window, while its open flag is set.
void draw_update_window(SessionController& app);

}  // namespace kelvara
