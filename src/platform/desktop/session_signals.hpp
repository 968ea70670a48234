#pragma once
// The D-Bus signals that mean the user's session is being left: logind's Lock for our own
// session, the session turning inactive (switched away), suspend and resume, and a screen
// saver coming on. Bus addresses come from DBUS_SYSTEM_BUS_ADDRESS and
// DBUS_SESSION_BUS_ADDRESS when set.
#include <chrono>
#include <functional>
#include <memory>

#include "platform/stop_event.hpp"
#include "util/result.hpp"

namespace kelvara::platform {

class SessionSignals {
public:
    // Connects to the system bus, finds our logind session and subscribes; the session bus
    // (screen savers) is used when there is one. `on_lock` runs on the watching thread for
    // every signal that must lock the vault. Every bus call waits at most `call_timeout`.
    static Result<std::unique_ptr<SessionSignals>> open(std::function<void()> on_lock,
                                                        std::chrono::microseconds call_timeout);
    ~SessionSignals();
    SessionSignals(const SessionSignals&) = delete;
    SessionSignals& operator=(const SessionSignals&) = delete;

    // Serves signals until `stop` is notified (true) or the system bus is gone (false).
    bool run(const StopEvent& stop);

    struct Impl;

private:
    explicit SessionSignals(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvara::platform
