// Browser autofill end to end: Debian's chromium with the companion extension loaded unpacked
// and Debian's firefox-esr with it as a temporary add-on, the real kelvara-mcp as their
// native-messaging host, and the window's session controller with its bridge on screen under
// Xvfb. The test acts as the user in the approval window, the way the bridge tests do; the
// driver script clicks the extension's toolbar action. Both browsers go through one table.
// Pictures of the pages and the approval window go to $KELVARA_SCREENSHOT_DIR when it is set.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/session/session_controller.hpp"
#include "app/approvals/bridge_control.hpp"
#include "app/shell/desktop_window.hpp"
#include "child_process.hpp"
#include "mcp/native_messaging.hpp"
#include "node_package.hpp"
#include "peers.hpp"
#include "session_rig.hpp"
#include "test_support.hpp"

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPassword = "Tulpe-Regen-Kompass-58";
constexpr const char* kNoteFilled = "Anmeldung aus Kelvara eingetragen.";
constexpr const char* kNoteDenied = "Die Anmeldung wurde im Kelvara-Fenster abgelehnt.";
constexpr const char* kNoteNoLogin = "Kein Login für diese Seite im Tresor – oder Browser-Autofill ist in Kelvara ausgeschaltet.";
constexpr const char* kNoteHttpsOnly = "Kelvara füllt Anmeldungen nur auf HTTPS-Seiten aus.";
constexpr const char* kNoteNotRunning =
    "Kelvara läuft nicht, der Tresor ist gesperrt oder Browser-Autofill ist aus. Kelvara öffnen, entsperren und unter "
    "Einstellungen „Browser-Autofill für diese Sitzung aktivieren“ einschalten.";

std::string screenshot_dir() {
    const char* dir = std::getenv("KELVARA_SCREENSHOT_DIR");
    return dir ? dir : "";
}

// A test CA and a certificate of it for both test host names.
bool make_certificate(const fs::path& dir) {
    const auto run = [](const std::vector<std::string>& argv) { return test::run_program(argv, {}, 60s).status == 0; };
    const std::string ca_key = (dir / "ca.key").string(), ca = (dir / "ca.pem").string();
    const std::string key = (dir / "server.key").string(), request = (dir / "server.csr").string();
    test::write_file(dir / "san.ext", "subjectAltName=DNS:login.kelvara.test,DNS:other.kelvara.test\n");
    return run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
                "-subj", "/CN=Kelvara Test CA", "-keyout", ca_key, "-out", ca}) &&
           run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
                "/CN=login.kelvara.test", "-keyout", key, "-out", request}) &&
           run({"openssl", "x509", "-req", "-in", request, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-days", "2",
                "-extfile", (dir / "san.ext").string(), "-out", (dir / "server.pem").string()});
}

struct Browser {
    std::string name;
    std::string executable;
    std::string extension;     // what the driver loads
    std::string extension_id;  // as kelvara-mcp receives it
};

std::ostream& operator<<(std::ostream& out, const Browser& browser) { return out << browser.name; }

// The Kelvara window and the driver script side by side: the window draws its frames while the
// test waits for the driver's next report, and answers every approval on screen.
class BrowserAutofill : public ::testing::TestWithParam<Browser> {
protected:
    void SetUp() override {
        const Browser& browser = GetParam();
        ASSERT_EQ(::access(browser.executable.c_str(), X_OK), 0)
            << browser.name << " is missing; scripts/setup-deps installs it";
        if (!display.running()) GTEST_SKIP() << "No display server: Xvfb could not be started.";
        ::setenv("DISPLAY", display.display().c_str(), 1);
        // kelvara-mcp, started by chromium, inherits this and finds the bridge's session file.
        ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);

        const fs::path driver_dir = fs::read_symlink("/proc/self/exe").parent_path() / "browser-driver";
        const auto installed = test::install_node_package(fs::path(KELVARA_TEST_DATA) / "browser_driver", driver_dir,
                                                          {"package.json", "package-lock.json", "driver.mjs"});
        if (!installed.error.empty() && installed.unreachable)
            GTEST_SKIP() << "The npm registry cannot be reached, so the browser driver cannot be installed.\n"
                         << installed.error;
        ASSERT_TRUE(installed.error.empty()) << installed.error;
        ASSERT_TRUE(make_certificate(home.path()));

        auto opened = DesktopWindow::open(true);
        ASSERT_TRUE(opened) << opened.error();
        window = std::move(*opened);
        app.emplace(clock, home / "vault.klv", test::kFastKdf);
        app->auto_lock_minutes = 0;
        ASSERT_TRUE(test::create_vault_as_user(*app, "richtig-lang"));

        const std::string shots = screenshot_dir();
        driver = test::ChildProcess::spawn({"node", (driver_dir / "driver.mjs").string(), browser.name, browser.extension,
                                            KELVARA_MCP_BINARY, (home / "ca.pem").string(), (home / "server.pem").string(),
                                            (home / "server.key").string(), (home / "profile").string(), shots},
                                           {.in = true, .out = true});
        ASSERT_TRUE(driver) << "node could not be started; scripts/setup-deps installs it";
        const json ready = next_report("ready");
        ASSERT_EQ(ready["extension"], browser.extension_id) << "the extension's manifest gives another id";
        https_port = ready["https"].get<int>();
        http_port = ready["http"].get<int>();
    }

    void TearDown() override {
        if (driver) {
            test::write_all(driver->in_fd(), "{}\n");
            driver->wait_for(20s);
        }
        app.reset();
        window.reset();
        for (const char* name : {"DISPLAY", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) ::unsetenv(name);
    }

    std::string login_origin() const { return "https://login.kelvara.test:" + std::to_string(https_port); }

    // Draws frames until the driver reports `step`; each approval on screen is answered.
    json next_report(const std::string& step) {
        const auto until = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < until) {
            if (const auto feed = pending.find('\n'); feed != std::string::npos) {
                const json report = json::parse(pending.substr(0, feed), nullptr, false);
                pending.erase(0, feed + 1);
                EXPECT_EQ(report.value("step", ""), step) << report.dump();
                return report.value("value", json());
            }
            if (window && app) {
                window->render_frame(*app);
                if (app->bridge.approval) answer_approval();
            }
            pollfd ready{driver->out_fd(), POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0) continue;
            char buffer[4096];
            const ssize_t got = ::read(driver->out_fd(), buffer, sizeof buffer);
            if (got <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(got));
        }
        ADD_FAILURE() << "no report \"" << step << "\" from the browser driver";
        return json();
    }

    void answer_approval() {
        ++approvals;
        EXPECT_EQ(app->bridge.approval->params.value("origin", ""), login_origin());
        const auto candidates = browser_approval_candidates(*app);
        EXPECT_EQ(candidates, std::vector<std::size_t>{0});
        // A few frames so the window shows settled before it is photographed.
        for (int i = 0; i < 4; ++i) window->render_frame(*app);
        if (const std::string shots = screenshot_dir(); !shots.empty())
            test::run_program({"import", "-display", display.display(), "-window", "root",
                               shots + "/" + GetParam().name + "-approval-" + std::to_string(approvals) + ".png"});
        answer_browser_approval(*app, pick_login && !candidates.empty() ? std::optional(candidates[0]) : std::nullopt);
    }

    // Opens `url` in the browser, clicks the extension and returns the page's fields and note.
    json visit(const std::string& url, const std::string& shot) {
        test::write_all(driver->in_fd(), json({{"go", url}, {"shot", shot}}).dump() + "\n");
        json visited = next_report("visited");
        for (const auto& note : visited.value("retried", json::array()))
            std::cout << url << ": clicked again after \"" << note.get<std::string>() << "\"\n";
        return visited;
    }

    test::XServer display{"1280x800x24"};
    test::TempDir home;
    SystemClock clock;
    std::unique_ptr<DesktopWindow> window;
    std::optional<SessionController> app;
    std::optional<test::ChildProcess> driver;
    std::string pending;
    int https_port = 0, http_port = 0;
    int approvals = 0;
    bool pick_login = true;
};

// The pages the browser visits, in order, and what each must show. Only the login's own HTTPS
// origin reaches the approval window; its answer decides what is filled.
enum class Page { Login, OtherOrigin, PlainHttp };
struct Visit {
    const char* shot;
    Page page;
    bool autofill;    // "Browser-Autofill für diese Sitzung aktivieren"
    bool pick_login;  // what the user answers in the approval window
    bool filled;
    const char* note;
    int approvals;  // approvals asked so far
};
constexpr Visit kVisits[] = {
    {"filled", Page::Login, true, true, true, kNoteFilled, 1},
    {"denied", Page::Login, true, false, false, kNoteDenied, 2},
    {"other-origin", Page::OtherOrigin, true, true, false, kNoteNoLogin, 2},
    {"http", Page::PlainHttp, true, true, false, kNoteHttpsOnly, 2},
    {"off", Page::Login, false, true, false, kNoteNotRunning, 2},
};

TEST_P(BrowserAutofill, FillsThePickedLoginOnlyOnItsOwnHttpsOrigin) {
    Entry login = test::make_entry("e1", "Testanmeldung", kPassword);
    login.username = "anna@example.org";
    login.url = login_origin() + "/anmelden";
    Entry other = test::make_entry("e2", "Anderer Dienst", "anders-geheim");
    other.username = "bert";
    other.url = "https://mail.example";
    app->vault->data.entries = {std::move(login), std::move(other)};

    for (const Visit& step : kVisits) {
        SCOPED_TRACE(step.shot);
        if (app->bridge.browser_autofill != step.autofill) {
            app->bridge.browser_autofill = step.autofill;
            apply_bridge_switches(*app);
            ASSERT_EQ(app->bridge.running(), step.autofill);
        }
        pick_login = step.pick_login;
        const std::string port = std::to_string(step.page == Page::PlainHttp ? http_port : https_port);
        const std::string url = std::string(step.page == Page::PlainHttp ? "http" : "https") + "://" +
                                (step.page == Page::OtherOrigin ? "other" : "login") + ".kelvara.test:" + port +
                                "/anmelden";
        const json seen = visit(url, GetParam().name + "-" + step.shot + ".png");
        EXPECT_EQ(seen["user"], step.filled ? "anna@example.org" : "");
        EXPECT_EQ(seen["pass"], step.filled ? kPassword : "");
        EXPECT_EQ(seen["hidden"], "");
        EXPECT_EQ(seen["events"], step.filled ? json({"user:input", "user:change", "pass:input", "pass:change"})
                                               : json::array());
        EXPECT_EQ(seen["note"], step.note);
        EXPECT_EQ(approvals, step.approvals);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Browsers, BrowserAutofill,
    ::testing::Values(Browser{"chromium", "/usr/bin/chromium", KELVARA_EXTENSION_DIR, std::string(mcp::kExtensionOrigin)},
                      Browser{"firefox", "/usr/bin/firefox-esr", KELVARA_FIREFOX_XPI,
                              std::string(mcp::kFirefoxExtensionId)}),
    [](const ::testing::TestParamInfo<Browser>& browser) { return browser.param.name; });

}  // namespace
}  // namespace kelvara
