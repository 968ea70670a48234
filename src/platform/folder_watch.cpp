/*
 * Runs one background thread that sleeps in poll on two descriptors, the inotify queue and a stop
 * event. start() sets up both before launching the thread, so setup errors reach the caller
 * directly. run() drains the queue, sets changed_, then invokes the callback. The destructor
 * signals the stop event and joins, so the callback must not destroy its own watch.
 */
#include "platform/folder_watch.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.hpp"
#include "platform/thread_name.hpp"

namespace kelvara::platform {

Result<std::unique_ptr<FolderWatch>> FolderWatch::start(const std::filesystem::path& folder,
                                                        std::function<void()> on_change) {
    Fd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd.valid()) return fail(os_error_text(errno));
    constexpr std::uint32_t kEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
                                      IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
    if (::inotify_add_watch(fd.get(), folder.c_str(), kEvents | IN_ONLYDIR) < 0) return fail(os_error_text(errno));
    std::unique_ptr<FolderWatch> watch(new FolderWatch(std::move(fd), std::move(on_change)));
    if (!watch->stop_.valid()) return fail("Ordnerüberwachung konnte nicht starten");
    watch->thread_ = std::jthread([w = watch.get()] { w->run(); });
    return watch;
}

FolderWatch::FolderWatch(Fd fd, std::function<void()> on_change) : fd_(std::move(fd)), on_change_(std::move(on_change)) {}

FolderWatch::~FolderWatch() {
    stop_.notify();
    if (thread_.joinable()) thread_.join();
}

void FolderWatch::run() {
    set_current_thread_name("folder-watch");
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Stop is checked before reading, so notices still queued at that moment cause no
        // callback.
        if (fds[1].revents) return;
        bool any = false;
        // The descriptor is nonblocking: reading until it runs dry folds several buffers into one
        // callback.
        for (;;) {
            const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) watching_ = false;
                any = true;
                // Records vary in length: a 16-byte header with len 16 puts the next one 32 bytes
                // on.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        if (any) {
            changed_ = true;
            if (on_change_) on_change_();
        }
        if (!watching_) return;
    }
    watching_ = false;
}

}  // namespace kelvara::platform
