/*
 * Labels the calling thread through pthread; a failure is not reported.
 */
#include "platform/thread_name.hpp"

#include <pthread.h>

namespace kelvara::platform {

void set_current_thread_name(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

}  // namespace kelvara::platform
