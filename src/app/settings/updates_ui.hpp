#pragma once
// Program updates in the window: the update window, the status section it shares with the
// settings screen, and the per-frame collection of update jobs.
namespace kelvara {

class SessionController;
struct UpdateConfig;

// Application start: trust keys and update state; a key failure becomes the status message.
void start_updates(SessionController& app, const UpdateConfig& config);
// Per frame, before the screens draw: finished jobs, the daily schedule, a ready handoff.
void poll_updates(SessionController& app);
// Installed version, automatic check, "Nach Updates suchen", last attempt and the message.
void draw_update_status_section(SessionController& app);
// The settings screen's "Programm-Updates" section.
void draw_update_settings_section(SessionController& app);
// The update window, while its open flag is set.
void draw_update_window(SessionController& app);

}  // namespace kelvara
