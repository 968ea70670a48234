// The import window of the settings screen: a backup previewed with its password and merged,
// and a CSV file previewed with its plaintext warning.
#include <gtest/gtest.h>

#include <imgui.h>

#include "harness.hpp"
#include "test_support.hpp"

namespace kelvara {
namespace {

using test::UiHarness;

// Follows one vault from one entry to four: its own backup adds one, the CSV file two. The fake
// clock moves only where the retry wait has to pass.
TEST(ImportWindow, BackupAndCsvThroughTheWindow) {
    test::TempDir dir;
    test::FakeClock clock;
    UiHarness ui{clock, dir / "vault.klv", test::kFastKdf};
    ui.app.auto_lock_minutes = 0;
    test::create_vault_through_inputs(ui.app, "backup-passwort");
    ASSERT_TRUE(ui.app.vault);
    // The exported backup holds this same entry, so merging it back meets an existing id.
    ui.app.vault->data.entries.push_back(test::make_entry("7f9c2f0e-6a7b-4d5e-9f10-1a2b3c4d5e6f", "Mail"));
    ASSERT_TRUE(export_backup(*ui.app.vault, dir / "backup.klv"));
    const std::string backup_bytes = test::read_file(dir / "backup.klv");
    test::write_file(dir / "logins.csv", "name,password\nShop,pw1\nBank,pw2\n");

    ui.app.nav.screen = Screen::Settings;
    ImGui::GetIO().DisplaySize = {1240, 2400};  // the whole settings card without scrolling
    ui.frame();
    ui.click("Backup importieren …");
    // The folder is set directly; the frame after it draws the file list that click() searches.
    ui.app.settings.picker.enter_folder(dir.path());
    ui.frame();
    ui.click("backup.klv");
    ui.click("Öffnen");
    ASSERT_TRUE(ui.find("Einträge importieren", ItemKind::Window));
    EXPECT_TRUE(ui.shows("Backups werden nur gelesen. Ihr gespeicherter 2FA-Stand bleibt unverändert."));

    // A wrong password counts towards the shared retry deadline.
    ui.frames(3);  // the window settles at its centred place
    ASSERT_TRUE(ui.type_into("import-password", "falsch-falsch"));
    ASSERT_TRUE(ui.app.settings.import.open);
    ASSERT_EQ(ui.app.settings.import.password.view(), "falsch-falsch");
    ui.click("Vorschau anzeigen");
    EXPECT_EQ(ui.app.failed_attempts, 1u);
    // type_into() adds to the existing text, so the wrong password is removed first.
    ui.app.settings.import.password.clear();
    ASSERT_TRUE(ui.type_into("import-password", "backup-passwort"));
    // The right password is refused as well while the wait from the first failure runs; the
    // refusal keeps the text in the field, so the click after the 3 s needs no typing.
    ui.click("Vorschau anzeigen");
    EXPECT_TRUE(ui.shows("Bitte noch 3 Sekunden warten."));
    clock.advance(std::chrono::seconds(3));
    ui.frame();
    ui.click("Vorschau anzeigen");
    // shows() compares a whole text item, so the count and the titles must be drawn as one item.
    EXPECT_TRUE(ui.shows("1 Einträge und 0 Projekte werden übernommen. Vorhandene Einträge bleiben erhalten.\nMail"));
    EXPECT_TRUE(ui.app.settings.import.password.empty());
    ui.click("Importieren");
    EXPECT_FALSE(ui.app.settings.import.open);
    EXPECT_TRUE(ui.shows("1 Einträge importiert"));
    ASSERT_EQ(ui.app.vault->data.entries.size(), 2u);
    // The merged copy gets an id of its own rather than replacing the entry it came from.
    EXPECT_NE(ui.app.vault->data.entries[0].id, ui.app.vault->data.entries[1].id);
    EXPECT_EQ(test::read_file(dir / "backup.klv"), backup_bytes);  // a preview never writes

    ui.click("CSV importieren …");
    ui.app.settings.picker.enter_folder(dir.path());
    ui.frame();
    ui.click("logins.csv");
    ui.click("Öffnen");
    EXPECT_TRUE(ui.shows("CSV-Dateien enthalten Passwörter im Klartext."));
    EXPECT_TRUE(ui.shows("2 Einträge und 0 Projekte werden übernommen. Vorhandene Einträge bleiben erhalten.\nShop\nBank"));
    ui.click("Importieren");
    EXPECT_EQ(ui.app.vault->data.entries.size(), 4u);
    ui.frame();
    EXPECT_TRUE(ui.shows("Einträge: 4"));
}

}  // namespace
}  // namespace kelvara
