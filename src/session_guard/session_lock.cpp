/*
 * Runs a session watcher on its own thread and turns its signals into a flag that the window
 * polls. start() launches monitor_main and waits for a single report, and both sides hold Shared,
 * so a thread that is still connecting can outlive a failed start. session_lock_due then combines
 * flag, watch state and focus loss into a decision for each frame.
 */
#include "session_guard/session_lock.hpp"

#include <system_error>

#include "platform/desktop/session_signals.hpp"
#include "platform/stop_event.hpp"
#include "platform/thread_name.hpp"
#include "util/channel.hpp"
#include "util/result.hpp"

namespace kelvara {

struct SessionLockMonitor::Shared {
    std::atomic<bool> lock_requested{false};
    std::atomic<bool> watching{false};
    // Set before the thread starts and never reassigned, so both sides may read it without a lock.
    std::function<void()> wake;
    platform::StopEvent stop;

    void request_lock() {
        // Only the first request wakes the window: a flood of signals costs one frame.
        if (!lock_requested.exchange(true) && wake) wake();
    }
};

namespace {

// Each bus call must fit into the time the starter waits.
constexpr std::chrono::seconds kCallTimeout{2};

void monitor_main(std::shared_ptr<SessionLockMonitor::Shared> shared, OneShotSender<Status> report) {
    platform::set_current_thread_name("klv-session-lock");
    auto* state = shared.get();
    auto signals = platform::SessionSignals::open([state] { state->request_lock(); }, kCallTimeout);
    if (!signals) {
        report.send(fail(signals.error()));
        return;
    }
    // Set before the report, so a monitor handed out by start() is already watching.
    shared->watching = true;
    if (!report.send({})) return;  // the starter gave up waiting
    // When run() fails, watching drops before the wake, so the woken window already falls back to
    // focus loss.
    if (!(*signals)->run(shared->stop)) {
        shared->watching = false;
        if (shared->wake) shared->wake();
    }
}

}  // namespace

std::unique_ptr<SessionLockMonitor> SessionLockMonitor::start(std::function<void()> wake,
                                                              std::chrono::milliseconds report_wait) {
    auto shared = std::make_shared<Shared>();
    shared->wake = std::move(wake);
    if (!shared->stop.valid()) return nullptr;
    auto [report, reported] = make_oneshot<Status>();
    std::thread thread;
    try {
        thread = std::thread(monitor_main, shared, std::move(report));
    } catch (const std::system_error&) {
        return nullptr;
    }
    auto result = reported.receive_for(report_wait);
    if (result && *result) return std::unique_ptr<SessionLockMonitor>(new SessionLockMonitor(shared, std::move(thread)));
    if (!result && !reported.disconnected()) {
        // Still connecting: it ends by itself once its report finds nobody waiting.
        reported.close();
        thread.detach();
    } else {
        // A failed report or a dropped sender means the thread is finishing, so this join is
        // short.
        thread.join();
    }
    return nullptr;
}

SessionLockMonitor::SessionLockMonitor(std::shared_ptr<Shared> shared, std::thread thread)
    : shared_(std::move(shared)), thread_(std::move(thread)) {}

SessionLockMonitor::~SessionLockMonitor() {
    // Without the notify first, join() would wait on a run() that nothing ends.
    shared_->stop.notify();
    thread_.join();
}

bool SessionLockMonitor::take_lock_request() { return shared_->lock_requested.exchange(false); }

bool SessionLockMonitor::watching() const { return shared_->watching; }

bool session_lock_due(SessionLockMonitor* monitor, bool focus_lost) {
    // The request is taken before watching() is asked, so one raised just before the connection
    // broke still locks.
    if (monitor) {
        if (monitor->take_lock_request()) return true;
        if (monitor->watching()) return false;
    }
    return focus_lost;
}

}  // namespace kelvara
