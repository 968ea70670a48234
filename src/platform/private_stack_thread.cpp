#include "platform/private_stack_thread.hpp"

#include <sys/mman.h>

#include "platform/thread_name.hpp"

namespace kelvara::platform {

bool PrivateStackThread::start(const char* name, std::function<void()> body) {
    join();
    stack_ = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack_ == MAP_FAILED) {
        stack_ = nullptr;
        return false;
    }
    body_ = std::move(body);
    name_ = name;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stack_, kStackSize);
    auto trampoline = [](void* arg) -> void* {
        auto* self = static_cast<PrivateStackThread*>(arg);
        set_current_thread_name(self->name_);
        self->body_();
        return nullptr;
    };
    running_ = pthread_create(&thread_, &attr, trampoline, this) == 0;
    pthread_attr_destroy(&attr);
    if (!running_) join();
    return running_;
}

void PrivateStackThread::join() {
    if (running_) pthread_join(thread_, nullptr);
    running_ = false;
    body_ = nullptr;
    // Unmapped pages leave the process and reach anyone else only zeroed by the kernel; wiping
    // first would only fault in the pages the thread never touched.
    if (stack_) ::munmap(stack_, kStackSize);
    stack_ = nullptr;
}

}  // namespace kelvara::platform
