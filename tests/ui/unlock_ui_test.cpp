// The unlock page driven through headless frames: creating, locking and unlocking a vault.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "test_support.hpp"

namespace kelvara {
namespace {

using test::UiHarness;

// Takes the unlock page through its two forms: the creation form while there is no vault file, and
// the unlock form once a vault was created and locked. The tests type into the real fields and
// then check the app state as well as the shown text. The order matters, as the unlock form
// appears only after "Tresor erstellen" and "Sperren". The countdown test reports its failures to
// the app directly.
class UnlockPageTest : public ::testing::Test {
protected:
    test::TempDir dir;
    test::FakeClock clock;
    UiHarness ui{clock, dir / "vault.klv", test::kFastKdf};

    // Both fields are emptied first, so that a second call does not build on text left from the
    // one before. A failed assertion ends this helper, not the calling test.
    void enter_passwords(std::string_view first, std::string_view second) {
        ui.app.unlock.master_password.clear();
        ui.app.unlock.master_password_repeat.clear();
        ASSERT_TRUE(ui.type_into("master-password", first));
        ASSERT_TRUE(ui.type_into("master-password-repeat", second));
    }
};

TEST_F(UnlockPageTest, CreationChecksPasswordsBeforeCreating) {
    ASSERT_TRUE(ui.shows("Dein Tresor beginnt hier."));
    struct Case {
        const char* first;
        const char* second;
        // The first pair matches but has 7 characters, one too few. The second pair is long enough
        // with 12 each and differs just in the last digit, so each case meets one rule alone.
        const char* error;
    } cases[] = {
        {"sieben7", "sieben7", "Master-Passwort sollte mindestens 8 Zeichen haben."},
        {"lang-genug-1", "lang-genug-2", "Die Passwörter stimmen nicht überein."},
    };
    for (const auto& c : cases) {
        enter_passwords(c.first, c.second);
        ui.click("Tresor erstellen");
        EXPECT_TRUE(ui.shows(c.error)) << c.first;
        EXPECT_FALSE(ui.app.vault);
        // A refused password must leave no file behind, or the page would then offer to unlock a
        // vault that was not created.
        EXPECT_FALSE(std::filesystem::exists(ui.app.vault_path()));
    }
}

TEST_F(UnlockPageTest, CreateLockAndUnlockWithWrongAndRightPassword) {
    enter_passwords("mein-langes-passwort", "mein-langes-passwort");
    EXPECT_TRUE(ui.shows("Schnellprüfung: nicht geprüft"));
    // Enter in the creation form does nothing.
    ui.click("master-password", ItemKind::Field);
    // Enter behaves differently in the two forms: here it is ignored, further down it submits the
    // unlock form.
    ui.press_enter();
    EXPECT_FALSE(ui.app.vault);
    EXPECT_FALSE(ui.app.unlock.error);

    ui.click("Tresor erstellen");
    ASSERT_TRUE(ui.app.vault);
    EXPECT_TRUE(ui.has_button("Sperren"));
    EXPECT_TRUE(ui.shows("Neuer Tresor erstellt"));
    // The typed password must not stay in the field once the vault is open.
    EXPECT_TRUE(ui.app.unlock.master_password.empty());

    ui.click("Sperren");
    EXPECT_FALSE(ui.app.vault);
    ASSERT_TRUE(ui.shows("Willkommen zurück."));

    ASSERT_TRUE(ui.type_into("master-password", "falsches-passwort"));
    ui.click("Tresor entsperren");
    EXPECT_FALSE(ui.app.vault);
    EXPECT_TRUE(ui.shows("Entschlüsselung fehlgeschlagen. Prüfe Master-Passwort, Schlüsseldatei und Tresordatei."));
    EXPECT_EQ(ui.app.failed_attempts, 0u);  // a wrong master password is not counted

    // Clears what the failed attempt may have left, so the right password is not appended to the
    // wrong one.
    ui.app.unlock.master_password.clear();
    ASSERT_TRUE(ui.type_into("master-password", "mein-langes-passwort"));
    ui.press_enter();
    ASSERT_TRUE(ui.app.vault);
    EXPECT_TRUE(ui.shows("Tresor entsperrt"));
    EXPECT_TRUE(ui.shows("ARBEITSBEREICH"));
}

TEST_F(UnlockPageTest, KeyFileChosenInOwnDialogAndRemovedAgain) {
    enter_passwords("mein-langes-passwort", "mein-langes-passwort");
    ui.click("Tresor erstellen");
    ui.click("Sperren");
    // The content does not matter here: the file is selected and removed again, but no vault is
    // unlocked with it.
    test::write_file(dir / "stick.klkey", std::string(40, 'x'));
    test::write_file(dir / "andere.txt", "nein");

    // The section is collapsed at first and has to be opened before its button can be clicked.
    ui.click("Zweiter Faktor: Schlüsseldatei", ItemKind::Section);
    ui.click("Schlüsseldatei wählen …");
    ASSERT_TRUE(ui.app.unlock.key_file_picker.own_open);
    // Goes to the temporary folder directly instead of clicking through the folders; the next
    // frame shows its files.
    ui.app.unlock.key_file_picker.enter_folder(dir.path());
    ui.frame();
    EXPECT_FALSE(ui.has_button("andere.txt"));  // only the filter's extension is listed
    ui.click("stick.klkey");
    ui.click("Öffnen");
    ASSERT_EQ(ui.app.unlock.key_file, dir / "stick.klkey");
    EXPECT_TRUE(ui.shows("Schlüsseldatei ausgewählt"));

    ui.click("Auswahl entfernen");
    EXPECT_FALSE(ui.app.unlock.key_file);
    EXPECT_TRUE(ui.shows("Für Tresore mit Schlüsseldatei erforderlich"));
}

TEST_F(UnlockPageTest, RetryCountdownIsShownAndRepaints) {
    // Counted by hand, because a wrong master password would not count. Two failures lead to the
    // wait of 5 seconds shown below.
    ui.app.record_failed_attempt();
    ui.app.record_failed_attempt();
    ui.frame();
    EXPECT_TRUE(ui.shows("Nächster Versuch in 5 Sekunden."));
    auto deadline = ui.app.take_repaint_deadline();
    ASSERT_TRUE(deadline);
    // Without input the window would not be redrawn. A deadline at most 250 ms ahead keeps the
    // countdown moving.
    EXPECT_LE(*deadline - clock.now(), std::chrono::milliseconds(250));
}

}  // namespace
}  // namespace kelvara
