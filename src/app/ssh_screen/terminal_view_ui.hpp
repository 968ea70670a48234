#pragma once
// The terminal tab of the SSH screen: draws the screen model cell by cell, takes keyboard input,
// wheel scrolling and pastes while it has focus, and hands back what the connection worker
// must send. It never talks to the network itself.
#include "app/ssh_screen/terminal_view_control.hpp"

namespace kelvara {

// Lays out, draws and reads input into the remaining space of the current window, then the
// paste dialogs.
TerminalSend draw_terminal(TerminalView& view, const TerminalFrame& frame);

// The tab without a session.
void draw_terminal_without_session();

}  // namespace kelvara
