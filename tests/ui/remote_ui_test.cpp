// The SSH screen against a real sshd: connect by hand, confirm the server's identity, type a
// command into the terminal and read its answer in the grid, lock.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <thread>

#include "app/shell/desktop_window.hpp"
#include "app/ssh_screen/remote_control.hpp"
#include "harness.hpp"
#include "sshd_peer.hpp"
#include "test_support.hpp"

namespace kelvara {
namespace {

using test::TestSshd;

// Drives the SSH screen through headless frames against an sshd started for each test, from the
// form checks and the identity question to the terminal and file transfers. A worker talks to the
// server in real time, so the tests draw frames with frames_until() until its answer has been
// applied. connect() fills in the form, trusts the server and returns once the file side is ready.
// Without an sshd the fixture's tests are skipped; the layout test at the end stands apart from
// the fixture and needs no server.
class RemoteUiTest : public ::testing::Test {
protected:
    TestSshd sshd;
    test::TempDir dir;
    test::FakeClock clock;
    test::UiHarness ui{clock, dir / "vault.klv", test::kFastKdf};

    void SetUp() override {
        if (!sshd.running()) GTEST_SKIP() << sshd.why_not();
        test::create_vault_through_inputs(ui.app);
        ASSERT_TRUE(ui.app.vault);
        ui.frames(2);
    }

    // Frames until `done` holds; the worker answers in real time.
    template <class Done>
    bool frames_until(Done done) {
        // At most 2000 rounds of 10 ms, so about 20 s plus the drawing time, before the wait gives
        // up and returns false.
        for (int i = 0; i < 2000; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ui.frame();
        }
        // The last round drew a frame after its check, so the condition is tested once more.
        return done();
    }
    bool grid_shows(const std::string& row) { return ui.shows(row); }

    // Connects by hand and trusts the server's identity.
    void connect(const char* user) {
        ui.click("SSH & SFTP");
        ui.type_into("remote-host", "127.0.0.1");
        ui.type_into("remote-user", user);
        ui.app.remote.form.port = std::to_string(sshd.port());
        ui.type_into("remote-password", TestSshd::kPassword);
        ui.click("Verbinden");
        ASSERT_TRUE(frames_until([&] { return ui.app.remote.prompt.has_value(); })) << ui.app.remote.error.value_or("");
        // ImGui hides a window of automatic size in its first frame; one more frame makes sure the
        // button can be clicked.
        ui.frame();
        ui.click("Identität geprüft · vertrauen");
        // Waits for the file side and not for a shell, so this also works for an account that has
        // SFTP alone. A failed ASSERT leaves just connect(); the calling test goes on.
        ASSERT_TRUE(frames_until([&] { return ui.app.remote.files.remote.has_value(); }))
            << ui.app.remote.error.value_or("");
    }
};

TEST_F(RemoteUiTest, ConnectTrustTypeAndLock) {
    ui.click("SSH & SFTP");
    EXPECT_TRUE(ui.shows("Verbindungen enden beim Sperren des Tresors."));
    EXPECT_TRUE(ui.shows("Verbinde dich, um die Serverkonsole direkt hier zu bedienen."));
    ui.type_into("remote-host", "127.0.0.1");
    ui.type_into("remote-user", TestSshd::kUser);
    ui.app.remote.form.port = std::to_string(sshd.port());
    ui.type_into("remote-password", TestSshd::kPassword);
    ui.click("Verbinden");
    // The password is gone from the form right after the click, before the server has answered.
    EXPECT_TRUE(ui.app.remote.form.password.empty());

    ASSERT_TRUE(frames_until([&] { return ui.find("Neue Serveridentität prüfen", ItemKind::Window) != nullptr; }))
        << ui.app.remote.error.value_or("");
    ui.frame();
    EXPECT_TRUE(ui.shows("127.0.0.1:" + std::to_string(sshd.port())));
    EXPECT_TRUE(ui.shows(ui.app.remote.prompt->fingerprint));
    ui.click("Identität geprüft · vertrauen");
    // Trusting the server stores its identity in the vault at once, without waiting for the login
    // to finish.
    ASSERT_EQ(ui.app.vault->data.trusted_hosts.size(), 1u);
    EXPECT_EQ(ui.app.vault->data.trusted_hosts[0].host, "127.0.0.1");

    // The connection can stand before the shell has printed its prompt, so both are awaited before
    // typing.
    ASSERT_TRUE(frames_until([&] { return ui.app.remote.connected && ui.find("$", ItemKind::Text); }))
        << ui.app.remote.error.value_or("");
    EXPECT_TRUE(ui.shows("SSH-Verbindung verschlüsselt"));
    // The shell works out 40+2, so "hi-42" can come only from its answer and not from the echo of
    // the typed line.
    ui.type_into("remote-terminal", "echo hi-$((40+2))");
    ui.press_enter();
    EXPECT_TRUE(frames_until([&] { return grid_shows("hi-42"); }));

    ui.click("Sperren");
    // Checked without further frames: locking has to end the connection within the click.
    EXPECT_FALSE(ui.app.remote.running());
    EXPECT_EQ(ui.app.remote.status, "Verbindung getrennt");
}

TEST_F(RemoteUiTest, FileTabAsksBeforeEveryChangeAndShowsTheTransfer) {
    connect(TestSshd::kUser);
    ui.click("SFTP-Dateien");
    const auto local = dir / "lokal";
    std::filesystem::create_directories(local);
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(local.c_str(), 0755);
    test::write_file(local / "hallo.txt", "hallo");
    // U+202E turns the reading direction around, so a plain display would show this program as
    // "invoiceexe.txt".
    test::write_file(local / "invoice\u202etxt.exe", "");
    show_local_folder(ui.app, local);
    ui.frame();
    EXPECT_TRUE(ui.shows("DEIN COMPUTER"));
    EXPECT_TRUE(ui.shows("SERVER · SFTP"));
    // A name that reads as something else is listed with its control written out.
    EXPECT_TRUE(ui.has_button("invoice[U+202E]txt.exe"));
    EXPECT_FALSE(ui.has_button("invoice\u202etxt.exe"));

    ui.click("hallo.txt");
    ui.click("Ausgewählte Datei hochladen →");
    ui.frame();
    ASSERT_TRUE(ui.find("Aktion bestätigen", ItemKind::Window));
    EXPECT_TRUE(ui.shows("Diese lokale Datei auf den verbundenen Server übertragen?"));
    // The server has no file of this name yet, so the dialog offers no replacing.
    EXPECT_FALSE(ui.has_button("Ersetzen und übertragen"));
    ui.click("Bestätigen");
    EXPECT_TRUE(ui.app.remote.files.busy);
    ASSERT_TRUE(frames_until([&] { return !ui.app.remote.files.busy; })) << ui.app.remote.error.value_or("");
    EXPECT_FALSE(ui.app.remote.error) << *ui.app.remote.error;
    // Counts the items of the last frame with this label. Each pane lists the file once, so two
    // means it is on both sides.
    const auto rows = [&](std::string_view name) {
        return std::ranges::count_if(ui.items(), [&](const RecordedItem& item) { return item.label == name; });
    };
    EXPECT_TRUE(frames_until([&] { return rows("hallo.txt") == 2; }));  // on both sides now

    // The same name again: the dialog says it replaces.
    ui.app.remote.files.local_selected = "hallo.txt";
    ui.click("Ausgewählte Datei hochladen →");
    ui.frame();
    EXPECT_TRUE(ui.shows("Am Ziel existiert bereits eine Datei. Sie wird ausdrücklich ersetzt."));
    // ImGui does not display what follows "##"; it is part of the button's id and of the label
    // used to find it here.
    ui.click("Abbrechen##remote-confirm");
    EXPECT_FALSE(ui.app.remote.confirm);

    ui.app.remote.files.remote_selected = "hallo.txt";
    ui.click("Umbenennen…");
    ui.frame();
    // The slash would make the name a path. It is refused with the dialog left open, so the name
    // can be corrected and confirmed again below.
    ui.app.remote.confirm->name = "a/b";
    ui.click("Bestätigen");
    EXPECT_EQ(ui.app.remote.confirm->error.value_or(""),
              "Bitte einen einzelnen Dateinamen ohne Pfad oder Steuerzeichen eingeben.");
    ui.app.remote.confirm->name = "umbenannt.txt";
    ui.click("Bestätigen");
    // The new name alone is not enough: the upload that follows needs the previous file action to
    // be finished.
    ASSERT_TRUE(frames_until([&] { return ui.has_button("umbenannt.txt") && !ui.app.remote.files.busy; }));

    // A transfer under way: its progress, no second question, and cancel by disconnecting.
    std::string big(64 << 20, 'x');
    // 64 << 20 is 67108864 bytes, large enough for the transfer to be still running when its
    // progress is checked.
    test::write_file(local / "gross.bin", big);
    show_local_folder(ui.app, local);
    ui.app.remote.files.local_selected = "gross.bin";
    ui.click("Ausgewählte Datei hochladen →");
    ui.frame();
    ui.click("Bestätigen");
    // Waits for the first progress report and not for the end, since the transfer is to be
    // cancelled midway.
    ASSERT_TRUE(frames_until([&] { return ui.app.remote.files.progress.has_value(); }));
    ui.frame();
    // What follows the prefix changes as the transfer goes on, so just the beginning is compared.
    EXPECT_TRUE(std::ranges::any_of(ui.items(), [](const RecordedItem& item) {
        return item.kind == ItemKind::Text && item.label.starts_with("Upload · ");
    }));
    EXPECT_FALSE(ui.find("Ausgewählte Datei hochladen →", ItemKind::Button)->enabled);
    ui.click("Übertragung abbrechen und Verbindung trennen");
    // Cancelling ends the whole connection, and both states must already hold after the click.
    EXPECT_FALSE(ui.app.remote.running());
    EXPECT_FALSE(ui.app.remote.files.busy);
}

// Output flooding in while the file tab shows is still applied, so file replies are not held
// up behind it.
TEST_F(RemoteUiTest, AFloodBehindTheFileTabHoldsNothingUp) {
    connect(TestSshd::kUser);
    ASSERT_TRUE(frames_until([&] { return ui.find("$", ItemKind::Text); }));
    // Prints 300000 lines, about 2 MB, which arrive faster than the terminal works them off.
    ui.type_into("remote-terminal", "seq 1 300000");
    ui.press_enter();
    // Changes tabs only once output is waiting; otherwise the folder request would not meet a
    // flood at all.
    ASSERT_TRUE(frames_until([&] { return ui.app.remote.terminal.backlog_bytes() > 0; }));
    ui.click("SFTP-Dateien");
    ui.click("Neuer Ordner");
    ui.frame();
    ui.app.remote.confirm->name = "nach-der-flut";
    ui.click("Bestätigen");
    EXPECT_TRUE(frames_until([&] { return ui.has_button("Ordner · nach-der-flut"); }))
        << ui.app.remote.error.value_or("");
    // The backlog has to drain while the file tab is still showing, so applying output must not
    // depend on the terminal being drawn.
    ASSERT_TRUE(frames_until([&] { return ui.app.remote.terminal.backlog_bytes() == 0; }));
    ui.click("SSH-Terminal");
    EXPECT_TRUE(frames_until([&] { return grid_shows("300000"); }));
}

TEST_F(RemoteUiTest, AnSftpOnlyAccountOpensOnTheFileTab) {
    connect(TestSshd::kSftpUser);
    ui.frames(2);
    // Nobody clicked the tab; the screen chose it because this account gets no terminal.
    EXPECT_EQ(ui.app.remote.tab, RemoteTab::Files);
    EXPECT_TRUE(ui.shows("Dateien über SFTP übertragen"));
}

TEST_F(RemoteUiTest, FormChecksComeBeforeAnyConnection) {
    ui.click("SSH & SFTP");
    // Host and user are empty in all four cases, yet the first three report the port, so the port
    // is checked first. 0 and 65536 lie just outside the allowed range of 1 to 65535.
    const std::pair<std::string, std::string> cases[] = {
        {"0", "Port muss zwischen 1 und 65535 liegen"},
        {"65536", "Port muss zwischen 1 und 65535 liegen"},
        {"abc", "Port muss zwischen 1 und 65535 liegen"},
        {"22", "Host und Benutzer fehlen"},
    };
    for (const auto& [port, message] : cases) {
        ui.app.remote.form.port = port;
        ui.click("Verbinden");
        EXPECT_EQ(ui.app.remote.error.value_or(""), message) << port;
    }
    ui.app.remote.form.host = "a@b";
    ui.app.remote.form.user = "root";
    ui.click("Verbinden");
    // The password is missing here too, but the host is refused before that is looked at.
    EXPECT_EQ(ui.app.remote.error.value_or(""), "Ungültiger SSH-Server oder Port");  // from the identity lookup
    ui.app.remote.form.host = "server";
    ui.click("Verbinden");
    EXPECT_EQ(ui.app.remote.error.value_or(""), "Passwort fehlt. Alternativ einen SSH-Schlüssel auswählen.");
    // Signing in with a key replaces the demand for a password with one for a chosen key.
    ui.click("SSH-Schlüssel");
    ui.click("Verbinden");
    EXPECT_EQ(ui.app.remote.error.value_or(""), "Bitte einen SSH-Schlüssel auswählen");
    EXPECT_FALSE(ui.app.remote.running());
}

// In the narrowest window both panes' toolbars stay inside their panes, and the panes line up.
TEST(RemoteFilesLayout, ToolbarsFitTheNarrowestWindow) {
    test::TempDir dir;
    test::FakeClock clock;
    test::UiHarness ui{clock, dir / "vault.klv", test::kFastKdf};
    test::create_vault_through_inputs(ui.app);
    // Tall enough that the screen needs no scrolling; the width is what matters.
    ImGui::GetIO().DisplaySize = {static_cast<float>(kMinWindowWidth), 1200};
    ui.frames(2);
    ui.click("SSH & SFTP");
    ui.click("SFTP-Dateien");
    ui.frames(2);
    // These pointers stay valid because no further frame is drawn in this test.
    const RecordedItem* local = ui.find("remote-local-files", ItemKind::Window);
    const RecordedItem* server = ui.find("remote-server-files", ItemKind::Window);
    ASSERT_TRUE(local && server);
    EXPECT_EQ(local->min.y, server->min.y);
    const std::set<std::string> tools{"Ordner wählen…", "↑", "↻", "Öffnen", "Neuer Ordner", "Umbenennen…", "Löschen…"};
    int seen = 0;
    for (const RecordedItem& item : ui.items()) {
        if (item.kind != ItemKind::Button || !tools.contains(item.label)) continue;
        ++seen;
        // A button belongs to the pane in which its left edge lies. One in the local toolbar that
        // reaches over the border is therefore still measured against the local pane and fails the
        // check of its right edge.
        const RecordedItem* pane = item.min.x >= server->min.x ? server : local;
        EXPECT_GE(item.min.x, pane->min.x) << item.label;
        EXPECT_LE(item.max.x, pane->max.x) << item.label;
        // The toolbar sits above its list, so a button's lower edge must end before the list
        // begins.
        EXPECT_LT(item.max.y, pane->min.y) << item.label;
    }
    // Several tools appear in both panes, so seven labels give ten buttons. The count also keeps
    // the loop from passing when no button was drawn.
    EXPECT_EQ(seen, 10);
}

}  // namespace
}  // namespace kelvara
