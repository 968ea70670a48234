/*
 * Keeps one process-wide function pointer, atomic so that installing and running it may happen on
 * different threads.
 */
#include "app/session/input_wipe.hpp"

#include <atomic>

namespace kelvara {
namespace {
std::atomic<InputWipe> installed{nullptr};
}  // namespace

void set_input_wipe(InputWipe wipe) { installed.store(wipe); }

void wipe_input_state() {
    if (InputWipe wipe = installed.load()) wipe();
}

}  // namespace kelvara
