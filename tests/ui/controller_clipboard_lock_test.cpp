// The controller with real peers: secret copies under Xvfb, and the session lock rule driven by
// a session lock monitor on a private bus with the logind stand-in.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/session/session_controller.hpp"
#include "harness.hpp"
#include "peers.hpp"
#include "test_support.hpp"
#include "util/channel.hpp"

namespace kelvara {
namespace {

using namespace std::chrono_literals;

// Drives a SessionController on a fake clock against an X server, a private bus and a logind peer,
// and checks when a copied secret leaves the clipboard and when the vault locks. Each test has its
// own temporary folder, so its first unlock() creates the vault and a later one opens it again.
// frame() runs the controller without a window. After a lock signal the tests first wait for the
// monitor's wake callback and then run a frame, because the lock is applied there.
class ControllerPeersTest : public ::testing::Test {
protected:
    test::TempDir dir;
    test::FakeClock clock;
    SessionController app{clock, dir / "vault.klv", test::kFastKdf};

    void unlock() {
        app.master_password.assign("richtig-lang");
        app.master_password_repeat.assign("richtig-lang");
        if (app.vault_exists())
            app.unlock_from_inputs();
        else
            app.create_from_inputs();
        ASSERT_TRUE(app.vault) << app.unlock_error.value_or("");
    }
    void frame(FrameInput input = {}) {
        app.begin_frame(input);
        app.after_workspace();
        app.end_frame();
    }
};

TEST_F(ControllerPeersTest, SecretCopyReportsAndLockingEmptiesTheClipboard) {
    test::XServer x;
    ASSERT_TRUE(x.running()) << "Xvfb could not be started (scripts/setup-deps installs xvfb)";
    ::setenv("DISPLAY", x.display().c_str(), 1);
    unlock();

    app.clipboard_clear_seconds = 30;
    app.copy_secret_with_status("geheim-1");
    ASSERT_TRUE(app.status);
    EXPECT_EQ(app.status->text, "Kopiert");
    EXPECT_EQ(test::paste(x.display()), "geheim-1");
    // The window comes back when the copy is cleared, also after other frames in between.
    frame();
    clock.advance(10s);
    frame({.any_event = true});
    app.vault.reset();  // no once-a-second repaint of an unlocked vault in the way
    // Drops what the earlier frames asked for, so the deadline read below comes from a frame
    // without a vault.
    app.take_repaint_deadline();
    frame();
    const auto repaint = app.take_repaint_deadline();
    ASSERT_TRUE(repaint);
    // The copy is cleared after 30 s and 10 s have passed, which leaves 20 s; the bounds allow a
    // second either way.
    EXPECT_GT(*repaint - clock.now(), 19s);
    EXPECT_LE(*repaint - clock.now(), 21s);

    app.lock_session();
    // The timer still has 20 s to run and the vault is already gone, so lock_session() itself has
    // to empty the clipboard.
    EXPECT_FALSE(test::paste(x.display()));
}

TEST_F(ControllerPeersTest, FailedCopyShowsTheClipboardError) {
    ::unsetenv("DISPLAY");
    app.copy_secret_with_status("geheim");
    ASSERT_TRUE(app.status);
    EXPECT_EQ(app.status->text,
              "Kopieren fehlgeschlagen: The selected clipboard is not supported with the current system configuration.");
}

TEST_F(ControllerPeersTest, SessionSignalsLockTheUnlockedVaultAndStaySilentWhileLocked) {
    test::PrivateBus bus;
    ASSERT_TRUE(bus.running()) << "dbus-daemon could not be started (scripts/setup-deps installs dbus)";
    // Set before the monitor starts, so that it connects to the private bus.
    test::use_bus_addresses(bus.address());
    test::LogindPeer peer(bus.address(), ::getpid());
    ASSERT_TRUE(peer.ready()) << "the logind stand-in needs /usr/bin/python3 with python3-dbus and python3-gi";
    auto [wakes, woken] = make_channel<int>(64);
    app.set_session_monitor(SessionLockMonitor::start([tx = wakes]() mutable { tx.try_send(1); }));
    ASSERT_TRUE(app.session_monitor_active());

    for (const char* command : {"lock ours", "sleep true"}) {
        SCOPED_TRACE(command);
        unlock();
        frame({.focus_lost = true});
        EXPECT_TRUE(app.vault) << "with a monitor, focus loss does not lock";
        ASSERT_TRUE(peer.send(command));
        // Waits in real time for the signal to arrive; the fake clock stands still meanwhile.
        ASSERT_TRUE(woken.receive_for(5s));
        frame();
        EXPECT_FALSE(app.vault);
        ASSERT_TRUE(app.status);
        EXPECT_EQ(app.status->text, "Tresor wegen Sitzungswechsel gesperrt");
        // Lets the message run out. Otherwise the check for an empty status after the loop would
        // still find it.
        clock.advance(5s);
        frame();
    }

    // Already locked: the lock repeats without a message.
    ASSERT_TRUE(peer.send("sleep false"));
    ASSERT_TRUE(woken.receive_for(5s));
    frame();
    EXPECT_FALSE(app.status);

    // Another session's lock leaves ours alone.
    unlock();
    ASSERT_TRUE(peer.send("lock other"));
    // No wake is awaited for a foreign lock, so the barrier orders the frame behind it instead.
    ASSERT_TRUE(peer.send("barrier"));
    frame();
    EXPECT_TRUE(app.vault);
}

TEST_F(ControllerPeersTest, WithoutBusFocusLossLocks) {
    // The socket path lies in a fresh folder where nothing listens, so the monitor cannot connect
    // and focus loss takes over as the lock signal.
    test::use_bus_addresses("unix:path=" + (dir / "no-bus").string());
    app.set_session_monitor(SessionLockMonitor::start([] {}));
    EXPECT_FALSE(app.session_monitor_active());
    unlock();
    frame({.focus_lost = true});
    EXPECT_FALSE(app.vault);
    ASSERT_TRUE(app.status);
    EXPECT_EQ(app.status->text, "Tresor wegen Sitzungswechsel gesperrt");
}

}  // namespace
}  // namespace kelvara
