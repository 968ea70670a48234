#pragma once
#include <string>

namespace kelvara::platform {

// The operating system's text for an errno value, in German for the errors users meet.
std::string os_error_text(int error);

}  // namespace kelvara::platform
