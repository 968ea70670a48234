/*
 * Hands a descriptor from owner to owner, leaving -1 behind so each is closed once.
 */
#include "platform/fd.hpp"

#include <unistd.h>

namespace kelvara::platform {

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void Fd::reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace kelvara::platform
