// The window of kelvara (its session controller in a real window under Xvfb) used the way a
// user does it, for memory_hygiene_test: unlock with key file and second factor, reveal, copy,
// edit, generate, check, SSH key import and login, an agent signature, the assistant, the
// bridge; then lock and
// keep running so the test can read this process's memory from outside.
//
// Usage: memory_hygiene_driver VAULT KEY_FILE SSH_KEY_FILE SSHD_PORT|0 MESSAGES_CA|-
// Standard input: "name HEX" lines with what the user types, each byte XOR 0xA5 (so no plain
// copy ever sits in a line buffer), then "bridge-done" once the test's bridge requests are
// answered ("agent-done" before it once OpenSSH logged in through the agent), then end of
// input when the scan is over. Standard output: progress lines.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include "ai/ai.hpp"
#include "app/session/session_controller.hpp"
#include "app/approvals/bridge_control.hpp"
#include "app/shell/desktop_window.hpp"
#include "app/vault_screen/entries_control.hpp"
#include "app/settings/mfa_control.hpp"
#include "app/approvals/ssh_agent_control.hpp"
#include "platform/memory.hpp"
#include "util/text.hpp"

namespace {

using namespace kelvara;
using namespace std::chrono_literals;

constexpr std::uint8_t kMask = 0xA5;

[[noreturn]] void die(const std::string& why) {
    std::printf("error %s\n", why.c_str());
    std::fflush(stdout);
    std::_Exit(1);
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The typed texts, unmasked only into a wiped buffer when they are typed.
std::map<std::string, std::string> read_inputs() {
    std::map<std::string, std::string> masked;
    std::string line;
    while (std::getline(std::cin, line) && line != "end") {
        const auto space = line.find(' ');
        if (space == std::string::npos) die("bad input line");
        masked[line.substr(0, space)] = line.substr(space + 1);
    }
    return masked;
}

WipedBuffer unmask(const std::map<std::string, std::string>& inputs, const std::string& name) {
    const auto it = inputs.find(name);
    if (it == inputs.end()) die("missing input " + name);
    auto bytes = hex_decode(it->second);
    if (!bytes) die("bad hex for " + name);
    WipedBuffer plain(bytes->size());
    for (const auto b : *bytes) plain.push_back(static_cast<char>(b ^ kMask));
    return plain;
}

class Driver {
public:
    Driver(DesktopWindow& window, SessionController& app) : window_(window), app_(app) {}

    // Frames as the window runs them, answering approvals as the user would.
    void frames(int count, std::chrono::milliseconds pause = 20ms) {
        for (int i = 0; i < count; ++i) frame(pause);
    }
    template <class Done>
    void frames_until(Done done, const char* what, int limit = 1500) {
        for (int i = 0; i < limit && !done(); ++i) frame(20ms);
        if (!done())
            die(std::string("timed out: ") + what + " (" + app_.remote.status + " " + app_.remote.error.value_or("") + ")");
    }

private:
    void frame(std::chrono::milliseconds pause) {
        window_.render_frame(app_);
        if (app_.bridge.approval) {
            if (app_.bridge.approval->method == "browser_fill") {
                const auto candidates = browser_approval_candidates(app_);
                answer_browser_approval(app_, candidates.empty() ? std::nullopt : std::optional(candidates[0]));
            } else {
                answer_password_approval(app_, true);
            }
        }
        std::this_thread::sleep_for(pause);
    }

    DesktopWindow& window_;
    SessionController& app_;
};

const Entry& entry_titled(const SessionController& app, std::string_view title) {
    for (const Entry& entry : app.vault->data.entries)
        if (entry.title == title) return entry;
    die("no entry " + std::string(title));
}

bool stdin_has(const std::string& wanted, std::chrono::milliseconds wait) {
    pollfd ready{0, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return false;
    std::string line;
    return std::getline(std::cin, line) && line == wanted;
}

}  // namespace

int main(int argc, char** argv) {
    platform::bind_libraries_now(argv);
    if (argc != 6) die("usage: memory_hygiene_driver VAULT KEY_FILE SSH_KEY_FILE SSHD_PORT MESSAGES_CA");
    const std::filesystem::path vault_path = argv[1], key_file = argv[2], ssh_key_file = argv[3];
    const std::string sshd_port = argv[4], messages = argv[5];
    const auto inputs = read_inputs();

    auto window = DesktopWindow::open(true);
    if (!window) die(window.error());
    SystemClock clock;
    {
        SessionController app(clock, vault_path, KdfParams{8, 1, 1});
        app.auto_lock_minutes = 0;
        app.clipboard_clear_seconds = kMinClearSeconds;
        Driver run(**window, app);
        run.frames(3);

        // Unlock: master password and key file, then the code from the phone.
        app.unlock.master_password.assign(unmask(inputs, "master").view());
        app.unlock.key_file = key_file;
        app.unlock_from_inputs();
        run.frames_until([&] { return app.pending.has_value() || app.vault.has_value(); }, "first unlock step");
        app.unlock.mfa_code.assign(unmask(inputs, "mfa").view());
        confirm_second_factor(app);
        run.frames_until([&] { return app.vault.has_value(); }, "second factor");
        say("unlocked");

        // Reveal the login's password and notes, copy it and let the clipboard clear.
        select_entry(app, entry_titled(app, "Shop").id);
        app.entry_view.reveal = true;
        run.frames(10);
        copy_entry_secret(app, entry_titled(app, "Shop").password);
        run.frames(5);
        say("copied");
        run.frames(kMinClearSeconds * 10 + 30, 100ms);
        app.entry_view.reveal = false;

        // Edit: a generated password first, then the user's own, saved.
        open_entry_editor(app, entry_titled(app, "Shop"));
        app.entry_view.editor->show_password = true;
        run.frames(5);
        generate_editor_password(app);
        run.frames(5);
        {
            WipedBuffer masked(app.entry_view.editor->password.view().size());
            for (const char c : app.entry_view.editor->password.view()) masked.push_back(static_cast<char>(c ^ kMask));
            say("generated " + hex_encode(masked.bytes()));
        }
        app.entry_view.editor->password.assign(unmask(inputs, "edited").view());
        run.frames(5);
        save_entry_editor(app);
        if (app.entry_view.editor) die("editor did not save");

        // The SSH key imported from its file with the passphrase.
        open_new_entry_editor(app, EntryKind::SshKey);
        {
            EntryEditor& editor = *app.entry_view.editor;
            editor.title = "Deploy";
            editor.ssh_key_file = ssh_key_file;
            auto started = start_key_import(ssh_key_file, unmask(inputs, "passphrase"));
            if (!started) die(started.error());
            auto imported = started->receive_for(60s);
            if (!imported || !*imported) die("key import failed");
            editor.ssh_private_key.assign((*imported)->private_key.view());
            editor.ssh_public_key = (*imported)->public_key;
            editor.ssh_fingerprint = (*imported)->fingerprint;
            editor.ssh_key_type = (*imported)->key_type;
        }
        run.frames(5);
        save_entry_editor(app);
        if (app.entry_view.editor) die("key entry did not save");

        app.nav.screen = Screen::SecurityCheck;
        app.start_security_check();
        run.frames_until([&] { return !app.security_check.running(); }, "security check");
        run.frames(5);

        // The assistant: key stored in the settings, one chat request to the local service.
        app.nav.screen = Screen::Settings;
        app.assistant.key_input.assign(unmask(inputs, "assistant").view());
        run.frames(5);
        app.set_status(save_assistant_settings(*app.vault, app.assistant.key_input, app.assistant.model_input));
        if (messages != "-") {
            const auto colon = messages.find(',');
            app.assistant.endpoint = {messages.substr(0, colon), messages.substr(colon + 1), 10s};
            app.nav.screen = Screen::Assistant;
            if (auto refused = send_chat_message(app.assistant, &app.vault->data, "Welche Passwörter sind schwach?"))
                die(*refused);
            run.frames_until([&] { return !app.assistant.running(); }, "assistant answer");
            if (app.assistant.history.size() != 2 || app.assistant.history[1].content.starts_with(kAssistantErrorPrefix))
                die("assistant request failed");
            say("assistant answered");
        }

        // SSH login with the imported key against the test's sshd, one command in the terminal.
        if (sshd_port != "0") {
            app.nav.screen = Screen::Remote;
            app.remote.form.host = "127.0.0.1";
            app.remote.form.user = "kvtest";
            app.remote.form.port = sshd_port;
            app.remote.form.login = RemoteLogin::Key;
            app.remote.form.key_entry = entry_titled(app, "Deploy").id;
            app.remote.form.passphrase.assign(unmask(inputs, "passphrase").view());
            connect_remote(app);
            run.frames_until([&] { return app.remote.prompt.has_value() || app.remote.connected; }, "host key");
            if (app.remote.prompt) trust_remote_identity(app);
            run.frames_until([&] { return app.remote.connected && app.remote.capabilities.terminal; }, "ssh login");
            WipedBuffer command(64);
            command.append("echo ");
            command.append(unmask(inputs, "terminal").view());
            command.append("\n");
            (void)app.remote.session->send(TerminalInput{std::move(command)});
            run.frames(100);
            say("ssh done");

            // OpenSSH logs in through the agent: one signature, approved with the passphrase.
            start_ssh_agent(app);
            if (!app.ssh_agent.running()) die("agent did not start");
            say("agent-ready " + *app.ssh_agent.socket_path());
            run.frames_until([&] { return app.ssh_agent.approval.has_value(); }, "agent request");
            app.ssh_agent.approval->passphrase.assign(unmask(inputs, "passphrase").view());
            approve_agent_signature(app);
            for (int i = 0; i < 3000 && !stdin_has("agent-done", 0ms); ++i) run.frames(1);
        }

        // The bridge: the test sends an MCP and a browser request; approvals are clicked above.
        app.nav.screen = Screen::Vault;
        app.bridge.mcp_access = true;
        app.bridge.browser_autofill = true;
        apply_bridge_switches(app);
        if (!app.bridge.running()) die("bridge did not start");
        say("bridge-ready");
        for (int i = 0; i < 3000; ++i) {
            run.frames(1);
            if (stdin_has("bridge-done", 0ms)) break;
        }

        app.lock_session();
        run.frames(10);
        // The clipboard deadline of the last copy has passed long ago; one more to be sure.
        run.frames(kMinClearSeconds * 10, 100ms);
        say("locked");
        // Idle like a locked window until the scan is over.
        while (!stdin_has("", 200ms) && std::cin) run.frames(1);
    }
    return 0;
}
