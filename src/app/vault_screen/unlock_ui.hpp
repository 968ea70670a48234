#pragma once
// The page shown while no vault is unlocked: creating a vault or unlocking the existing one.
#include "app/session/session_controller.hpp"

namespace kelvara {

void draw_unlock_page(SessionController& app);
// Asks for the master password another computer set, while the session needs it.
void draw_file_sync_window(SessionController& app);

}  // namespace kelvara
