#pragma once
// A Waker on an eventfd, for loops that stand in for the window: poll fd(), then reset() and
// run a frame.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "app/session/waker.hpp"

namespace kelvara::test {

class EventWaker final : public Waker {
public:
    EventWaker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~EventWaker() override { ::close(fd_); }
    EventWaker(const EventWaker&) = delete;
    EventWaker& operator=(const EventWaker&) = delete;
    void wake() override {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(fd_, &one, sizeof one);
    }
    int fd() const { return fd_; }
    void reset() {
        std::uint64_t value = 0;
        [[maybe_unused]] auto got = ::read(fd_, &value, sizeof value);
    }

private:
    int fd_;
};

}  // namespace kelvara::test
