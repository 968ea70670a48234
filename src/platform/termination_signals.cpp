#include "platform/termination_signals.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <thread>

#include "platform/thread_name.hpp"

namespace kelvara::platform {
namespace {

std::atomic<bool> g_requested{false};
std::atomic<int> g_event_fd{-1};

// Async-signal-safe only: an atomic store and a write.
void note_signal(int) {
    const int saved = errno;
    g_requested.store(true);
    const std::uint64_t one = 1;
    if (const int fd = g_event_fd.load(); fd >= 0) (void)!::write(fd, &one, sizeof one);
    errno = saved;
}

}  // namespace

void catch_termination_signals(std::function<void()> on_signal) {
    if (g_event_fd.load() < 0) g_event_fd.store(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    struct sigaction action {};
    action.sa_handler = note_signal;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocking read returns and its loop looks at the flag
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
    if (!on_signal) return;
    // Lives as long as the process; it sleeps in poll() until a signal came.
    std::thread([on_signal = std::move(on_signal)] {
        set_current_thread_name("klv-signals");
        pollfd wait{termination_fd(), POLLIN, 0};
        while (!termination_requested()) ::poll(&wait, 1, wait.fd >= 0 ? -1 : 200);
        on_signal();
    }).detach();
}

bool termination_requested() { return g_requested.load(); }

int termination_fd() { return g_event_fd.load(); }

}  // namespace kelvara::platform
