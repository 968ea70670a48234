/*
 * Carries one SSH session from the connect form to its end, with everything held in app.remote.
 * Connecting turns the form into a request and starts a worker; each frame then drains the
 * worker's events into that state, and file events go on to apply_file_event. A host key prompt
 * pauses the login until the user trusts or cancels it. The form keeps naming the running
 * session's host, because storing and resetting an identity read host and port from it. Endings go
 * through disconnect_remote, which leaves the error line alone so that its cause stays readable.
 */
#include "app/ssh_screen/remote_control.hpp"

#include <algorithm>

#include "app/session/session_controller.hpp"
#include "app/session/input_wipe.hpp"
#include "util/text.hpp"

namespace kelvara {
namespace {

// Rejects text that is more than a bare host name, such as "root@server" or "server/path". Besides
// the ASCII blanks it refuses the no-break space, the line separator and the ideographic space,
// which look like nothing in the field.
bool valid_host(std::string_view host) {
    if (host.empty() || utf8_length(host) > 253 || has_control_character(host)) return false;
    bool ok = true;
    for_each_code_point(host, [&](char32_t c) {
        if (c == ' ' || c == '\t' || c == '/' || c == '@' || c == '\\' || c == 0xA0 || c == 0x2028 || c == 0x3000)
            ok = false;
    });
    return ok;
}

// Fails with a message for the error line, at the first check that does not hold. Nothing has been
// started by then, so the user can correct the form and connect again.
Result<SessionRequest> build_request(RemoteForm& form, const VaultData& vault) {
    const auto port = parse_port_number(form.port);
    // "0" can parse as a number but is no port to connect to, so it is refused separately from
    // text that does not parse.
    if (!port || *port == 0) return fail("Port muss zwischen 1 und 65535 liegen");
    const std::string host(trim(form.host)), user(trim(form.user));
    if (host.empty() || user.empty()) return fail("Host und Benutzer fehlen");
    auto pinned = lookup_trusted_key(vault, host, *port);
    if (!pinned) return std::unexpected(pinned.error());

    SessionRequest request;
    if (form.login == RemoteLogin::Key) {
        const Entry* key = entry_with_id(vault, form.key_entry);
        if (!key || key->kind != EntryKind::SshKey) return fail("Bitte einen SSH-Schlüssel auswählen");
        auto passphrase = ProtectedSecret::protect(form.passphrase.view());
        // Cleared before the result is checked, so the typed passphrase leaves the form even when
        // protecting it fails. An empty passphrase is not refused here, unlike an empty password
        // below.
        form.passphrase.clear();
        if (!passphrase) return fail("Passwort kann nicht geschützt werden");
        request.login = KeyLogin{key->ssh_private_key, std::move(*passphrase)};
    } else {
        ProtectedSecret password;
        if (form.server_entry && form.use_stored_password) {
            const Entry* server = entry_with_id(vault, form.server_entry);
            if (!server) return fail("Servereintrag nicht mehr vorhanden");
            password = server->password;
        } else {
            auto typed = ProtectedSecret::protect(form.password.view());
            if (!typed) return fail("Passwort kann nicht geschützt werden");
            password = std::move(*typed);
        }
        // Covers both sources: a server entry stored without a password and an empty field.
        if (password.empty()) return fail("Passwort fehlt. Alternativ einen SSH-Schlüssel auswählen.");
        request.login = PasswordLogin{std::move(password)};
    }
    // The trimmed values go back into the form because trust_remote_identity later stores the key
    // under form.host; " server " would otherwise differ from the host that was looked up above.
    form.host = host;
    form.user = user;
    if (!valid_host(host) || user.size() > 256 || has_control_character(user))
        return fail("Ungültiger SSH-Host, Benutzer, Port oder gespeicherter Server-Schlüssel.");
    request.host = host;
    request.user = user;
    request.port = *port;
    request.pinned_key = std::move(*pinned);
    return request;
}

// Takes the event by value so that large parts can be moved out of it. What apply_file_event still
// needs afterwards must stay intact.
void apply(SessionController& app, RemoteEvent event) {
    RemoteState& remote = app.remote;
    std::visit(
        [&](auto& happened) {
            using T = std::decay_t<decltype(happened)>;
            if constexpr (std::is_same_v<T, HostKeyPrompt>) {
                remote.prompt = std::move(happened);
                remote.status = "Serveridentität prüfen";
            } else if constexpr (std::is_same_v<T, SessionConnected>) {
                // Must be set before the listing is requested, since list_remote_folder does
                // nothing while connected is false.
                remote.connected = true;
                remote.status = "SSH-Verbindung verschlüsselt";
                list_remote_folder(app, ".");
            } else if constexpr (std::is_same_v<T, SessionCapabilities>) {
                remote.capabilities = happened;
                // A tab is chosen only when the server offers exactly one of the two services;
                // with both or neither, the current choice stands.
                if (happened.terminal && !happened.sftp) remote.select_tab = RemoteTab::Terminal;
                if (happened.sftp && !happened.terminal) remote.select_tab = RemoteTab::Files;
            } else if constexpr (std::is_same_v<T, TerminalOutput>) {
                remote.terminal.take_output(happened.bytes.bytes());
            } else if constexpr (std::is_same_v<T, SessionError>) {
                // The error alone does not end the session; only SessionClosed does.
                remote.error = happened.message;
            } else if constexpr (std::is_same_v<T, SessionClosed>) {
                disconnect_remote(app);
            }
        },
        event);
    // After SessionClosed the session is gone and the file state already reset, so there is
    // nothing left to update.
    if (remote.running()) apply_file_event(app, event);
}

}  // namespace

// The result points into the vault's entries: use it at once and do not keep it across changes to
// the vault.
const Entry* entry_with_id(const VaultData& vault, const std::optional<std::string>& id) {
    if (!id) return nullptr;
    const auto index = find_entry(vault, *id);
    return index ? &vault.entries[*index] : nullptr;
}

void connect_remote(SessionController& app) {
    RemoteState& remote = app.remote;
    if (!app.vault || remote.running()) return;
    auto request = build_request(remote.form, app.vault->data);
    if (!request) {
        remote.error = request.error();
        return;
    }
    // The callback captures the waker, not the controller, so the worker's side gets no access to
    // interface state. Without a waker it does nothing.
    Waker* waker = app.waker();
    auto session = RemoteSession::start(std::move(*request), [waker] {
        if (waker) waker->wake();
    });
    if (!session) {
        remote.error = session.error();
        return;
    }
    remote.session = std::move(*session);
    // Typed secrets are dropped only once the session exists; after a failed start a typed
    // password is still there for another attempt.
    remote.form.password.clear();
    remote.form.passphrase.clear();
    wipe_input_state();
    remote.connected = false;
    remote.capabilities = {};
    remote.prompt.reset();
    remote.error.reset();
    remote.terminal = TerminalView{};
    remote.status = "Verbindung wird aufgebaut…";
}

// May be called with no session running. The local folder and its selection survive, while remote
// listings, open questions and typed secrets go.
void disconnect_remote(SessionController& app) {
    RemoteState& remote = app.remote;
    remote.session.reset();  // the worker sees the end and stops on its own
    remote.prompt.reset();
    remote.connected = false;
    remote.capabilities = {};
    remote.confirm.reset();
    remote.files.remote.reset();
    remote.files.remote_selected.clear();
    remote.files.busy = false;
    remote.files.progress.reset();
    remote.form.password.clear();
    remote.form.passphrase.clear();
    remote.terminal = TerminalView{};
    remote.status = "Verbindung getrennt";
}

void drain_remote(SessionController& app) {
    RemoteState& remote = app.remote;
    if (!remote.running()) return;
    // A terminal behind on a flood takes no more: the worker waits, and so does the server.
    if (remote.terminal.wants_output()) {
        for (RemoteEvent& event : remote.session->drain()) {
            apply(app, std::move(event));
            // apply may have reset the session, so it has to be tested again before the next event
            // is applied.
            if (!remote.running()) return;  // a SessionClosed ended it; the rest is moot
        }
    }
    // A worker that gave up on the prompt takes the dialog with it.
    if (remote.prompt && !remote.prompt->answer.worker_waiting()) remote.prompt.reset();
    // Here rather than in the terminal tab, so a flood behind another tab or screen still
    // drains and never holds up the file tab's replies.
    remote.terminal.apply_output();
    // Output still waiting needs another frame even without input; 16 ms gives about 60 frames a
    // second.
    if (remote.terminal.backlog_bytes() > 0) app.request_repaint_after(std::chrono::milliseconds(16));
}

void open_server_in_remote(SessionController& app, const Entry& server, RemoteTab tab) {
    RemoteState& remote = app.remote;
    app.screen = Screen::Remote;
    remote.select_tab = tab;
    // Screen and tab change even while connected, but the form must not: it still names the host
    // of the running session.
    if (remote.running()) {
        remote.error = "Bitte die aktuelle Verbindung zuerst trennen.";
        return;
    }
    remote.form.host = server.host;
    remote.form.user = server.username;
    // A stored port of 0 means none was given, so 0 becomes "22" while 2222 stays "2222".
    remote.form.port = std::to_string(server.port == 0 ? 22 : server.port);
    remote.form.server_entry = server.id;
    remote.form.use_stored_password = true;
    remote.form.password.clear();
    remote.form.passphrase.clear();
    remote.error.reset();
}

void trust_remote_identity(SessionController& app) {
    RemoteState& remote = app.remote;
    if (!remote.prompt || !app.vault) return;
    // Moved out first, because disconnect_remote resets remote.prompt and the answer is still
    // needed here.
    HostKeyPrompt prompt = std::move(*remote.prompt);
    remote.prompt.reset();
    // The key is stored before the worker hears yes, so a login never proceeds on an identity that
    // could not be saved.
    if (auto stored = confirm_new_identity(*app.vault, remote.form.host, remote.form.port, prompt.key); !stored) {
        prompt.answer.answer(false);
        disconnect_remote(app);
        remote.error = stored.error();
        return;
    }
    prompt.answer.answer(true);
    remote.status = "Anmeldung läuft…";
}

void cancel_remote_trust(SessionController& app) {
    // The prompt goes before the session here; disconnect_remote alone would drop them the other
    // way round.
    app.remote.prompt.reset();
    disconnect_remote(app);
}

void reset_remote_identity(SessionController& app) {
    RemoteState& remote = app.remote;
    // Closes the question on every path, so a failure shows in the error line rather than in the
    // dialog. A running session is not ended.
    remote.confirm.reset();
    if (!app.vault) return;
    if (auto reset = reset_identity(*app.vault, remote.form.host, remote.form.port); !reset) {
        remote.error = reset.error();
        return;
    }
    app.set_status("Gespeicherte Serveridentität entfernt");
}

}  // namespace kelvara
