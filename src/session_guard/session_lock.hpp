#pragma once
// Locks the vault when the user leaves the session: screen locked, switched to another
// session, suspend or resume. The thread "klv-session-lock" only raises a flag and wakes the
// window; the vault is locked on the interface thread. Without the monitor the window locks
// the vault whenever it loses the keyboard focus.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace kelvara {

inline constexpr char kSessionLockStatus[] = "Tresor wegen Sitzungswechsel gesperrt";
// Shown by the settings screen while no monitor watches the session.
inline constexpr char kSessionMonitorUnavailableHint[] =
    "Sitzungsmeldungen nicht verfügbar. Der Tresor sperrt beim Fokusverlust.";
inline constexpr std::chrono::milliseconds kSessionMonitorStartWait{2000};

class SessionLockMonitor {
public:
    // Starts the thread and waits up to `report_wait` for its report. Nothing when no bus or no
    // session can be watched; the window then falls back to focus loss. `wake` is called from
    // the monitor thread when a lock request is raised or the monitor stops watching.
    static std::unique_ptr<SessionLockMonitor> start(std::function<void()> wake,
                                                     std::chrono::milliseconds report_wait = kSessionMonitorStartWait);
    ~SessionLockMonitor();  // stops and joins the thread
    SessionLockMonitor(const SessionLockMonitor&) = delete;
    SessionLockMonitor& operator=(const SessionLockMonitor&) = delete;

    // Reads and resets the lock request in one step.
    bool take_lock_request();
    // False once the system bus connection is gone; focus loss then locks instead.
    bool watching() const;

    struct Shared;

private:
    SessionLockMonitor(std::shared_ptr<Shared> shared, std::thread thread);
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

// The session rule of a frame: true when the vault must lock now. A watching monitor decides
// by its lock request; without one (or once it stopped watching) the loss of focus does.
bool session_lock_due(SessionLockMonitor* monitor, bool focus_lost);

}  // namespace kelvara
