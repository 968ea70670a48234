// "Importieren" and "Als KeePass-Datei exportieren" in the settings: a KeePass database
// previewed with its password and imported once, the same file again adding nothing, and the
// export dialog writing a file keepassxc-cli opens.
#include <gtest/gtest.h>

#include <imgui.h>
#include <poll.h>
#include <sys/stat.h>

#include "app/settings/interchange_control.hpp"
#include "event_waker.hpp"
#include "harness.hpp"
#include "interchange/import_plan.hpp"
#include "kdbx_peers.hpp"

namespace kelvara {
namespace {

using test::UiHarness;

// Sets the picker's folder directly instead of clicking through it; the frame then draws the
// listing that click() searches.
void choose_file(UiHarness& ui, const std::filesystem::path& folder, const std::string& name) {
    ui.app.settings.picker.enter_folder(folder);
    ui.frame();
    ui.click(name);
    ui.click("Öffnen");
    ui.frames(3);  // the window settles at its centred place
}

// The key derivation runs on a worker that wakes the window when it is done; the one frame
// that wake-up brings, without any input, draws the result.
// Other workers (the vault folder's watch) may wake the window too: a frame per wake until the
// import or export worker is done and its result drawn.
void wait_for_worker(UiHarness& ui, test::EventWaker& waker) {
    // Polls at least once, so call it only after starting a worker. The waker is reset before the
    // frame is drawn, so that a wake raised while drawing is left for the next poll instead of
    // being cleared unseen.
    do {
        pollfd ready{waker.fd(), POLLIN, 0};
        // The limit is 120000 ms of real time; the fake clock has no part in it.
        ASSERT_EQ(::poll(&ready, 1, 120000), 1) << "the worker never woke the window";
        waker.reset();
        ui.frame();
    } while (move_in_busy(ui.app) || kdbx_export_busy(ui.app));
}

TEST(MoveWindow, KeePassInAndOut) {
    if (!test::have_kdbx_peers()) FAIL() << "keepassxc-cli or python3-pykeepass missing: scripts/setup-deps installs them";
    test::TempDir dir;
    test::FakeClock clock;
    test::EventWaker waker;
    // Declared after the folder, the clock and the waker, so that it is destroyed first, while the
    // waker it was given still exists.
    UiHarness ui{clock, dir / "vault.klv", test::kFastKdf};
    ui.app.auto_lock_minutes = 0;
    ui.app.set_waker(&waker);
    test::create_vault_through_inputs(ui.app, "tresor-passwort");
    ASSERT_TRUE(ui.app.vault);
    ASSERT_TRUE(test::make_fixture(dir / "keepass.kdbx", {}));
    test::write_file(dir / "notiz.txt", "kein Format");

    ui.app.nav.screen = Screen::Settings;
    ImGui::GetIO().DisplaySize = {1240, 2800};
    ui.frame();

    // A file of no known format is named as such.
    ui.click("Importieren …");
    choose_file(ui, dir.path(), "notiz.txt");
    ASSERT_TRUE(ui.find("Importieren", ItemKind::Window));
    EXPECT_TRUE(ui.shows("Unbekanntes Dateiformat: erwartet wird eine KeePass-Datenbank (.kdbx), ein Bitwarden-Export (.json), "
                         "ein 1Password-Export (.1pux) oder eine CSV-Datei (.csv)"));
    ui.click("Abbrechen");
    EXPECT_FALSE(ui.app.settings.move_in.open);

    // The first round imports five entries; the second offers the same file again and must
    // recognise all of them.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ui.click("Importieren …");
        choose_file(ui, dir.path(), "keepass.kdbx");
        EXPECT_TRUE(ui.shows("Erkannt: KeePass-Datenbank (KDBX)"));
        ASSERT_TRUE(ui.type_into("move-in-password", "falsch"));
        ui.click("Vorschau anzeigen");
        // The worker may already be done after the frames of click(), so the busy state is checked
        // only when it is still there.
        if (move_in_busy(ui.app)) {
            EXPECT_TRUE(ui.shows("Die Datei wird entschlüsselt und gelesen …"));
            // No button at all is as good as a disabled one; has_button() also keeps a null from
            // find() from being dereferenced.
            EXPECT_FALSE(ui.has_button("Importieren") && ui.find("Importieren", ItemKind::Button)->enabled);
        }
        wait_for_worker(ui, waker);
        EXPECT_TRUE(ui.shows("Falsches Passwort oder falsche Schlüsseldatei"));
        // The next try follows at once: the clock never moves in this test, so a wrong file
        // password brings no wait, unlike a wrong one for a backup.
        ui.app.settings.move_in.password.clear();
        ASSERT_TRUE(ui.type_into("move-in-password", "pw"));
        ui.click("Vorschau anzeigen");
        wait_for_worker(ui, waker);
        ASSERT_TRUE(ui.app.settings.move_in.plan);
        EXPECT_TRUE(ui.app.settings.move_in.password.empty());
        // The window must show exactly the text built from the plan, and the first round checks
        // that text word for word.
        const std::string preview = describe_import_plan(*ui.app.settings.move_in.plan);
        ui.frame();
        EXPECT_TRUE(ui.shows(preview)) << preview;
        if (round == 0) {
            // The counts agree: 2 + 1 + 2 by kind and 1 + 2 + 2 by project are both 5. The two
            // lines at the end name an attachment and a deleted entry, which are not counted.
            EXPECT_EQ(preview,
                      "KeePass (KDBX 4.0): 5 neue Einträge\n"
                      "Nach Art: Login 2, Server 1, Authenticator 2\n"
                      "Nach Projekt: Ohne Projekt 1, Arbeit 2, Arbeit / Server 2\n"
                      "Erste Titel: Wurzel-Login, Mail, Mail, Web-Server, Altes TOTP\n"
                      "Nicht übernommen (2):\n  Mail: Anhang „foto.jpg“ wird nicht übernommen\n  Gelöscht: im Papierkorb\n");
            ui.click("Importieren");
            EXPECT_FALSE(ui.app.settings.move_in.open);
            EXPECT_TRUE(ui.shows("5 Einträge importiert"));
            EXPECT_EQ(ui.app.vault->data.entries.size(), 5u);
        } else {
            EXPECT_TRUE(preview.starts_with("KeePass (KDBX 4.0): 0 neue Einträge, 5 schon im Tresor")) << preview;
            // With nothing new to add, the import cannot be confirmed, only cancelled.
            EXPECT_FALSE(ui.find("Importieren", ItemKind::Button)->enabled);
            ui.click("Abbrechen");
        }
    }
    EXPECT_EQ(ui.app.vault->data.entries.size(), 5u);

    // Locking while the file is read drops the work: nothing of it is there after unlocking.
    ui.click("Importieren …");
    choose_file(ui, dir.path(), "keepass.kdbx");
    ASSERT_TRUE(ui.type_into("move-in-password", "pw"));
    ui.click("Vorschau anzeigen");
    ui.app.lock_session();
    EXPECT_FALSE(move_in_busy(ui.app));
    EXPECT_FALSE(ui.app.settings.move_in.open);
    ui.app.unlock.master_password.assign("tresor-passwort");
    ui.app.unlock_from_inputs();
    ASSERT_TRUE(ui.app.vault);
    ui.app.nav.screen = Screen::Settings;
    // Three frames would bring in a late result, if the locked session had left one.
    ui.frames(3);
    EXPECT_FALSE(ui.app.settings.move_in.plan);
    EXPECT_EQ(ui.app.vault->data.entries.size(), 5u);

    ui.click("Als KeePass-Datei exportieren …");
    ASSERT_TRUE(ui.find("Als KeePass-Datei exportieren", ItemKind::Window));
    ui.frames(3);
    EXPECT_FALSE(ui.find("Exportieren …", ItemKind::Button)->enabled);
    ASSERT_TRUE(ui.type_into("export-password", "export-pw-1"));
    ASSERT_TRUE(ui.type_into("export-repeat", "export-pw-2"));
    ui.frame();
    EXPECT_TRUE(ui.shows("Die beiden Passwörter stimmen nicht überein."));
    ui.app.settings.kdbx_export.repeat.clear();
    ASSERT_TRUE(ui.type_into("export-repeat", "export-pw-1"));
    ui.frame();
    ASSERT_TRUE(ui.find("Exportieren …", ItemKind::Button)->enabled);
    ui.click("Exportieren …");
    ui.app.settings.picker.enter_folder(dir.path());
    ui.app.settings.picker.save_name = "export.kdbx";
    ui.frame();
    ui.click("Speichern");
    if (kdbx_export_busy(ui.app)) {
        EXPECT_TRUE(ui.shows("Die Exportdatei wird verschlüsselt …"));
        EXPECT_FALSE(ui.find("Exportieren …", ItemKind::Button)->enabled);
    }
    wait_for_worker(ui, waker);
    EXPECT_FALSE(ui.app.settings.kdbx_export.open);
    const auto exported = dir / "export.kdbx";
    EXPECT_TRUE(ui.shows("5 Einträge als KeePass-Datei exportiert: export.kdbx"));
    struct stat st{};
    ASSERT_EQ(::stat(exported.c_str(), &st), 0);
    // The mask drops the file type bits; what stays must be read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto ls = test::keepassxc({"ls", "-q", "-R", exported.string()}, "export-pw-1\n");
    EXPECT_EQ(ls.status, 0);
    // The nested project "Arbeit / Server" becomes a group within a group. Five vault entries give
    // four names, as the two entries titled Mail in Arbeit appear as one.
    EXPECT_EQ(ls.out, "Wurzel-Login\nArbeit/\n  Mail\n  Server/\n    Web-Server\n    Altes TOTP\n");
}

}  // namespace
}  // namespace kelvara
