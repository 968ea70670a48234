#pragma once
// Tells when something in one folder changes: a file written, created, renamed in or out, or
// removed. Sync tools replace a file by renaming a new one over it, so the folder is watched
// rather than the file. A thread waits for the kernel's notices and calls `on_change`.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "platform/fd.hpp"
#include "platform/stop_event.hpp"
#include "util/result.hpp"

namespace kelvara::platform {

class FolderWatch {
public:
    // `on_change` runs on the watch thread, once per batch of notices.
    static Result<std::unique_ptr<FolderWatch>> start(const std::filesystem::path& folder,
                                                      std::function<void()> on_change);
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Whether anything changed since the last call.
    bool take_changed() { return changed_.exchange(false); }
    // False once the kernel stopped watching (the folder was removed or moved).
    bool watching() const { return watching_.load(); }

private:
    FolderWatch(Fd fd, std::function<void()> on_change);
    void run();

    Fd fd_;
    std::function<void()> on_change_;
    StopEvent stop_;
    std::atomic<bool> changed_{false};
    std::atomic<bool> watching_{true};
    std::jthread thread_;
};

}  // namespace kelvara::platform
