#pragma once
// The session controller's side of the SSH screen: the connect form and its checks, the running
// session's events, the server-identity prompt and the disconnect that every ending shares.
#include <memory>
#include <optional>
#include <string>

#include "app/terminal_view.hpp"
#include "remote/remote.hpp"
#include "secrets/secret_edit.hpp"
#include "vault/vault.hpp"

namespace kelvara {

class SessionController;

enum class RemoteLogin { Password, Key };

struct RemoteForm {
    std::string host;
    std::string user;
    std::string port = "22";
    RemoteLogin login = RemoteLogin::Password;
    SecretText password;
    SecretText passphrase;
    std::optional<std::string> key_entry;     // the SshKey entry for a key login
    std::optional<std::string> server_entry;  // the Server entry the form was filled from
    bool use_stored_password = true;
};

struct RemoteState {
    RemoteForm form;
    std::unique_ptr<RemoteSession> session;  // present while a session runs
    bool connected = false;
    SessionCapabilities capabilities;
    std::string status = "Verbindung getrennt";
    std::optional<std::string> error;
    std::optional<HostKeyPrompt> prompt;  // the trust dialog is open while this is set
    bool confirm_reset = false;           // "Aktion bestätigen" for the stored identity
    TerminalView terminal;                // fresh at every connect and disconnect

    bool running() const { return session != nullptr; }
};

// The entry the form names (a stored server or key), if it still exists.
const Entry* entry_with_id(const VaultData& vault, const std::optional<std::string>& id);

// "Verbinden": checks the form, builds the request and starts the worker; a failure becomes the
// error line and nothing starts.
void connect_remote(SessionController& app);
// Every ending: button, closed session, lock, program end.
void disconnect_remote(SessionController& app);
// Frame step: applies at most 32 events of the running session.
void drain_remote(SessionController& app);
// The Server entry's "SSH-Terminal": fills the form from the entry and shows the SSH screen.
void open_server_in_remote(SessionController& app, const Entry& server);
// The trust dialog's two buttons.
void trust_remote_identity(SessionController& app);
void cancel_remote_trust(SessionController& app);
// "Bestätigen" of the reset confirmation.
void reset_remote_identity(SessionController& app);

// Draws the SSH screen, and its dialogs among the modal windows.
void draw_remote_screen(SessionController& app);
void draw_remote_windows(SessionController& app);

}  // namespace kelvara
