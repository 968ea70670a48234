#pragma once
// The terminal tab of the SSH screen: draws the screen model cell by cell, takes keyboard input,
// wheel scrolling and pastes while it has focus, and hands back what the connection worker
// must send. It never talks to the network itself.
#include "app/ssh_screen/terminal_view_control.hpp"

namespace kelvara {

// Lays out, draws and reads input into the remaining space of the current window, then the
// paste dialogs.
TerminalSend draw_terminal(TerminalView& view, const TerminalFrame& frame);

// Before the widgets above the terminal: a click on the terminal takes the keyboard from the
// field that had it at once. ImGui 1.86 lets an active text field take the characters of the
// frame in which the user clicked elsewhere, so the first character typed right after the
// click (as xdotool types) went into that field.
void claim_click_for_terminal(TerminalView& view);

// The tab without a session.
void draw_terminal_without_session();

}  // namespace kelvara
