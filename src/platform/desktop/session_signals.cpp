/*
 * Watches D-Bus and calls one callback when a signal says the session is being left. `open`
 * connects, resolves the session's object path and registers the matches; `run` then alternates
 * between dispatching messages and polling the buses together with the stop descriptor. Handlers
 * run inside sd_bus_process, so a slow callback holds up the whole loop. The system bus is
 * required and losing it ends `run`, whereas the session bus is simply dropped when it fails.
 */
#include "platform/desktop/session_signals.hpp"

#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace kelvara::platform {
namespace {

constexpr char kLogind[] = "org.freedesktop.login1";
constexpr char kLogindPath[] = "/org/freedesktop/login1";
constexpr char kManager[] = "org.freedesktop.login1.Manager";
constexpr char kSession[] = "org.freedesktop.login1.Session";
// A flood of signals must not keep the thread from noticing its stop event.
constexpr int kMessagesPerTurn = 256;

// sd-bus reports failures as negative errno values, hence the sign change. The message sent by the
// other side is preferred when there is one.
std::string bus_error_text(const char* what, int error, const sd_bus_error* detail) {
    std::string text = std::string(what) + ": ";
    if (detail && sd_bus_error_is_set(detail) && detail->message)
        text += detail->message;
    else
        text += std::strerror(-error);
    return text;
}

// sd_bus_get_timeout gives absolute times on this same clock in microseconds, so `run` can
// subtract one from the other.
std::uint64_t monotonic_usec() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

}  // namespace

// Owns the connections and their match slots. The handlers get its address as `self`, so it must
// not move while slots exist; holding it through a unique_ptr ensures that.
struct SessionSignals::Impl {
    sd_bus* system = nullptr;
    sd_bus* session = nullptr;  // absent without a session bus
    std::vector<sd_bus_slot*> slots;
    std::function<void()> on_lock;
    std::string session_path;

    ~Impl() {
        // A slot keeps a reference to its bus, so the slots go before the connections.
        for (auto* slot : slots) sd_bus_slot_unref(slot);
        sd_bus_flush_close_unref(system);
        sd_bus_flush_close_unref(session);
    }

    static int lock_signal(sd_bus_message*, void* self, sd_bus_error*) {
        static_cast<Impl*>(self)->on_lock();
        return 0;
    }

    // Going to sleep (true) and waking up (false) both lock.
    static int prepare_for_sleep(sd_bus_message* message, void* self, sd_bus_error*) {
        // sd-bus stores a "b" value in an int; a C++ bool would be too small for it.
        int starting = 0;
        if (sd_bus_message_read(message, "b", &starting) >= 0) static_cast<Impl*>(self)->on_lock();
        return 0;
    }

    static int screen_saver_changed(sd_bus_message* message, void* self, sd_bus_error*) {
        int active = 0;
        // A screen saver going off arrives as false and is ignored.
        if (sd_bus_message_read(message, "b", &active) >= 0 && active) static_cast<Impl*>(self)->on_lock();
        return 0;
    }

    // The session's Active property turning false: the user switched to another session.
    static int session_properties_changed(sd_bus_message* message, void* self, sd_bus_error*) {
        const char* interface = nullptr;
        // The signal is sent for any interface of the session object, so changes to others are
        // dropped here.
        if (sd_bus_message_read(message, "s", &interface) < 0 || std::strcmp(interface, kSession) != 0) return 0;
        if (sd_bus_message_enter_container(message, 'a', "{sv}") <= 0) return 0;
        bool inactive = false;
        while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
            const char* name = nullptr;
            if (sd_bus_message_read(message, "s", &name) < 0) return 0;
            if (std::strcmp(name, "Active") == 0) {
                int active = 1;
                if (sd_bus_message_read(message, "v", "b", &active) < 0) return 0;
                inactive = inactive || !active;
            } else if (sd_bus_message_skip(message, "v") < 0) {
                return 0;
            }
            // An entry can be left only once its contents are consumed, which is why the values of
            // other properties are skipped above.
            if (sd_bus_message_exit_container(message) < 0) return 0;
        }
        // Calling back after the loop gives at most one call per message.
        if (inactive) static_cast<Impl*>(self)->on_lock();
        return 0;
    }

    // Registers `handler` with this object as its `self` and keeps the slot, since releasing the
    // slot would end the match.
    int match(sd_bus* bus, const char* sender, const char* path, const char* interface, const char* member,
              sd_bus_message_handler_t handler) {
        sd_bus_slot* slot = nullptr;
        const int r = sd_bus_match_signal(bus, &slot, sender, path, interface, member, handler, this);
        if (r >= 0) slots.push_back(slot);
        return r;
    }

    Result<std::string> find_session() {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int r = sd_bus_call_method(system, kLogind, kLogindPath, kManager, "GetSessionByPID", &error, &reply, "u",
                                   static_cast<std::uint32_t>(::getpid()));
        if (r < 0) {
            // Desktops that start programs in scopes of the user's service manager put them
            // outside any session; logind then names the user's graphical session for "auto".
            std::string by_pid = bus_error_text("GetSessionByPID", r, &error);
            // The text was copied out first, as freeing clears the error for the second call. If
            // that call fails too, the caller gets this first message.
            sd_bus_error_free(&error);
            r = sd_bus_call_method(system, kLogind, kLogindPath, kManager, "GetSession", &error, &reply, "s", "auto");
            if (r < 0) {
                sd_bus_error_free(&error);
                return fail(std::move(by_pid));
            }
        }
        const char* path = nullptr;
        r = sd_bus_message_read(reply, "o", &path);
        // `path` points into the reply and is copied before the reply is released.
        std::string result = r >= 0 ? path : "";
        sd_bus_message_unref(reply);
        if (r < 0) return fail(bus_error_text("GetSessionByPID", r, nullptr));
        return result;
    }

    Status subscribe_system() {
        const char* session_object = session_path.c_str();
        // Matching on our own object path keeps Lock signals for other sessions away.
        if (int r = match(system, kLogind, session_object, kSession, "Lock", lock_signal); r < 0)
            return fail(bus_error_text("AddMatch", r, nullptr));
        if (int r = match(system, kLogind, session_object, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                          session_properties_changed);
            r < 0)
            return fail(bus_error_text("AddMatch", r, nullptr));
        if (int r = match(system, kLogind, kLogindPath, kManager, "PrepareForSleep", prepare_for_sleep); r < 0)
            return fail(bus_error_text("AddMatch", r, nullptr));
        return {};
    }

    // Screen savers are a bonus: without a session bus logind's signals still lock.
    void subscribe_session(std::chrono::microseconds call_timeout) {
        if (sd_bus_open_user(&session) < 0) {
            session = nullptr;
            return;
        }
        sd_bus_set_method_call_timeout(session, static_cast<std::uint64_t>(call_timeout.count()));
        for (const char* interface : {"org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver"}) {
            if (match(session, nullptr, nullptr, interface, "ActiveChanged", screen_saver_changed) < 0) {
                // One failed match gives up the whole session bus, including a match already made
                // for the other interface.
                drop_session_bus();
                return;
            }
        }
    }

    void drop_session_bus() {
        // The vector also holds the system bus's slots; only those belonging to the session bus
        // are released and removed.
        std::erase_if(slots, [&](sd_bus_slot* slot) {
            if (sd_bus_slot_get_bus(slot) != session) return false;
            sd_bus_slot_unref(slot);
            return true;
        });
        // The call returns null, which marks the bus as absent for `run` and makes the
        // destructor's later close a no-op.
        session = sd_bus_flush_close_unref(session);
    }

    // Handles what has arrived; false once the connection is gone.
    static bool drain(sd_bus* bus) {
        // One sd_bus_process call handles at most one message, and 0 means nothing is left to do.
        // After 256 rounds the rest waits until `run` has looked at the stop event.
        for (int i = 0; i < kMessagesPerTurn; ++i) {
            const int r = sd_bus_process(bus, nullptr);
            if (r < 0) return false;
            if (r == 0) break;
        }
        return sd_bus_is_open(bus) > 0;
    }
};

Result<std::unique_ptr<SessionSignals>> SessionSignals::open(std::function<void()> on_lock,
                                                             std::chrono::microseconds call_timeout) {
    auto impl = std::make_unique<Impl>();
    impl->on_lock = std::move(on_lock);
    if (int r = sd_bus_open_system(&impl->system); r < 0) {
        impl->system = nullptr;
        return fail(bus_error_text("system bus", r, nullptr));
    }
    sd_bus_set_method_call_timeout(impl->system, static_cast<std::uint64_t>(call_timeout.count()));
    // This has to come before subscribe_system, whose matches are built from the session path. On
    // any early return the destructor of `impl` closes what is already open.
    auto session = impl->find_session();
    if (!session) return fail(session.error());
    impl->session_path = std::move(*session);
    if (auto subscribed = impl->subscribe_system(); !subscribed) return fail(subscribed.error());
    impl->subscribe_session(call_timeout);
    return std::unique_ptr<SessionSignals>(new SessionSignals(std::move(impl)));
}

SessionSignals::SessionSignals(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SessionSignals::~SessionSignals() = default;

bool SessionSignals::run(const StopEvent& stop) {
    Impl& s = *impl_;
    for (;;) {
        // The blocking calls in `open` may already have read signals into the queue, where polling
        // the socket would not reveal them, so dispatching comes before the first poll.
        if (!Impl::drain(s.system)) return false;
        if (s.session && !Impl::drain(s.session)) s.drop_session_bus();

        // Dropping a failing session bus here is what lets the loop below take an error as the
        // loss of the system bus.
        if (s.session && sd_bus_get_events(s.session) < 0) s.drop_session_bus();
        pollfd fds[3];
        nfds_t count = 0;
        // The stop descriptor is always entry 0, whether one or two buses follow.
        fds[count++] = {stop.fd(), POLLIN, 0};
        std::uint64_t wake_at = UINT64_MAX;
        for (sd_bus* bus : {s.system, s.session}) {
            if (!bus) continue;
            const int events = sd_bus_get_events(bus);
            if (events < 0) return false;  // only the system bus can get here
            fds[count++] = {sd_bus_get_fd(bus), static_cast<short>(events), 0};
            std::uint64_t at = UINT64_MAX;
            if (sd_bus_get_timeout(bus, &at) >= 0) wake_at = std::min(wake_at, at);
        }
        int timeout_ms = -1;
        if (wake_at != UINT64_MAX) {
            const std::uint64_t now = monotonic_usec();
            // Rounding up keeps poll from waking just before the deadline and spinning: 1 µs left
            // becomes 1 ms, and 1500 µs becomes 2 ms. The cap keeps the cast within int.
            timeout_ms = wake_at <= now ? 0 : static_cast<int>(std::min<std::uint64_t>((wake_at - now + 999) / 1000, INT_MAX));
        }
        ::poll(fds, count, timeout_ms);
        // The poll result is not needed: the entries start with `revents` 0, so an interrupted
        // poll just leads to another turn.
        if (fds[0].revents & POLLIN) return true;
    }
}

}  // namespace kelvara::platform
