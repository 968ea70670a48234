#pragma once
// The Generator and SecurityCheck screens of the workspace.
namespace kelvara {

class SessionController;

void draw_generator_screen(SessionController& app);
void draw_security_check_screen(SessionController& app);

}  // namespace kelvara
