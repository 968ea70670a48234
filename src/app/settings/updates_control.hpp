#pragma once
// Program updates' rules in the window: starting the update controller, the per-frame
// collection of its jobs, and the confirmed handoff to the installer helper.
namespace kelvara {

class SessionController;
struct UpdateConfig;

// Application start: trust keys and update state; a key failure becomes the status message.
void start_updates(SessionController& app, const UpdateConfig& config);
// Per frame, before the screens draw: finished jobs, the daily schedule, a ready handoff.
void poll_updates(SessionController& app);
// Edits that closing the window for an installation would throw away.
bool has_unsaved_edits(const SessionController& app);

}  // namespace kelvara
