// Session controller rules on a fake clock, without a window.
#include <gtest/gtest.h>

#include "app/session/session_controller.hpp"
#include "harness.hpp"
#include "test_support.hpp"

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;

// Drives a SessionController through its rules with no window, on a clock that moves only when a
// test advances it. A test sets public fields or input buffers, moves the clock, runs frame() and
// then reads back the state and the repaint deadline the frame asked for. Timed rules are
// therefore checked at exact instants without real waiting. Tests that need an open vault call
// create_unlocked() first; the others start from a locked session with no vault file in a fresh
// temporary folder.
class ControllerTest : public ::testing::Test {
protected:
    test::TempDir dir;
    FakeClock clock;
    // Declared after dir and clock because members are built in order: the controller takes both
    // in its initializer, and it is destroyed before them.
    SessionController app{clock, dir / "vault.klv", test::kFastKdf};

    void create_unlocked() {
        // ASSERT_TRUE leaves just this helper when creation fails; the calling test still runs on.
        test::create_vault_through_inputs(app);
        ASSERT_TRUE(app.vault) << app.unlock_error.value_or("");
    }
    // One frame of rules without drawing.
    void frame(FrameInput input = {}) {
        app.begin_frame(input);
        app.after_workspace();
        app.end_frame();
    }
};

TEST_F(ControllerTest, AutoLockFiresWithoutInputAtItsDeadline) {
    create_unlocked();
    app.auto_lock_minutes = 1;
    clock.advance(20s);
    // A message still showing would expire on its own schedule, so it is cleared to leave the
    // auto-lock as the source of the deadline: 60 s minus the 20 s passed gives 40 s.
    app.status.reset();
    frame();
    // An idle unlocked window sleeps until the auto-lock is due, not a second less.
    auto deadline = app.take_repaint_deadline();
    ASSERT_TRUE(deadline);
    EXPECT_EQ(*deadline - clock.now(), 40s);
    clock.advance(40s);
    frame();
    EXPECT_FALSE(app.vault);
    ASSERT_TRUE(app.status);
    EXPECT_EQ(app.status->text, "Automatisch gesperrt (Inaktivität)");
}

TEST_F(ControllerTest, InputPostponesAutoLockAndZeroNeverLocks) {
    create_unlocked();
    app.auto_lock_minutes = 1;
    clock.advance(50s);
    frame({.any_event = true});
    // 100 s have now passed since creation but 50 s since the event, so the vault stays open only
    // if input restarts the minute.
    clock.advance(50s);
    frame();
    EXPECT_TRUE(app.vault);
    app.auto_lock_minutes = 0;
    clock.advance(24h);
    frame();
    EXPECT_TRUE(app.vault);
    app.status.reset();
    // Discards what earlier frames asked for, so the last check sees the next frame alone.
    app.take_repaint_deadline();
    frame();
    EXPECT_FALSE(app.take_repaint_deadline());  // nothing is due: the window sleeps
}

TEST_F(ControllerTest, RetryWaitsGrowToThirtySecondsAndSurviveLocking) {
    // The wait doubles per failure and is capped: the fifth would be 32 s and becomes 30 s.
    const int expected[] = {2, 4, 8, 16, 30, 30};
    for (int seconds : expected) {
        app.record_failed_attempt();
        // The wait is shown in whole seconds, plus one while time is left: after the first failure
        // 3 at once, 1 with 500 ms left, and 0 exactly at the deadline.
        EXPECT_EQ(app.retry_wait(), static_cast<std::uint64_t>(seconds) + 1) << "after " << app.failed_attempts;
        // Locking inside the loop shows that neither the running wait nor the failure count can be
        // reset by it.
        app.lock_session();
        EXPECT_TRUE(app.retry_blocked());
        clock.advance(std::chrono::seconds(seconds) - 500ms);
        EXPECT_EQ(app.retry_wait(), 1u);
        clock.advance(500ms);
        EXPECT_EQ(app.retry_wait(), 0u);
    }
    EXPECT_EQ(app.failed_attempts, 6u);
}

TEST_F(ControllerTest, RetryDeadlineBlocksCreatingAndUnlocking) {
    app.record_failed_attempt();
    test::create_vault_through_inputs(app);
    EXPECT_FALSE(app.vault);
    EXPECT_FALSE(std::filesystem::exists(app.vault_path()));
    // The first failure costs 2 s. The refused attempt left its inputs filled, so creation can be
    // called again without typing.
    clock.advance(2s);
    app.create_from_inputs();
    EXPECT_TRUE(app.vault);
}

TEST_F(ControllerTest, StatusMessageIsReplacedAndVanishesAfterFourSeconds) {
    app.set_status("erste");
    clock.advance(3s);
    app.set_status("zweite");
    // Now at 6 s: the first message would have ended at 4 s, while the second, set at 3 s, lasts
    // until 7 s.
    clock.advance(3s);
    frame();
    ASSERT_TRUE(app.status);
    EXPECT_EQ(app.status->text, "zweite");
    auto deadline = app.take_repaint_deadline();
    ASSERT_TRUE(deadline);
    EXPECT_EQ(*deadline - clock.now(), 1s);  // when it expires
    clock.advance(1s);
    frame();
    EXPECT_FALSE(app.status);
    EXPECT_FALSE(app.take_repaint_deadline());  // an idle locked window sleeps
}

TEST_F(ControllerTest, LockSessionClearsEverySecretInputAndKeepsTheRest) {
    create_unlocked();
    app.master_password.assign("getippt");
    app.master_password_repeat.assign("getippt");
    app.mfa_code.assign("123456");
    app.use_recovery_code = true;
    app.key_file = dir / "schluessel.klkey";
    app.unlock_error = "Fehler";
    app.project_editor = ProjectEditor{};
    app.selected_entry = "e1";
    app.filter = ProjectFilter::without_project();
    app.screen = Screen::Generator;
    app.auto_lock_minutes = 7;
    // Gives the session a failure count and a retry deadline, which must outlive the lock like the
    // screen and the auto-lock setting.
    app.record_failed_attempt();

    app.lock_session();

    EXPECT_FALSE(app.vault);
    EXPECT_TRUE(app.master_password.empty());
    EXPECT_TRUE(app.master_password_repeat.empty());
    EXPECT_TRUE(app.mfa_code.empty());
    EXPECT_FALSE(app.use_recovery_code);
    EXPECT_FALSE(app.key_file);
    EXPECT_FALSE(app.unlock_error);
    EXPECT_FALSE(app.status);
    EXPECT_FALSE(app.project_editor);
    EXPECT_FALSE(app.selected_entry);
    EXPECT_EQ(app.filter, ProjectFilter::all());
    EXPECT_EQ(app.screen, Screen::Generator);
    EXPECT_EQ(app.auto_lock_minutes, 7);
    EXPECT_EQ(app.failed_attempts, 1u);
    EXPECT_TRUE(app.retry_deadline);
}

TEST_F(ControllerTest, FocusLossLocksAnOpenVaultOnly) {
    app.master_password.assign("halb getippt");
    // With no vault open there is nothing to lock. Running lock_session() here would wipe the
    // half-typed password.
    frame({.focus_lost = true});
    EXPECT_EQ(app.master_password.view(), "halb getippt");
    EXPECT_FALSE(app.status);

    create_unlocked();
    frame({.focus_lost = true});
    EXPECT_FALSE(app.vault);
    ASSERT_TRUE(app.status);
    EXPECT_EQ(app.status->text, "Tresor wegen Sitzungswechsel gesperrt");
}

TEST_F(ControllerTest, PendingSecondStepExpiresAfterTwoMinutes) {
    create_unlocked();
    app.vault->data.mfa = MfaState{1, test::secret("JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI"), std::nullopt, {}};
    // The second step has to be in the file, since the unlock below reads the vault from disk
    // again.
    ASSERT_TRUE(save_vault(*app.vault)) << save_vault(*app.vault).error().text();
    app.lock_session();
    app.master_password.assign("richtig-lang");
    app.unlock_from_inputs();
    ASSERT_TRUE(app.pending) << app.unlock_error.value_or("");
    EXPECT_FALSE(app.vault);
    // The typed password is wiped as soon as the first step succeeds, not when the second one
    // ends.
    EXPECT_TRUE(app.master_password.empty());

    clock.advance(119s);
    frame();
    ASSERT_TRUE(app.pending);
    EXPECT_TRUE(app.take_repaint_deadline());
    clock.advance(1s);
    frame();
    EXPECT_FALSE(app.pending);
    EXPECT_EQ(app.unlock_error, "Der zweite Schritt ist abgelaufen. Bitte erneut mit dem Master-Passwort beginnen.");
}

TEST_F(ControllerTest, VaultThatAppearedIsNeverOverwrittenByCreation) {
    test::write_file(app.vault_path(), "fremde Datei");
    test::create_vault_through_inputs(app);
    EXPECT_FALSE(app.vault);
    ASSERT_TRUE(app.unlock_error);
    // Only the prefix is compared, which marks an input/output error; the rest of the text is left
    // open.
    EXPECT_TRUE(app.unlock_error->starts_with("E/A-Fehler: ")) << *app.unlock_error;
    EXPECT_EQ(test::read_file(app.vault_path()), "fremde Datei");
    EXPECT_EQ(app.master_password.view(), "richtig-lang");  // kept for another try
}

TEST_F(ControllerTest, SecondInstanceCannotOpenTheSameVault) {
    create_unlocked();
    // The fixture's session still holds the vault, so even the correct password ends in an
    // input/output error.
    SessionController second(clock, app.vault_path(), test::kFastKdf);
    second.master_password.assign("richtig-lang");
    second.unlock_from_inputs();
    EXPECT_FALSE(second.vault);
    ASSERT_TRUE(second.unlock_error);
    EXPECT_TRUE(second.unlock_error->starts_with("E/A-Fehler: ")) << *second.unlock_error;
}

}  // namespace
}  // namespace kelvara
