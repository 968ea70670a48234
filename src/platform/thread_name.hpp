#pragma once
// Worker threads carry their names ("klv-clipboard", ...) so they show up in ps and debuggers.
namespace kelvara::platform {

// Names the calling thread; the system keeps at most 15 characters.
void set_current_thread_name(const char* name);

}  // namespace kelvara::platform
