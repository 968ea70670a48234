#pragma once
// Random version-4 UUIDs in lower-case hyphenated text, from the system's random source.
#include <string>

#include "util/result.hpp"

namespace kelvara {

Result<std::string> new_uuid();

}  // namespace kelvara
