#pragma once
// A thread on a stack of its own, unmapped when the thread is joined: plaintext that passes
// through its stack leaves the process then, where a pooled thread stack would keep it.
#include <pthread.h>

#include <cstddef>
#include <functional>

namespace kelvara::platform {

class PrivateStackThread {
public:
    static constexpr std::size_t kStackSize = 2 * 1024 * 1024;

    PrivateStackThread() = default;
    PrivateStackThread(const PrivateStackThread&) = delete;
    PrivateStackThread& operator=(const PrivateStackThread&) = delete;
    ~PrivateStackThread() { join(); }

    // Runs `body` on the new thread named `name`; false when no thread could start, and the
    // caller then does the work itself.
    bool start(const char* name, std::function<void()> body);
    // Waits for the body to end; does nothing when none runs.
    void join();

private:
    std::function<void()> body_;
    const char* name_ = "";
    void* stack_ = nullptr;
    pthread_t thread_{};
    bool running_ = false;
};

}  // namespace kelvara::platform
