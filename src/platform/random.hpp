#pragma once
// The operating system's random source; every salt, nonce, key, token and identifier comes from here.
#include <cstdint>
#include <span>

#include "util/result.hpp"

namespace kelvara::platform {

Status fill_random(std::span<std::uint8_t> out);

}  // namespace kelvara::platform
