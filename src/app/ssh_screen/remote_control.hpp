#pragma once
// The session controller's side of the SSH screen: the connect form and its checks, the running
// session's events, the server-identity prompt and the disconnect that every ending shares.
#include <memory>
#include <optional>
#include <string>

#include "app/widgets/file_picker_control.hpp"
#include "app/ssh_screen/terminal_view_control.hpp"
#include "platform/local_files.hpp"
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

enum class RemoteTab { Terminal, Files };

// What "Aktion bestätigen" asks about; only one question is open at a time.
enum class RemoteAction { Upload, Download, Delete, Rename, NewFolder, ResetIdentity };
struct RemoteConfirm {
    RemoteConfirm(RemoteAction asked, std::string path = {}) : action(asked), source(std::move(path)) {}
    RemoteAction action;
    std::string source;       // upload: local path; otherwise a remote path
    std::string target;       // transfers: where the file goes
    bool replaces = false;    // transfers: the target name is listed on the other side
    bool folder = false;      // delete: an empty folder rather than a file
    std::string name;         // rename and new folder: the name field
    std::optional<std::string> error;  // the dialog's own message
};

// The file tab: both sides' folders, what is selected, and the transfer under way.
struct RemoteFiles {
    std::filesystem::path local_folder;
    std::vector<platform::LocalEntry> local;
    bool local_loaded = false;
    std::optional<Listing> remote;
    std::string local_selected;   // names inside the shown folders
    std::string remote_selected;
    bool busy = false;  // from sending a file job until its OperationDone or Error
    std::optional<Progress> progress;
    FilePicker folder_picker;
};

struct RemoteState {
    RemoteForm form;
    std::unique_ptr<RemoteSession> session;  // present while a session runs
    bool connected = false;
    SessionCapabilities capabilities;
    std::string status = "Verbindung getrennt";
    std::optional<std::string> error;
    std::optional<HostKeyPrompt> prompt;  // the trust dialog is open while this is set
    std::optional<RemoteConfirm> confirm;
    TerminalView terminal;                // fresh at every connect and disconnect
    RemoteTab tab = RemoteTab::Terminal;
    std::optional<RemoteTab> select_tab;  // a tab to bring to the front at the next frame
    RemoteFiles files;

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
// The Server entry's "SSH-Terminal" and "SFTP-Dateien": fills the form from the entry and shows
// the SSH screen on that tab.
void open_server_in_remote(SessionController& app, const Entry& server, RemoteTab tab = RemoteTab::Terminal);
// The trust dialog's two buttons.
void trust_remote_identity(SessionController& app);
void cancel_remote_trust(SessionController& app);
// "Bestätigen" of the reset confirmation.
void reset_remote_identity(SessionController& app);

// The file tab's actions. The local side is read here, on the interface thread.
void show_local_folder(SessionController& app, std::filesystem::path folder);
// The home folder, the first time the file tab is shown.
void show_start_folder(SessionController& app);
void list_remote_folder(SessionController& app, std::string folder);
void ask_upload(SessionController& app);
void ask_download(SessionController& app);
void ask_remote_delete(SessionController& app);
void ask_remote_rename(SessionController& app);
void ask_remote_new_folder(SessionController& app);
// "Bestätigen" of the open question; file jobs are sent only while SFTP is there.
void confirm_remote_action(SessionController& app);
bool files_usable(const RemoteState& remote);
// Applies the file events of the session.
void apply_file_event(SessionController& app, RemoteEvent& event);

// Draws the SSH screen, and its dialogs among the modal windows.
void draw_remote_screen(SessionController& app);
void draw_remote_windows(SessionController& app);
// Parts of it: the file tab, the transfer's progress row and "Aktion bestätigen".
void draw_remote_files(SessionController& app);
void draw_remote_progress(SessionController& app);
void draw_remote_confirm(SessionController& app);

}  // namespace kelvara
