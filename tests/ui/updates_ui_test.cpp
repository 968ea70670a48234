// The update window and the settings section, driven through headless frames against a local
// HTTPS update server.
#include <gtest/gtest.h>

#include <thread>

#include "updates/install_os.hpp"
#include "vault/vault_store.hpp"

#include "app/settings/updates_control.hpp"
#include "harness.hpp"
#include "test_support.hpp"
#include "update_server.hpp"

namespace kelvara {
namespace {

using test::UiHarness;

// Follows an update from the check through the download to the handoff to an installer, in the
// window as well as in the settings section. Checks, downloads and handoffs run as background
// jobs, so tests click, look at the progress text at once and then call settle() before judging
// the result. start_updates() comes first in each test with its configuration, whose state folder
// lies in the temporary directory. InstallTest builds on this fixture and begins where a verified
// download is ready.
class UpdateWindowTest : public ::testing::Test {
protected:
    test::TempDir dir;
    test::FakeClock clock;
    UiHarness ui{clock, dir / "vault.klv", test::kFastKdf};

    // Frames until the update job ends.
    void settle() {
        // Waits at most 1000 rounds of 10 ms, about 10 seconds. It reports no timeout itself; a
        // job that hangs shows up in the expectations of the caller.
        for (int i = 0; i < 1000 && !ui.app.updates.idle(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ui.frame();
        }
        // Two more frames, so that the result is on the screen and a newly opened window has found
        // its place.
        ui.frames(2);
    }
};

TEST_F(UpdateWindowTest, ABuildWithoutUpdateServerSaysSo) {
    // With neither a server address nor trust keys set, the configuration describes a build
    // without updates.
    UpdateConfig config;
    config.state_folder = dir / "state";
    start_updates(ui.app, config);
    ui.frame();
    ASSERT_TRUE(ui.click("Programm-Updates …"));
    ui.frames(2);
    ASSERT_TRUE(ui.find("Updates für Orvens Kelvara", ItemKind::Window));
    EXPECT_TRUE(ui.shows("Installiert: 1.4.0 · Linux 64-Bit · Stabil"));
    EXPECT_TRUE(ui.shows("Updateprüfungen sind in diesem Build nicht eingerichtet: Er kennt keinen Update-Server und "
                         "keinen Signaturschlüssel."));
    EXPECT_TRUE(ui.shows("Noch nicht geprüft."));
    EXPECT_FALSE(ui.find("Nach Updates suchen", ItemKind::Button)->enabled);
    EXPECT_FALSE(ui.app.status) << "no key is no fault in such a build";
    ASSERT_TRUE(ui.click("Später"));
    ui.frame();
    EXPECT_FALSE(ui.find("Updates für Orvens Kelvara", ItemKind::Window));
}

TEST_F(UpdateWindowTest, ChecksAndDownloadsFromTheWindow) {
    test::UpdateServer server;
    if (!server.running()) GTEST_SKIP() << "openssl or python3 could not start the test server";
    test::ReleaseKey key;
    // 3 * 1048576 + 200000 are 3345728 bytes, or 3.19 MiB, which the window rounds to "3.2 MiB".
    server.publish(key, "1.5.0", 3, std::string(3 * 1048576 + 200'000, 's'), std::time(nullptr));
    auto config = server.config(key, dir.path());
    start_updates(ui.app, config);
    // Opens the window by its flag; the way through the button is covered by the test above.
    ui.app.updates.window_open = true;
    ui.frames(2);
    EXPECT_TRUE(ui.shows("Prüfquelle: localhost. Tresorinhalte werden dafür nicht übertragen."));
    ASSERT_TRUE(ui.click("Nach Updates suchen"));
    // No frame is drawn by the test in between: the click itself must set the message and disable
    // the button.
    EXPECT_EQ(ui.app.updates.message(), "Versionsinformationen werden geprüft …");
    EXPECT_FALSE(ui.find("Nach Updates suchen", ItemKind::Button)->enabled) << "one job at a time";
    settle();
    EXPECT_TRUE(ui.shows("Version 1.5.0 ist verfügbar."));
    EXPECT_TRUE(ui.shows("Neue Version 1.5.0"));
    EXPECT_TRUE(ui.shows("Herkunft der Versionsinformationen kryptografisch geprüft."));
    EXPECT_TRUE(ui.shows("Schnellere Suche."));
    EXPECT_TRUE(ui.shows("Downloadgröße: 3.2 MiB"));
    const auto attempt = ui.app.updates.state()->last_attempt;
    ASSERT_TRUE(attempt);
    bool shows_attempt = false;
    // The rest of this label depends on the time of the check, so only its beginning is compared.
    for (const auto& item : ui.items()) shows_attempt |= item.label.starts_with("Letzter Prüfversuch: ");
    EXPECT_TRUE(shows_attempt);

    ASSERT_TRUE(ui.click("Update herunterladen"));
    EXPECT_TRUE(ui.shows("Update wird heruntergeladen und geprüft …"));
    settle();
    EXPECT_TRUE(ui.shows("Download vollständig geprüft. Bereit zur Installation."));
    EXPECT_FALSE(ui.has_button("Update herunterladen"));
    ASSERT_NE(ui.app.updates.downloaded(), nullptr);

    // The checkbox is saved at once.
    ASSERT_TRUE(ui.click("Einmal täglich automatisch nach Updates suchen", ItemKind::Checkbox));
    // Reads the state from the folder again, which proves that the choice was written and not just
    // kept in memory.
    EXPECT_TRUE(load_update_state(config.state_folder)->automatic);
}

TEST_F(UpdateWindowTest, TheSettingsSectionShowsTheSameStatusAndOpensTheWindow) {
    UpdateConfig config;
    config.state_folder = dir / "state";
    start_updates(ui.app, config);
    // The settings screen belongs to an unlocked vault, so one is created before switching to it.
    test::create_vault_through_inputs(ui.app);
    ui.app.screen = Screen::Settings;
    ui.frames(2);
    EXPECT_TRUE(ui.shows("Programm-Updates"));
    EXPECT_TRUE(ui.shows("Installiert: 1.4.0 · Linux 64-Bit · Stabil"));
    EXPECT_TRUE(ui.has_button("Nach Updates suchen"));
    ASSERT_TRUE(ui.click("Updateinformationen öffnen"));
    ui.frames(2);
    EXPECT_TRUE(ui.find("Updates für Orvens Kelvara", ItemKind::Window));
}

TEST_F(UpdateWindowTest, UnloadableTrustKeysBecomeTheStatusMessage) {
    UpdateConfig config;
    config.base_url = "https://localhost:1";
    // Valid JSON, but without the expected fields. Since a server address is set this time, the
    // unusable keys count as an error, unlike in a build without any server.
    config.trust_keys_text = "{}";
    config.state_folder = dir / "state";
    start_updates(ui.app, config);
    // The message is there right after start_updates(), before any frame is drawn.
    ASSERT_TRUE(ui.app.status);
    EXPECT_EQ(ui.app.status->text, "Update-Vertrauensschlüssel konnten nicht geladen werden: Ungültiges Update-JSON "
                                   "oder unbekannte Felder.");
}

// A release checked and downloaded through the window, the vault unlocked.
class InstallTest : public UpdateWindowTest {
protected:
    // Replaces the empty SetUp of the base class. The release has to be published before the
    // check, and the check has to end before the download button exists. A skip here also skips
    // the body of the test.
    void SetUp() override {
        if (!server.running()) GTEST_SKIP() << "openssl or python3 could not start the test server";
        server.publish(key, "1.5.0", 3, "#!/bin/sh\nexit 0\n", std::time(nullptr));
        start_updates(ui.app, server.config(key, dir.path()));
        test::create_vault_through_inputs(ui.app);
        ui.app.updates.window_open = true;
        ui.frame();
        ASSERT_TRUE(ui.click("Nach Updates suchen"));
        settle();
        ASSERT_TRUE(ui.click("Update herunterladen"));
        settle();
        // Each install test relies on a finished download, so a missing one stops the test here.
        ASSERT_TRUE(ui.app.updates.downloaded());
    }
    // A stand-in helper that writes what it receives to a file.
    void use_recording_helper() {
        // The shell process copies its input to the file "received". Its process id and the
        // writing end of the pipe go into ReadyHelper, so what the app sends as confirmation ends
        // up in that file. The runner has to be set before the install click that uses it.
        ui.app.updates.set_handoff_runner([this](const auto&, const auto&, const auto&) -> UpdateResult<ReadyHelper> {
            auto child = install::spawn_piped("/bin/sh", {"/bin/sh", "-c", "cat > '" + (dir / "received").string() + "'"});
            if (!child) return std::unexpected(child.error());
            return ReadyHelper(child->pid, std::move(child->input));
        });
    }
    // The shell creates the file empty before anything arrives, so the loop waits for content and
    // not for the file. After about 2 seconds it returns what is there, and an empty text then
    // means that nothing was sent.
    std::string received() {
        for (int i = 0; i < 200 && test::read_file(dir / "received").empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return test::read_file(dir / "received");
    }

    test::UpdateServer server;
    test::ReleaseKey key;
};

TEST_F(InstallTest, ConfirmationSavesLocksConfirmsAndCloses) {
    ASSERT_TRUE(ui.click("Geprüftes Update installieren …"));
    EXPECT_TRUE(ui.shows("Die App wird geschlossen und das geprüfte Setup geöffnet. Der Tresor wird vorher gespeichert "
                         "und gesperrt; SSH-/SFTP-Verbindungen werden beendet."));
    EXPECT_TRUE(ui.shows("Laufende Übertragungen vorher abschließen. Der Installer zeigt die Lizenzbedingungen und "
                         "übernimmt das bestehende Installationsverzeichnis."));
    EXPECT_TRUE(ui.find("Jetzt schließen und installieren", ItemKind::Button)->enabled);
    // Going back must leave the download usable, so the install button is offered again.
    ASSERT_TRUE(ui.click("Zurück"));
    EXPECT_TRUE(ui.has_button("Geprüftes Update installieren …"));

    use_recording_helper();
    ASSERT_TRUE(ui.click("Geprüftes Update installieren …"));
    ASSERT_TRUE(ui.click("Jetzt schließen und installieren"));
    // The job may already be through by the time of the check, so both the progress text and the
    // finished state are accepted.
    EXPECT_TRUE(ui.shows("Update wird vorbereitet") || ui.app.quit_requested);
    settle();
    EXPECT_TRUE(ui.app.quit_requested);
    EXPECT_FALSE(ui.app.vault) << "locked before the helper was confirmed";
    // The confirmation is this single letter, and nothing else may reach the helper.
    EXPECT_EQ(received(), "C");
}

TEST_F(InstallTest, OpenEditsHoldTheInstallationBack) {
    // Text in a settings field that was not saved is enough to count as an open edit; no entry has
    // to be open.
    ui.app.settings.new_password.assign("halb getippt");  // an unsaved setting
    ASSERT_TRUE(ui.click("Geprüftes Update installieren …"));
    EXPECT_TRUE(ui.shows("Bitte offene Einträge und Einstellungen zuerst speichern oder abbrechen. Danach kannst du "
                         "installieren."));
    EXPECT_FALSE(ui.find("Jetzt schließen und installieren", ItemKind::Button)->enabled);
}

TEST_F(InstallTest, AVaultThatCannotBeSavedKeepsTheProgramOpen) {
    use_recording_helper();
    // A folder where the vault file was: the save's final rename fails.
    std::filesystem::remove(ui.app.vault_path());
    // The vault file has to be removed first, as a folder cannot be created under the name of an
    // existing file. The subfolder keeps the new folder from being empty.
    std::filesystem::create_directories(ui.app.vault_path() / "blocker");
    ASSERT_TRUE(ui.click("Geprüftes Update installieren …"));
    ASSERT_TRUE(ui.click("Jetzt schließen und installieren"));
    settle();
    EXPECT_FALSE(ui.app.quit_requested);
    EXPECT_TRUE(ui.app.vault) << "still unlocked";
    // Only the beginning is compared, because the reason of the failed save follows it.
    EXPECT_TRUE(ui.app.updates.message().starts_with(
        "Tresor konnte nicht gespeichert werden. Installation abgebrochen: "))
        << ui.app.updates.message();
    // Nothing is expected here, so received() waits its full 2 seconds before it returns the empty
    // text. That also gives a wrongly sent confirmation time to show up.
    EXPECT_EQ(received(), "") << "the helper got no confirmation";
}

TEST_F(InstallTest, AFailedHandoffNeedsAFreshDownload) {
    // This test program is no "kelvara": the real handoff refuses it.
    ASSERT_TRUE(ui.click("Geprüftes Update installieren …"));
    // No recording helper is set in this test, so the click goes through the app's own handoff.
    ASSERT_TRUE(ui.click("Jetzt schließen und installieren"));
    settle();
    EXPECT_EQ(ui.app.updates.message(), "Installation nicht gestartet: Ungültige oder veränderte Update-Übergabe.");
    EXPECT_TRUE(ui.app.updates.message_is_error());
    EXPECT_FALSE(ui.app.quit_requested);
    // The download button is back in place of the install button: after a failed handoff the file
    // is not offered for a second try.
    EXPECT_TRUE(ui.has_button("Update herunterladen"));
}

}  // namespace
}  // namespace kelvara
