#pragma once
// The toolkit keeps its own copies of what was typed into secret fields (edit state, undo
// stack, queued characters). Rules that end a secret input wipe them through this hook, which
// the window installs; the rules themselves know nothing of the toolkit.
namespace kelvara {

using InputWipe = void (*)();

// Installed once by the window (and by UI tests); null removes it.
void set_input_wipe(InputWipe wipe);
// Runs the installed wipe; does nothing when none is installed (rule tests without a window).
void wipe_input_state();

}  // namespace kelvara
