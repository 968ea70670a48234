// The system OpenSSH client in a terminal window: target and argument rules, the deployment
// command, and both detail-view actions with a recording stand-in for the terminal program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "app/ssh_screen/system_ssh_control.hpp"
#include "harness.hpp"
#include "remote/ssh.hpp"
#include "test_support.hpp"
#include "util/base64.hpp"

namespace kelvara {
namespace {

using Arguments = std::vector<std::string>;

// Checks how an SSH target, port, agent and command become the argument list of the system client,
// first on the plain functions and then through the detail view. The two UI tests put a recording
// script in the place of the terminal program, click the action and compare the arguments the
// script wrote to a file. The launch does not wait for that script, so recorded_arguments() polls
// for its file and removes it again before the next launch.
TEST(SystemSsh, TargetsAndArguments) {
    EXPECT_EQ(ssh_target(" anna ", "host.example").value(), "anna@host.example");
    EXPECT_EQ(ssh_target("", "10.0.0.1").value(), "10.0.0.1");
    // User and host are checked separately. A leading "-" could be read as an option by ssh, and
    // blanks are trimmed at the ends but refused inside a name. An empty host, shell characters
    // and non-ASCII letters are refused as well.
    for (const auto& [user, host] : std::vector<std::pair<std::string, std::string>>{
             {"-oProxyCommand=touch", "h"}, {"anna", "-h"}, {"an na", "h"}, {"anna", ""}, {"anna", "h;rm"}, {"ä", "h"}})
        EXPECT_EQ(ssh_target(user, host).error(), "Ungültiges SSH-Ziel") << user << "@" << host;

    // "--" ends the options, so the target after it cannot be taken for one. Without an agent path
    // there is no IdentityAgent option at all.
    EXPECT_EQ(system_ssh_arguments("anna@h", 22, std::nullopt, std::nullopt),
              (Arguments{"-o", "ForwardAgent=no", "-p", "22", "--", "anna@h"}));
    // A remote command follows the target as the last argument.
    EXPECT_EQ(system_ssh_arguments("h", 2222, "uptime", "/run/user/0/agent"),
              (Arguments{"-o", "IdentityAgent=/run/user/0/agent", "-o", "ForwardAgent=no", "-p", "2222", "--", "h",
                         "uptime"}));
    // Port 0 is an error at this level. The detail view is more lenient: a server entry with port
    // 0 is opened on port 22, as the UI test below expects.
    EXPECT_EQ(launch_system_ssh("h", 0, std::nullopt, std::nullopt).error(), "Ungültiger SSH-Port");
}

TEST(SystemSsh, DeploymentSendsOnlyBase64) {
    const auto key = generate_key("anna@laptop", "");
    ASSERT_TRUE(key);
    const std::string line = key->public_key;
    const std::string encoded = base64_encode({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()});
    // The surrounding blanks and the line break are trimmed before encoding, so the result equals
    // that of the bare line. The key's comment reaches the remote shell just as base64 and cannot
    // act as shell syntax. The first echo ends a last line that may lack its line break, so the
    // new key does not get glued to an existing one.
    EXPECT_EQ(key_deployment_command("  " + line + "\n").value(),
              "umask 077 && mkdir -p ~/.ssh && chmod 700 ~/.ssh && { echo; echo " + encoded +
                  " | base64 -d; echo; } >> ~/.ssh/authorized_keys && chmod 600 ~/.ssh/authorized_keys");
    // In order: a line break inside the key, key data that is too short, another type in front of
    // the same data ("ssh-ed25519 " is 12 characters long), and text without any key.
    for (const std::string& bad : std::vector<std::string>{line.substr(0, 30) + "\n" + line.substr(30), std::string("ssh-ed25519 AAAA"),
                                  "ssh-rsa " + line.substr(12), std::string("x")})
        EXPECT_EQ(key_deployment_command(bad).error(), "Ungültiger öffentlicher SSH-Schlüssel") << bad;
}

class SystemSshUiTest : public ::testing::Test {
protected:
    test::TempDir dir;
    test::FakeClock clock;
    test::UiHarness ui{clock, dir / "vault.klv", test::kFastKdf};
    // Initialized from dir, so it has to stay below it.
    std::filesystem::path recorded = dir / "args";

    // The environment is set before anything is launched, since a child process takes over the
    // variables as they are at its start.
    void SetUp() override {
        ::setenv("TERMINAL", KELVARA_TEST_PEERS "/record_args.sh", 1);
        ::setenv("KELVARA_RECORDED_ARGS", recorded.c_str(), 1);
        test::create_vault_through_inputs(ui.app);
        ASSERT_TRUE(ui.app.vault);
    }
    // The environment belongs to the whole test process; without this, later tests would still
    // find the recording script as their terminal.
    void TearDown() override { ::unsetenv("TERMINAL"); }

    // The script runs as a process of its own, so its file appears some time after the click; 500
    // rounds of 10 ms give it about 5 seconds. The arguments are read back one per line.
    Arguments recorded_arguments() {
        for (int i = 0; i < 500 && !std::filesystem::exists(recorded); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        Arguments lines;
        std::istringstream in(test::read_file(recorded));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        // Removing the file makes the next call wait for a new recording instead of reading this
        // one again.
        std::filesystem::remove(recorded);
        return lines;
    }
};

TEST_F(SystemSshUiTest, ServerOpensSshInATerminal) {
    Entry server = test::make_entry("s1", "Router", "");
    server.kind = EntryKind::Server;
    server.username = "admin";
    server.host = "192.168.1.1";
    // 0 stands for a port that was not set; the recorded arguments show 22.
    server.port = 0;
    ui.app.vault->data.entries.push_back(std::move(server));
    ui.frame();
    ui.click("Router");
    ui.click("System-SSH");
    EXPECT_EQ(ui.app.status->text, "SSH-Sitzung gestartet");
    EXPECT_EQ(recorded_arguments(),
              (Arguments{"-e", "/usr/bin/ssh", "-o", "ForwardAgent=no", "-p", "22", "--", "admin@192.168.1.1"}));

    // While the agent runs, OpenSSH is pointed at it.
    ui.app.ssh_agent.options.folder = dir.path();
    start_ssh_agent(ui.app);
    // The socket path is asked for after the start, and the next launch has to name exactly this
    // socket.
    const std::string socket = ui.app.ssh_agent.socket_path().value();
    ui.click("System-SSH");
    EXPECT_EQ(recorded_arguments(), (Arguments{"-e", "/usr/bin/ssh", "-o", "IdentityAgent=" + socket, "-o",
                                               "ForwardAgent=no", "-p", "22", "--", "admin@192.168.1.1"}));

    // Written straight into the vault data, past the editor, to show that the target is checked
    // again at launch.
    ui.app.vault->data.entries[0].username = "-oProxyCommand=x";
    ui.frame();
    ui.click("System-SSH");
    EXPECT_EQ(ui.app.status->text, "Start fehlgeschlagen: Ungültiges SSH-Ziel");
}

TEST_F(SystemSshUiTest, KeyDeploymentDialog) {
    auto key = generate_key("deploy", "");
    Entry entry = test::make_entry("k1", "Deploy", "");
    entry.kind = EntryKind::SshKey;
    entry.ssh_public_key = key->public_key;
    // The entry holds its private key in protected form, so the generated plain text is wrapped
    // first.
    entry.ssh_private_key = *ProtectedSecret::protect(key->private_key.view());
    ui.app.vault->data.entries.push_back(std::move(entry));
    ui.frame();
    ui.click("Deploy");
    ui.click("Auf Server ausrollen …");
    ui.frame();  // a new window takes its place in its second frame
    ASSERT_TRUE(ui.find("SSH-Schlüssel ausrollen", ItemKind::Window));
    EXPECT_FALSE(ui.find("Ausrollen", ItemKind::Button)->enabled);  // no "@" yet
    ui.type_into("deploy-target", "anna@server.example");
    // Stops the test here if the typed text did not reach the dialog, since the enabled button
    // below depends on it.
    ASSERT_EQ(ui.app.entry_view.deployment->target, "anna@server.example");
    ASSERT_TRUE(ui.find("Ausrollen", ItemKind::Button)->enabled);
    ui.click("Ausrollen");
    EXPECT_EQ(ui.app.status->text, "Ausrollen gestartet (siehe Terminal)");
    const Arguments arguments = recorded_arguments();
    // No agent runs here, so the nine are: -e, /usr/bin/ssh, -o, ForwardAgent=no, -p, 22, --,
    // target and command. That puts the target at index 7 and the command at 8.
    ASSERT_EQ(arguments.size(), 9u);
    EXPECT_EQ(arguments[7], "anna@server.example");
    // The deployment command contains blanks but must arrive as one single argument; it has no
    // line break, so it also fills one line of the recording.
    EXPECT_EQ(arguments[8], *key_deployment_command(key->public_key));
    EXPECT_FALSE(ui.find("SSH-Schlüssel ausrollen", ItemKind::Window));
}

}  // namespace
}  // namespace kelvara
