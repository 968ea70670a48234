// The SSH agent from the window: the settings section, and real OpenSSH logins into a test sshd
// that go through "SSH-Anmeldung freigeben".
#include <gtest/gtest.h>
#include <imgui.h>

#include <atomic>
#include <functional>
#include <thread>

#include "agent_client.hpp"
#include "child_process.hpp"
#include "harness.hpp"
#include "sshd_peer.hpp"
#include "test_support.hpp"

namespace kelvara {
namespace {

using namespace std::chrono_literals;

class SshAgentUiTest : public ::testing::Test {
protected:
    test::TempDir dir;
    test::FakeClock clock;
    test::UiHarness ui{clock, dir / "vault.klv", test::kFastKdf};
    std::atomic<std::int64_t> agent_offset_ms{0};  // the agent's clock runs ahead by this much

    void SetUp() override {
        test::create_vault_through_inputs(ui.app);
        ASSERT_TRUE(ui.app.vault);
        ui.app.auto_lock_minutes = 0;
        ui.app.ssh_agent.options.folder = dir.path();
        ui.app.ssh_agent.options.now = [this] {
            return std::chrono::steady_clock::now() + std::chrono::milliseconds(agent_offset_ms.load());
        };
    }

    // Draws frames, as the window would while it is woken, until `done` or the limit.
    bool frames_until(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            ui.frame();
            if (done()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    bool dialog_open() const { return ui.find("SSH-Anmeldung freigeben", ItemKind::Window) != nullptr; }
    // An auto-sized window settles in its second frame; clicks go where it is then.
    bool wait_for_dialog() {
        if (!frames_until([&] { return dialog_open(); })) return false;
        ui.frame();
        return true;
    }
};

TEST_F(SshAgentUiTest, SettingsSectionStartsCopiesAndStops) {
    ui.app.nav.screen = Screen::Settings;
    ui.frame();
    ASSERT_TRUE(ui.shows("SSH-Agent für OpenSSH"));
    ASSERT_TRUE(ui.shows("Unterstützt Ed25519-Schlüssel. Jede Signatur erfordert deine Freigabe."));
    ASSERT_TRUE(ui.click("SSH-Agent für diese Sitzung starten"));
    ASSERT_TRUE(ui.app.ssh_agent.running());
    const std::string path = *ui.app.ssh_agent.socket_path();
    EXPECT_TRUE(ui.shows(path));
    EXPECT_TRUE(std::filesystem::exists(path));

    ASSERT_TRUE(ui.click("Shell-Befehl für OpenSSH kopieren"));
    EXPECT_EQ(std::string(ImGui::GetClipboardText()), "export SSH_AUTH_SOCK='" + path + "'");
    EXPECT_EQ(ui.app.status->text, "Kopiert");

    ASSERT_TRUE(ui.click("SSH-Agent stoppen"));
    EXPECT_FALSE(ui.app.ssh_agent.running());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(ui.has_button("SSH-Agent für diese Sitzung starten"));

    // Locking ends a running agent with the session.
    ASSERT_TRUE(ui.click("SSH-Agent für diese Sitzung starten"));
    const std::string second = *ui.app.ssh_agent.socket_path();
    EXPECT_NE(second, path);  // a fresh name at every start
    ui.app.lock_session();
    EXPECT_FALSE(ui.app.ssh_agent.running());
    EXPECT_FALSE(std::filesystem::exists(second));
}

TEST_F(SshAgentUiTest, StartFailureIsShownAndLeavesTheAgentStopped) {
    ui.app.ssh_agent.options.folder = dir / "kein-ordner";
    ui.app.nav.screen = Screen::Settings;
    ui.frame();
    ASSERT_TRUE(ui.click("SSH-Agent für diese Sitzung starten"));
    EXPECT_FALSE(ui.app.ssh_agent.running());
    EXPECT_TRUE(ui.app.status->text.starts_with("SSH-Agent konnte nicht starten: ")) << ui.app.status->text;
}

TEST_F(SshAgentUiTest, SignRequestForAnUnknownKeyFailsWithoutADialog) {
    ui.app.vault->data.entries.push_back(test::ssh_key_entry("k1", "Erster"));
    start_ssh_agent(ui.app);
    const auto other = test::blob_of_line(test::ssh_key_entry("k2", "Fremd").ssh_public_key);
    test::AgentClient client(*ui.app.ssh_agent.socket_path());
    ASSERT_TRUE(client.send(test::sign_request(other, test::user_auth_data(other))));
    std::optional<test::Bytes> reply;
    std::atomic<bool> answered{false};
    std::thread reader([&] {
        reply = client.receive();
        answered = true;
    });
    frames_until([&] { return answered.load(); });
    reader.join();
    EXPECT_EQ(reply, (test::Bytes{5}));
    EXPECT_FALSE(dialog_open());
}

class SshAgentLoginTest : public SshAgentUiTest {
protected:
    test::TestSshd sshd;

    void SetUp() override {
        if (!sshd.running()) GTEST_SKIP() << sshd.why_not();
        SshAgentUiTest::SetUp();
        test::write_file(dir / "known_hosts",
                         "[127.0.0.1]:" + std::to_string(sshd.port()) + " " + sshd.host_public_key());
    }

    Entry& add_key(const std::string& id, const std::string& title, std::string_view passphrase = "") {
        ui.app.vault->data.entries.push_back(test::ssh_key_entry(id, title, passphrase));
        sshd.authorize(ui.app.vault->data.entries.back().ssh_public_key);
        return ui.app.vault->data.entries.back();
    }

    // OpenSSH pointed at our agent and at nothing else.
    std::optional<test::ChildProcess> start_login() {
        return test::ChildProcess::spawn(
            {"ssh", "-F", "/dev/null", "-o", "IdentityAgent=" + *ui.app.ssh_agent.socket_path(), "-o",
             "IdentitiesOnly=no", "-o", "IdentityFile=" + (dir / "no-such-key").string(), "-o", "BatchMode=yes", "-o",
             "UserKnownHostsFile=" + (dir / "known_hosts").string(), "-o", "GlobalKnownHostsFile=/dev/null", "-o",
             "StrictHostKeyChecking=yes", "-o", "PreferredAuthentications=publickey", "-p",
             std::to_string(sshd.port()), std::string(test::TestSshd::kUser) + "@127.0.0.1", "true"});
    }

    std::optional<int> finish(test::ChildProcess& login) {
        std::optional<int> status;
        frames_until([&] { return (status = login.wait_for(1ms)).has_value(); });
        return status;
    }
};

TEST_F(SshAgentLoginTest, EachLoginNeedsItsOwnClick) {
    add_key("k1", "Server-Schlüssel");
    start_ssh_agent(ui.app);
    for (int login_number = 0; login_number < 2; ++login_number) {
        auto login = start_login();
        ASSERT_TRUE(login);
        ASSERT_TRUE(wait_for_dialog()) << "no approval for login " << login_number;
        EXPECT_TRUE(ui.shows("Schlüssel: Server-Schlüssel"));
        EXPECT_TRUE(ui.shows("SSH-Benutzer: kvtest"));
        // OpenSSH binds the request to the server's host key; its fingerprint is shown.
        const std::string host_line = sshd.host_public_key();
        EXPECT_TRUE(ui.shows(sha256_fingerprint(test::blob_of_line(host_line))));
        EXPECT_TRUE(ui.shows("Der Agent kann den Zielserver nicht bestätigen. Gib nur eine selbst gestartete "
                             "Verbindung frei."));
        ASSERT_TRUE(ui.click("Einmal signieren"));
        EXPECT_EQ(finish(*login), 0) << sshd.log();
        EXPECT_FALSE(dialog_open());
    }
}

TEST_F(SshAgentLoginTest, RefusalAndDeadlineFailTheLogin) {
    add_key("k1", "Server-Schlüssel");
    start_ssh_agent(ui.app);
    auto refused = start_login();
    ASSERT_TRUE(wait_for_dialog());
    ASSERT_TRUE(ui.click("Ablehnen"));
    EXPECT_NE(finish(*refused), 0);
    EXPECT_FALSE(dialog_open());

    auto ignored = start_login();
    ASSERT_TRUE(wait_for_dialog());
    agent_offset_ms += 90'000;
    ui.frame();
    EXPECT_FALSE(dialog_open());
    EXPECT_NE(finish(*ignored), 0);
}

TEST_F(SshAgentLoginTest, ProtectedKeyNeedsItsPassphrase) {
    add_key("k1", "Geschützt", "Passphrase-1");
    start_ssh_agent(ui.app);
    auto without = start_login();
    ASSERT_TRUE(wait_for_dialog());
    ASSERT_TRUE(ui.click("Einmal signieren"));
    EXPECT_EQ(ui.app.status->text, kAgentSignFailedText);
    EXPECT_NE(finish(*without), 0);

    auto with = start_login();
    ASSERT_TRUE(wait_for_dialog());
    ASSERT_TRUE(ui.type_into("ssh-agent-passphrase", "Passphrase-1"));
    ASSERT_TRUE(ui.click("Einmal signieren"));
    EXPECT_EQ(finish(*with), 0) << sshd.log();
}

}  // namespace
}  // namespace kelvara
