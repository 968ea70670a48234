#pragma once
// SIGTERM (logout, shutdown, kill), SIGINT and SIGHUP end the program the way closing it does:
// the handler only notes the signal, and the program's own loop sees it and runs its clean-up.
#include <functional>

namespace kelvara::platform {

// From now on the three signals no longer end the process at once. `on_signal`, when given,
// runs once on a thread of its own after the first of them arrived (to wake a sleeping loop).
// Call once, from the main thread.
void catch_termination_signals(std::function<void()> on_signal = {});
// Whether one of them arrived.
bool termination_requested();
// Turns readable once one arrived (and stays so): for loops that sleep in poll().
int termination_fd();

}  // namespace kelvara::platform
