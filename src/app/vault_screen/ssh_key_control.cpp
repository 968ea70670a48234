/*
 * Connects the SSH key parts of the Vault screen with the code that reads, creates and uses keys.
 * An import starts in start_ssh_key_import and is collected by poll_ssh_key_import, while
 * generate_ssh_key finishes within its call; both hand over through take_key. The editor's current
 * key stays until one of them succeeds. One file dialog serves import and export, and
 * finish_ssh_picker decides which it was.
 */
#include "app/vault_screen/ssh_key_control.hpp"

#include <chrono>
#include <utility>

#include "app/session/session_controller.hpp"
#include "app/ssh_screen/system_ssh_control.hpp"
#include "app/vault_screen/entries_control.hpp"
#include "platform/paths.hpp"

namespace kelvara {
namespace {

// Replaces the key's four parts together, so the public key, type and fingerprint shown match the
// private key.
void take_key(EntryEditor& editor, ImportedSshKey key) {
    editor.ssh_private_key.assign(key.private_key.view());
    editor.ssh_public_key = std::move(key.public_key);
    editor.ssh_fingerprint = std::move(key.fingerprint);
    editor.ssh_key_type = std::move(key.key_type);
    editor.ssh_error.reset();
}

}  // namespace

void start_ssh_key_import(EntryEditor& editor) {
    // Only one import runs at a time; a second start would replace the receiver that the first one
    // reports to.
    if (!editor.ssh_key_file || editor.ssh_import) return;
    // The import gets its own copy, so the field can be emptied at once. If the start fails, the
    // passphrase has to be typed again.
    auto passphrase = WipedBuffer::copy_of(editor.ssh_passphrase.view());
    editor.ssh_passphrase.clear();
    editor.ssh_error.reset();
    auto receiver = start_key_import(*editor.ssh_key_file, std::move(passphrase));
    if (!receiver) {
        editor.ssh_error = receiver.error();
        return;
    }
    editor.ssh_import = std::move(*receiver);
}

void generate_ssh_key(EntryEditor& editor) {
    const std::string& comment = editor.username.empty() ? editor.title : editor.username;
    auto generated = generate_key(comment, editor.ssh_passphrase.view());
    if (!generated) {
        editor.ssh_error = generated.error();
        return;
    }
    take_key(editor, std::move(*generated));
    // Cleared only after success; a failed generation keeps the passphrase for another attempt.
    editor.ssh_passphrase.clear();
}

void open_ssh_key_file_dialog(FilePicker& picker) {
    // A folder the picker already has is kept; the .ssh folder is just the starting point when
    // there is none.
    if (picker.folder.empty()) {
        const auto home = platform::home_folder();
        std::error_code ec;
        // With the error_code argument an unreadable path gives false instead of throwing.
        if (home && std::filesystem::is_directory(*home / ".ssh", ec)) picker.folder = *home / ".ssh";
    }
    picker.open("Privaten OpenSSH-Schlüssel wählen (z. B. id_ed25519)", {});
}

void poll_ssh_key_import(SessionController& app) {
    // The caller must have an entry editor open, as the optional is not checked here.
    EntryEditor& editor = *app.entry_view.editor;
    if (!editor.ssh_import) return;
    // Asked before disconnected(), so that a result delivered just before the sender ended is
    // still taken.
    if (auto result = editor.ssh_import->try_receive()) {
        editor.ssh_import.reset();
        if (*result)
            take_key(editor, std::move(**result));
        else
            editor.ssh_error = result->error();
        return;
    }
    if (editor.ssh_import->disconnected()) {
        editor.ssh_import.reset();
        editor.ssh_error = "Schlüsselimport wurde beendet. Bitte erneut versuchen.";
        return;
    }
    // While the import runs, the window asks for another frame every 100 milliseconds to look
    // again.
    app.request_repaint_after(std::chrono::milliseconds(100));
}

void finish_ssh_picker(SessionController& app) {
    EntryViewState& view = app.entry_view;
    auto chosen = view.ssh_picker.take_result();
    if (!chosen) return;
    // exchange also clears the export line, so the next file chosen counts as an import again.
    if (auto line = std::exchange(view.public_key_export, std::nullopt)) {
        auto written = write_public_key_file(*chosen, *line);
        app.set_status(written ? std::string("Public Key exportiert") : "Export fehlgeschlagen: " + written.error());
        return;
    }
    // The editor may have been closed or replaced while the dialog was open; the chosen file is
    // then dropped.
    if (view.editor && view.editor->kind == EntryKind::SshKey) {
        view.editor->ssh_key_file = std::move(*chosen);
        view.editor->ssh_error.reset();
    }
}

void deploy_key(SessionController& app, const Entry& key) {
    EntryViewState& view = app.entry_view;
    if (!view.deployment) return;
    auto started = deploy_public_key(view.deployment->target, view.deployment->port, key.ssh_public_key);
    // Closed whether or not the start worked, and only after target and port were used.
    view.deployment.reset();
    app.set_status(started ? std::string("Ausrollen gestartet (siehe Terminal)") : "Fehlgeschlagen: " + started.error());
}

void start_system_ssh(SessionController& app, const Entry& server) {
    auto target = ssh_target(server.username, server.host);
    // An unusable target becomes a failed Status, so the line below reports both kinds of error.
    // Port 0 stands for not set: 0 gives 22, while 2222 is passed as it is.
    auto started = target ? launch_system_ssh(*target, server.port == 0 ? 22 : server.port, std::nullopt,
                                                app.ssh_agent.socket_path())
                          : Status(std::unexpected(target.error()));
    app.set_status(started ? std::string("SSH-Sitzung gestartet") : "Start fehlgeschlagen: " + started.error());
}

}  // namespace kelvara
