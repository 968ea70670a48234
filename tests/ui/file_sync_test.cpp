// The session with its vault file changed from outside, as a sync tool does it.
#include <gtest/gtest.h>
#include <poll.h>

#include "event_waker.hpp"
#include "harness.hpp"
#include "test_support.hpp"
#include "vault/vault_store.hpp"

namespace kelvara {
namespace {

using namespace std::chrono_literals;

// Changes the vault file behind an open or locked session's back and checks that the session takes
// the changes in. save_elsewhere() plays the other computer by opening and saving the same file on
// its own. The session learns of it through the folder watch, which wakes the waker, or through a
// check that falls due on the session's clock; the frames that follow do the merging. The fake
// clock governs that check, while waiting for the watch takes real time.
class FileSyncTest : public ::testing::Test {
protected:
    test::TempDir dir;
    test::FakeClock clock;
    // Declared before ui so that it outlives the window's workers, which may wake it until they
    // stop.
    test::EventWaker waker;
    test::UiHarness ui{clock, dir / "vault.klv", test::kFastKdf};
    SessionController& app = ui.app;

    void SetUp() override {
        // Set before the first frame starts the watch, so that a change seen by it has something
        // to wake.
        app.set_waker(&waker);
        test::create_vault_through_inputs(app);
        ASSERT_TRUE(app.vault);
        ui.frame();  // starts watching the folder
    }
    // Another computer's save, arriving through the sync tool.
    void save_elsewhere(const std::string& id, const std::string& title, const char* password = "richtig-lang") {
        // A separate handle on the same file: the session under test is not told, and its memory
        // still lacks the new entry.
        auto other = open_vault(dir / "vault.klv", password, std::nullopt, std::nullopt);
        ASSERT_TRUE(other) << other.error().text();
        other->data.entries.push_back(test::make_entry(id, title));
        ASSERT_TRUE(save_vault(*other));
    }
    // Waits for the folder watch to wake the window, as the window's event loop does.
    void wait_for_wake() {
        pollfd fd{waker.fd(), POLLIN, 0};
        // Poll returns 1 as soon as the waker's descriptor is readable. The 20 s limit is real
        // time and only bounds a failing run.
        ASSERT_EQ(::poll(&fd, 1, 20000), 1) << "no wake from the folder watch";
        // Without this, the next wait would return at once on the old wake.
        waker.reset();
    }
};

TEST_F(FileSyncTest, ChangesFromAnotherComputerArriveWithoutInput) {
    // Drops wakes left from the setup, so the wait below is not satisfied by them.
    waker.reset();
    save_elsewhere("x", "Vom Laptop");
    wait_for_wake();
    ui.frame();
    ASSERT_TRUE(app.status);
    EXPECT_EQ(app.status->text, "1 Eintrag von einem anderen Gerät übernommen");
    ASSERT_EQ(app.vault->data.entries.size(), 1u);
    EXPECT_EQ(app.vault->data.entries[0].title, "Vom Laptop");
}

TEST_F(FileSyncTest, ANewMasterPasswordFromElsewhereIsAskedForBeforeMerging) {
    {
        auto other = open_vault(dir / "vault.klv", "richtig-lang", std::nullopt, std::nullopt);
        ASSERT_TRUE(other);
        other->data.entries.push_back(test::make_entry("x", "Vom Laptop"));
        // The entry added above has no save of its own; it reaches the file with the password
        // change.
        ASSERT_TRUE(change_master_password(*other, "ganz-neu-und-lang"));
    }
    // Makes the regular check due, so this test needs no wake from the folder watch.
    clock.advance(kFileCheckInterval);
    ui.frame();
    ui.frame();
    EXPECT_TRUE(app.file_sync.needs_password);
    EXPECT_TRUE(ui.find("Master-Passwort geändert", ItemKind::Window));
    ASSERT_TRUE(ui.type_into("##file-sync-password", "falsch-falsch"));
    ASSERT_TRUE(ui.click("Zusammenführen"));
    ui.frame();
    // A wrong password keeps the question open and shows an error, so it can be answered again.
    EXPECT_TRUE(app.file_sync.needs_password);
    EXPECT_TRUE(app.file_sync.password_error);
    ASSERT_TRUE(ui.type_into("##file-sync-password", "ganz-neu-und-lang"));
    ASSERT_TRUE(ui.click("Zusammenführen"));
    ui.frame();
    EXPECT_FALSE(app.file_sync.needs_password);
    // The entry arrives only now, once the changed file could be opened.
    ASSERT_EQ(app.vault->data.entries.size(), 1u);
    // From now on this session saves under the new password.
    ASSERT_TRUE(save_vault(*app.vault));
    EXPECT_TRUE(open_vault(dir / "vault.klv", "ganz-neu-und-lang", std::nullopt, std::nullopt));
}

TEST_F(FileSyncTest, AConflictCopyMadeWhileLockedIsMergedAtUnlock) {
    // Locked first, so that none of the following file changes meets an open session.
    app.lock_session();
    // The laptop's version became the conflict copy; the desktop's, which never saw its entry,
    // is the vault file.
    save_elsewhere("x", "Auf dem Laptop");
    const auto copy = dir / "vault.sync-conflict-20261214-101500-ABCDEFG.klv";
    // Both files start as the same vault and open with the same password; they differ only in what
    // is saved next.
    std::filesystem::rename(dir / "vault.klv", copy);
    std::filesystem::copy_file(copy, dir / "vault.klv");
    {
        auto desktop = open_vault(dir / "vault.klv", "richtig-lang", std::nullopt, std::nullopt);
        ASSERT_TRUE(desktop);
        // Replaces the whole list, so the vault file holds "y" and the conflict copy alone holds
        // "x".
        desktop->data.entries = {test::make_entry("y", "Auf dem Desktop")};
        ASSERT_TRUE(save_vault(*desktop));
    }
    ui.frame();
    app.unlock.master_password.assign("richtig-lang");
    app.unlock_from_inputs();
    ASSERT_TRUE(app.vault);
    ui.frame();
    // Once merged the copy is removed, so it cannot be taken in a second time.
    EXPECT_FALSE(std::filesystem::exists(copy));
    std::vector<std::string> titles;
    for (const auto& e : app.vault->data.entries) titles.push_back(e.title);
    std::ranges::sort(titles);
    EXPECT_EQ(titles, (std::vector<std::string>{"Auf dem Desktop", "Auf dem Laptop"}));
}

}  // namespace
}  // namespace kelvara

namespace kelvara {
namespace {

// "Speicherort": a folder chosen on the unlock page is remembered outside the vault, and an
// open vault moves there without touching its old file.
TEST(VaultLocation, ChosenFolderIsRememberedAndTheOpenVaultMovesThere) {
    test::TempDir dir;
    // The remembered folder is kept under XDG_STATE_HOME; pointing that into the temporary folder
    // keeps the test away from the user's real setting.
    const auto state = dir / "state";
    const char* old_state = std::getenv("XDG_STATE_HOME");
    const std::string saved_state = old_state ? old_state : "";
    ::setenv("XDG_STATE_HOME", state.c_str(), 1);
    test::FakeClock clock;
    test::UiHarness ui{clock, dir / "data" / "vault.klv", test::kFastKdf};
    SessionController& app = ui.app;
    std::filesystem::create_directories(dir / "Sync");

    // With no vault open, choosing a folder only changes where the vault is looked for and
    // remembers the choice.
    choose_vault_folder(app, dir / "Sync");
    EXPECT_EQ(app.vault_path(), dir / "Sync" / "vault.klv");
    EXPECT_EQ(remembered_vault_folder(), dir / "Sync");
    EXPECT_EQ(vault_locations().vault_file, dir / "Sync" / "vault.klv");
    test::create_vault_through_inputs(app);
    ASSERT_TRUE(app.vault);
    // The lock file lies beside the vault in the chosen folder, not in the folder the session
    // started with.
    EXPECT_TRUE(std::filesystem::exists(dir / "Sync" / "vault.klv.lock"));

    app.vault->data.entries.push_back(test::make_entry("x", "Mail"));
    ASSERT_TRUE(save_vault(*app.vault));
    std::filesystem::create_directories(dir / "Nextcloud");
    // With a vault open, the same call also writes it to the new folder; the file in "Sync" stays
    // as it was.
    choose_vault_folder(app, dir / "Nextcloud");
    EXPECT_EQ(app.vault_path(), dir / "Nextcloud" / "vault.klv");
    EXPECT_TRUE(std::filesystem::exists(dir / "Sync" / "vault.klv"));
    auto moved = open_vault(dir / "Nextcloud" / "vault.klv", "richtig-lang", std::nullopt, std::nullopt);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->data.entries.size(), 1u);

    // Never over another vault.
    choose_vault_folder(app, dir / "Sync");
    EXPECT_EQ(app.vault_path(), dir / "Nextcloud" / "vault.klv");
    ASSERT_TRUE(app.status);
    EXPECT_TRUE(app.status->text.starts_with("Im gewählten Ordner liegt bereits ein Tresor")) << app.status->text;

    // A variable that was unset before is removed again, since an empty value would not be the
    // same state.
    if (old_state)
        ::setenv("XDG_STATE_HOME", saved_state.c_str(), 1);
    else
        ::unsetenv("XDG_STATE_HOME");
}

}  // namespace
}  // namespace kelvara
