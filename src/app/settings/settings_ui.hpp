#pragma once
// The settings screen: one long card of sections, and the windows it opens.
namespace kelvara {

class SessionController;

// Inside the central panel while Settings is the current screen.
void draw_settings(SessionController& app);
// The authenticator section (mfa_ui.cpp) and the backup section (backup_ui.cpp).
void draw_authenticator_section(SessionController& app);
void draw_backup_section(SessionController& app);
// "KI-Agenten-Schnittstelle (MCP)": the bridge switches and its state (bridge_ui.cpp).
void draw_bridge_section(SessionController& app);
// After the workspace: the import window and the settings' file dialog, and their results.
void draw_settings_windows(SessionController& app);

}  // namespace kelvara
