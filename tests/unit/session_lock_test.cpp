// The session lock monitor against a private dbus-daemon that stands in for both the system and
// the session bus, with a small logind stand-in (tests/peers/logind_peer.py) on it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "peers.hpp"
#include "session_guard/session_lock.hpp"
#include "test_support.hpp"
#include "util/channel.hpp"

namespace kelvara {
namespace {

using namespace std::chrono_literals;

using test::LogindPeer;
using test::PrivateBus;
using test::use_bus_addresses;

class SessionLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus_.running()) << "dbus-daemon could not be started (scripts/setup-deps installs dbus)";
        use_bus_addresses(bus_.address());
    }

    std::unique_ptr<SessionLockMonitor> start_monitor() {
        // The callback only puts a token into the channel, and try_send does not wait for room, so
        // the monitor is not held up by a test that is not receiving.
        return SessionLockMonitor::start([tx = wakes_.first] () mutable { tx.try_send(1); });
    }

    bool woken_within(std::chrono::milliseconds timeout) { return wakes_.second.receive_for(timeout).has_value(); }

    PrivateBus bus_;
    // Room for 1024 wakes, so that the 200 signals of the flood test would all show up here if
    // each one caused a wake.
    std::pair<Sender<int>, Receiver<int>> wakes_ = make_channel<int>(1024);
};

TEST_F(SessionLockTest, LocksOnSignalsOfOurSessionOnly) {
    LogindPeer peer(bus_.address(), ::getpid());
    ASSERT_TRUE(peer.ready()) << "the logind stand-in needs /usr/bin/python3 with python3-dbus and python3-gi";
    auto monitor = start_monitor();
    ASSERT_TRUE(monitor);
    EXPECT_TRUE(monitor->watching());

    struct Case {
        const char* command;
        bool locks;
    };
    const Case cases[] = {
        {"lock ours", true},
        {"lock other", false},
        {"sleep true", true},
        {"sleep false", true},
        {"active ours false", true},
        {"active ours true", false},
        {"active other false", false},
        {"screensaver freedesktop true", true},
        {"screensaver gnome true", true},
        {"screensaver freedesktop false", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_TRUE(peer.send(c.command));
        // The wake also serves as the synchronisation: once it arrives, the lock request must
        // already be visible to take_lock_request.
        if (c.locks) {
            EXPECT_TRUE(woken_within(5s));
        } else {
            // Once each of our connections has answered a ping sent after the signal, the
            // monitor has handled the signal.
            ASSERT_TRUE(peer.send("barrier"));
        }
        EXPECT_EQ(monitor->take_lock_request(), c.locks);
        // Taking a request clears it, so the second call finds none and the next case starts
        // without a leftover.
        EXPECT_FALSE(monitor->take_lock_request());
    }
}

TEST_F(SessionLockTest, FloodOfSignalsWakesOnceAndLocksOnce) {
    LogindPeer peer(bus_.address(), ::getpid());
    ASSERT_TRUE(peer.ready());
    auto monitor = start_monitor();
    ASSERT_TRUE(monitor);
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(peer.send("sleep true"));
    // After the barrier all 200 signals have been handled, so the two receives below need no
    // waiting time: the first takes the single wake, the second must find the channel empty.
    ASSERT_TRUE(peer.send("barrier"));
    EXPECT_TRUE(woken_within(0ms));
    EXPECT_FALSE(woken_within(0ms));
    // This call uses up the pending request, which is why the next one returns false even though
    // it reports lost focus.
    EXPECT_TRUE(session_lock_due(monitor.get(), false));
    EXPECT_FALSE(session_lock_due(monitor.get(), true)) << "a watching monitor ignores focus loss";
}

TEST_F(SessionLockTest, NoSessionForOurProcessMeansFocusLossFallback) {
    LogindPeer peer(bus_.address(), ::getpid() + 1);
    ASSERT_TRUE(peer.ready());
    EXPECT_FALSE(start_monitor());
    EXPECT_TRUE(session_lock_due(nullptr, true));
    EXPECT_FALSE(session_lock_due(nullptr, false));
}

TEST_F(SessionLockTest, LostBusFallsBackToFocusLoss) {
    LogindPeer peer(bus_.address(), ::getpid());
    ASSERT_TRUE(peer.ready());
    auto monitor = start_monitor();
    ASSERT_TRUE(monitor);
    bus_.kill();
    // Losing the bus wakes the receiver too, and watching() must already be false by then, so that
    // whoever is woken switches to focus loss.
    EXPECT_TRUE(woken_within(5s));
    EXPECT_FALSE(monitor->watching());
    EXPECT_TRUE(session_lock_due(monitor.get(), true));
    EXPECT_FALSE(session_lock_due(monitor.get(), false));
}

TEST(SessionLock, NoBusMeansNoMonitor) {
    test::TempDir dir;
    // The socket path lies in a fresh temporary directory where nothing creates it, so connecting
    // fails and start must return an empty result.
    use_bus_addresses("unix:path=" + (dir / "missing").string());
    EXPECT_FALSE(SessionLockMonitor::start([] {}));
}

}  // namespace
}  // namespace kelvara
