#pragma once
// Wakes a thread that sleeps in poll(): its descriptor turns readable once notify() was called.
#include <utility>

namespace kelvara::platform {

class StopEvent {
public:
    StopEvent();
    ~StopEvent();
    StopEvent(const StopEvent&) = delete;
    StopEvent& operator=(const StopEvent&) = delete;

    bool valid() const { return fd_ >= 0; }
    // Safe from any thread, any number of times.
    void notify();
    bool notified() const;
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

}  // namespace kelvara::platform
