// The session controller's side of the bridge on a fake clock: switches and the server, the
// password and browser approval windows (clicked through headless frames), time-outs and
// locking. Requests are put into the queue directly, as a connection thread would.
#include <gtest/gtest.h>
#include <imgui.h>
#include <sys/stat.h>

#include "app/approvals/bridge_control.hpp"
#include "harness.hpp"
#include "platform/files.hpp"
#include "test_support.hpp"

namespace kelvara {
namespace {

using namespace std::chrono_literals;

class BridgeControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        app.bridge.session_file = dir / "data" / "mcp-session.json";
        test::create_vault_through_inputs(app);
        ASSERT_TRUE(app.vault);
        Entry mail = test::make_entry("e1", "Mail", "pw-mail");
        mail.username = "anna";
        mail.url = "mail.example";
        Entry key = test::make_entry("e2", "Schlüssel", "");
        key.kind = EntryKind::SshKey;
        Entry shop = test::make_entry("e3", "Shop", "pw-shop");
        shop.username = "ben";
        shop.url = "https://MAIL.example:443/konto";
        app.vault->data.entries = {std::move(mail), std::move(key), std::move(shop)};
    }

    void switch_on(bool mcp, bool autofill) {
        app.bridge.mcp_access = mcp;
        app.bridge.browser_autofill = autofill;
        apply_bridge_switches(app);
    }

    // What a connection thread would wait on.
    Receiver<BridgeAnswer> queue_request(std::string method, json params) {
        auto [tx, rx] = make_oneshot<BridgeAnswer>();
        const bool approval = bridge_method_needs_approval(method);
        const std::atomic<bool> running{false};
        EXPECT_TRUE(app.bridge.queue->try_push(
            BridgeRequest{std::move(method), std::move(params), std::move(tx), clock.now() + 90s, approval, {}, {}}, running));
        return std::move(rx);
    }

    static std::optional<Result<json>> answer_of(Receiver<BridgeAnswer>& reply) {
        auto answer = reply.try_receive();
        if (!answer) return std::nullopt;
        return answer->take();
    }

    test::TempDir dir;
    test::FakeClock clock;
    test::UiHarness ui{clock, dir / "vault.klv", test::kFastKdf};
    SessionController& app = ui.app;
};

TEST_F(BridgeControllerTest, SwitchesStartAndStopTheServer) {
    ui.frame();
    EXPECT_FALSE(std::filesystem::exists(app.bridge.session_file));
    switch_on(true, false);
    ASSERT_TRUE(app.bridge.running());
    const auto port = app.bridge.server->port();
    EXPECT_EQ(app.status->text, "MCP-Server aktiv (127.0.0.1:" + std::to_string(port) + ")");
    EXPECT_TRUE(std::filesystem::exists(app.bridge.session_file));
    app.status.reset();
    app.auto_lock_minutes = 0;
    app.take_repaint_deadline();
    ui.frame();
    // A running server costs an idle window nothing: arriving requests wake it themselves.
    EXPECT_FALSE(app.take_repaint_deadline());
    struct CountingWaker final : Waker {
        std::atomic<int> wakes{0};
        void wake() override { ++wakes; }
    } waker;
    app.set_waker(&waker);
    auto reply = queue_request("ping", nullptr);
    EXPECT_GE(waker.wakes, 1);  // the vault folder's watch may wake it too
    // A request that waits for the click brings the window back at its deadline.
    auto password = queue_request("get_password", json{{"id", "e1"}});
    ui.frame();
    auto deadline = app.take_repaint_deadline();
    ASSERT_TRUE(deadline);
    EXPECT_EQ(*deadline - clock.now(), 90s);
    app.set_waker(nullptr);

    switch_on(true, true);  // the second switch changes nothing else
    EXPECT_EQ(app.bridge.server->port(), port);
    switch_on(false, false);
    EXPECT_FALSE(app.bridge.running());
    EXPECT_FALSE(std::filesystem::exists(app.bridge.session_file));

    // Another copy holding the lock: start fails and both switches go off.
    auto held = platform::lock_file_exclusive(dir / "data" / "mcp-session.lock");
    ASSERT_TRUE(held);
    switch_on(true, true);
    EXPECT_FALSE(app.bridge.running());
    EXPECT_FALSE(app.bridge.mcp_access || app.bridge.browser_autofill);
    EXPECT_TRUE(app.status->text.starts_with("MCP-Start fehlgeschlagen: ")) << app.status->text;
}

TEST_F(BridgeControllerTest, SettingsSectionSwitchesTheServerAndShowsItsState) {
    app.nav.screen = Screen::Settings;
    ImGui::GetIO().DisplaySize = {1240, 2400};  // the whole settings card without scrolling
    ui.frames(2);
    EXPECT_TRUE(ui.shows("KI-Agenten-Schnittstelle (MCP)"));
    EXPECT_TRUE(ui.shows("○ inaktiv"));
    std::error_code error;
    const auto help = browser_extension_help(std::filesystem::canonical("/proc/self/exe", error));
    ASSERT_EQ(help.size(), 3u);
    for (const auto& paragraph : help) EXPECT_TRUE(ui.shows(paragraph)) << paragraph;
    ASSERT_TRUE(ui.click("MCP für diese entsperrte Sitzung aktivieren", ItemKind::Checkbox));
    ASSERT_TRUE(app.bridge.running());
    ui.frame();
    EXPECT_TRUE(ui.shows("● aktiv auf 127.0.0.1:" + std::to_string(app.bridge.server->port())));
    ASSERT_TRUE(ui.click("Browser-Autofill für diese Sitzung aktivieren", ItemKind::Checkbox));
    ASSERT_TRUE(ui.click("MCP für diese entsperrte Sitzung aktivieren", ItemKind::Checkbox));
    EXPECT_TRUE(app.bridge.running());  // autofill keeps it running
    ASSERT_TRUE(ui.click("Browser-Autofill für diese Sitzung aktivieren", ItemKind::Checkbox));
    ui.frame();
    EXPECT_FALSE(app.bridge.running());
    EXPECT_TRUE(ui.shows("○ inaktiv"));
    EXPECT_FALSE(std::filesystem::exists(app.bridge.session_file));
}

TEST(BrowserExtensionFolder, BesideABuildsProgramElseWhereThePackageInstallsIt) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "build" / "browser-extension");
    std::filesystem::create_directories(dir / "usr" / "bin");
    EXPECT_EQ(browser_extension_folder(dir / "build" / "kelvara"), dir / "build" / "browser-extension");
    EXPECT_EQ(browser_extension_folder(dir / "usr" / "bin" / "kelvara"),
              dir / "usr" / "share" / "kelvara" / "browser-extension");
}

TEST(BrowserExtensionHelp, ABuildLoadsItsOwnFilesThePackageNeedsNothingInFirefox) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "build" / "browser-extension");
    test::write_file(dir / "build" / "kelvara-autofill.xpi", "PK");
    std::filesystem::create_directories(dir / "usr" / "bin");
    const auto build = browser_extension_help(dir / "build" / "kelvara");
    ASSERT_EQ(build.size(), 3u);
    EXPECT_NE(build[0].find((dir / "build" / "browser-extension").string() + " als entpackte Erweiterung"), std::string::npos);
    EXPECT_EQ(build[1], "Firefox ESR: unter about:debugging, „Dieser Firefox“, „Temporäres Add-on laden…“ die Datei " +
                            (dir / "build" / "kelvara-autofill.xpi").string() + " wählen (gilt, bis Firefox beendet wird).");
    const auto package = browser_extension_help(dir / "usr" / "bin" / "kelvara");
    ASSERT_EQ(package.size(), 3u);
    EXPECT_NE(package[0].find((dir / "usr" / "share" / "kelvara" / "browser-extension").string()), std::string::npos);
    EXPECT_TRUE(package[1].starts_with("Firefox ESR: Das Paket installiert die Erweiterung für alle Nutzer")) << package[1];
    EXPECT_EQ(build[2], package[2]);
}

TEST_F(BridgeControllerTest, AnswersMethodsWithoutClickAndGatesThemBySwitch) {
    switch_on(false, true);
    auto refused = queue_request("list_entries", nullptr);
    auto no_login = queue_request("browser_fill", {{"origin", "https://nothing.example"}});
    ui.frame();
    EXPECT_EQ(answer_of(refused), fail("MCP ist für diese Sitzung aus"));
    EXPECT_EQ(answer_of(no_login), fail("Kein passender Login oder Browser-Autofill ist aus"));

    switch_on(true, false);
    auto listed = queue_request("search_entries", {{"query", "shop"}});
    auto user = queue_request("get_username", {{"id", "e1"}});
    auto fill_off = queue_request("browser_fill", {{"origin", "https://mail.example"}});
    ui.frame();
    auto found = answer_of(listed);
    ASSERT_TRUE(found && *found);
    ASSERT_EQ((*found)->size(), 1u);
    EXPECT_EQ((**found)[0]["id"], "e3");
    EXPECT_EQ(answer_of(user), json({{"username", "anna"}}));
    EXPECT_EQ(answer_of(fill_off), fail("Kein passender Login oder Browser-Autofill ist aus"));
}

TEST_F(BridgeControllerTest, PasswordsWaitForTheClickOneWindowAtATime) {
    switch_on(true, false);
    auto first = queue_request("get_password", {{"id", "e1"}});
    auto second = queue_request("get_password", {{"id", "e2"}});
    auto third = queue_request("get_password", {{"id", "nope"}});
    ui.frame();
    ui.frame();
    EXPECT_TRUE(ui.find("🔐 Zugriff über die lokale MCP-Schnittstelle", ItemKind::Window));
    EXPECT_TRUE(ui.shows("Ein lokales Programm möchte das Passwort von:"));
    EXPECT_TRUE(ui.shows("„Mail“"));
    EXPECT_FALSE(answer_of(first));
    EXPECT_EQ(app.bridge.queue->size(), 2u);  // the others wait unseen

    ASSERT_TRUE(ui.click("✔ Freigeben"));
    EXPECT_EQ(answer_of(first), json({{"password", "pw-mail"}}));
    EXPECT_EQ(app.status->text, "Zugriff freigegeben");

    ui.frame();
    ui.frame();
    EXPECT_TRUE(ui.shows("„Schlüssel“"));
    ASSERT_TRUE(ui.click("✔ Freigeben"));
    EXPECT_EQ(answer_of(second), fail("Dieser Eintrag enthält kein über MCP freigebbares Passwort."));

    ui.frame();
    ui.frame();
    EXPECT_TRUE(ui.shows("„(unbekannt)“"));
    ASSERT_TRUE(ui.click("Ablehnen"));
    EXPECT_EQ(answer_of(third), fail("Vom Nutzer abgelehnt"));
    EXPECT_EQ(app.status->text, "Zugriff abgelehnt");
}

TEST_F(BridgeControllerTest, ApprovalsExpireAfterNinetySeconds) {
    switch_on(true, false);
    auto expired = queue_request("get_password", {{"id", "e1"}});
    ui.frame();
    ASSERT_TRUE(app.bridge.approval);
    clock.advance(90s);
    ui.frame();
    EXPECT_FALSE(app.bridge.approval);
    EXPECT_FALSE(ui.has_button("✔ Freigeben"));
    EXPECT_FALSE(answer_of(expired));
    EXPECT_TRUE(expired.disconnected());  // the connection answers with its time-out text

    // A click that comes after the deadline, before any frame noticed it, releases nothing.
    auto late = queue_request("get_password", {{"id", "e1"}});
    ui.frame();
    clock.advance(91s);
    answer_password_approval(app, true);
    EXPECT_EQ(answer_of(late), fail("Vom Nutzer abgelehnt"));

    // Turning MCP access off while the server runs for autofill: an approved password is refused.
    switch_on(true, true);
    auto switched_off = queue_request("get_password", {{"id", "e1"}});
    ui.frame();
    app.bridge.mcp_access = false;
    apply_bridge_switches(app);
    answer_password_approval(app, true);
    EXPECT_EQ(answer_of(switched_off), fail("MCP ist für diese Sitzung aus"));
}

TEST_F(BridgeControllerTest, BrowserWindowOffersMatchingLoginsOnly) {
    switch_on(false, true);
    auto fill = queue_request("browser_fill", {{"origin", "https://mail.example"}});
    ui.frame();
    ui.frame();
    EXPECT_TRUE(ui.find("Browser-Anmeldung freigeben", ItemKind::Window));
    EXPECT_TRUE(ui.shows("https://mail.example"));
    EXPECT_TRUE(ui.shows("Eine lokale Anwendung fordert einen Login für diese Adresse an."));
    EXPECT_TRUE(ui.has_button("Mail · anna"));
    EXPECT_TRUE(ui.has_button("Shop · ben"));
    ASSERT_TRUE(ui.click("Shop · ben"));
    EXPECT_EQ(answer_of(fill), json({{"password", "pw-shop"}, {"username", "ben"}}));
    EXPECT_FALSE(app.bridge.approval);

    auto denied = queue_request("browser_fill", {{"origin", "https://mail.example"}});
    ui.frame();
    ui.frame();
    ASSERT_TRUE(ui.click("Ablehnen"));
    EXPECT_EQ(answer_of(denied), fail("Vom Nutzer abgelehnt"));

    // The logins vanish while the window is open: it ends at once.
    auto vanished = queue_request("browser_fill", {{"origin", "https://mail.example"}});
    ui.frame();
    ASSERT_TRUE(app.bridge.approval);
    for (auto& entry : app.vault->data.entries) entry.url = "https://elsewhere.example";
    ui.frame();
    EXPECT_FALSE(app.bridge.approval);
    EXPECT_EQ(answer_of(vanished), fail("Autofill nicht verfügbar"));
}

TEST_F(BridgeControllerTest, CommandLineWindowNamesTheProgramAndAsksOnceForEveryValue) {
    switch_on(true, false);
    const auto queue_cli = [&](std::string method, json params) {
        auto [tx, rx] = make_oneshot<BridgeAnswer>();
        const std::atomic<bool> running{false};
        EXPECT_TRUE(app.bridge.queue->try_push(BridgeRequest{std::move(method), std::move(params), std::move(tx),
                                                             clock.now() + 90s, true, "kelvara-cli run -- npm publish",
                                                             "/usr/bin/kelvara-cli"},
                                               running));
        return std::move(rx);
    };
    const json both = {{"fields", {{{"id", "e1"}, {"field", "password"}}, {{"id", "e1"}, {"field", "username"}}}}};
    // What cannot be given is answered at once, without a window.
    auto missing = queue_cli("reveal_fields", {{"fields", {{{"id", "e2"}, {"field", "url"}}}}});
    auto run = queue_cli("reveal_fields", both);
    ui.frame();
    ui.frame();
    EXPECT_EQ(answer_of(missing), fail("Feld nicht vorhanden: „Schlüssel“ hat kein Feld url"));
    EXPECT_TRUE(ui.find("Zugriff über die Kommandozeile", ItemKind::Window));
    EXPECT_TRUE(ui.shows("kelvara-cli run -- npm publish"));
    EXPECT_TRUE(ui.shows("Datei: /usr/bin/kelvara-cli"));
    EXPECT_TRUE(ui.shows("„Mail“ · Passwort"));
    EXPECT_TRUE(ui.shows("„Mail“ · Benutzername"));
    EXPECT_FALSE(answer_of(run));
    ASSERT_TRUE(ui.click("Einmal erlauben"));
    EXPECT_EQ(answer_of(run), json({{"values", {"pw-mail", "anna"}}}));

    auto refused = queue_cli("reveal_fields", both);
    ui.frame();
    ui.frame();
    ASSERT_TRUE(ui.click("Ablehnen"));
    EXPECT_EQ(answer_of(refused), fail("Vom Nutzer abgelehnt"));

    // git: both logins of the origin are offered; the one clicked is given.
    app.vault->data.entries[0].url = "https://mail.example/login";
    auto git = queue_cli("git_credential", {{"protocol", "https"}, {"host", "mail.example"}});
    auto nothing = queue_cli("git_credential", {{"protocol", "https"}, {"host", "other.example"}});
    ui.frame();
    ui.frame();
    EXPECT_EQ(answer_of(nothing), fail("Kein passender Login für other.example"));
    EXPECT_TRUE(ui.find("git credential für mail.example", ItemKind::Window));
    ASSERT_TRUE(ui.click("Einmal erlauben: „Shop“ · ben"));
    EXPECT_EQ(answer_of(git), json({{"values", {"ben", "pw-shop"}}}));
}

TEST_F(BridgeControllerTest, LockingStopsTheBridgeAndTurnsTheSwitchesOff) {
    switch_on(true, true);
    auto shown = queue_request("get_password", {{"id", "e1"}});
    auto queued = queue_request("get_password", {{"id", "e3"}});
    ui.frame();
    ASSERT_TRUE(app.bridge.approval);
    app.lock_session();
    EXPECT_FALSE(app.bridge.running());
    EXPECT_FALSE(app.bridge.mcp_access || app.bridge.browser_autofill);
    EXPECT_FALSE(app.bridge.approval);
    EXPECT_EQ(app.bridge.queue->size(), 0u);
    EXPECT_EQ(answer_of(shown), fail("Tresor gesperrt"));
    EXPECT_TRUE(queued.disconnected());
    EXPECT_FALSE(std::filesystem::exists(app.bridge.session_file));
    EXPECT_TRUE(std::filesystem::exists(dir / "data" / "mcp-session.lock"));
}

}  // namespace
}  // namespace kelvara
