/*
 * Wraps an eventfd counter: a write makes it readable, and as nothing here reads it back, it stays
 * so.
 */
#include "platform/stop_event.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace kelvara::platform {

StopEvent::StopEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopEvent::~StopEvent() {
    if (fd_ >= 0) ::close(fd_);
}

void StopEvent::notify() {
    const std::uint64_t one = 1;
    // If the counter is full the write fails, but the descriptor is readable already.
    [[maybe_unused]] const auto written = ::write(fd_, &one, sizeof one);
}

bool StopEvent::notified() const {
    pollfd p{fd_, POLLIN, 0};
    // The zero timeout makes this a check that does not block.
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

}  // namespace kelvara::platform
