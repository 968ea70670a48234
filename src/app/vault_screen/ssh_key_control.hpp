#pragma once
// The rules of the SSH key parts of the entry views: importing a key file on a worker,
// generating a key, the key file and export dialogs' results, rolling a public key out to a
// server and opening the system's ssh for a server entry.
namespace kelvara {

class SessionController;
struct Entry;
struct EntryEditor;
class FilePicker;

// The editor's "Datei importieren": reads the chosen file with the typed passphrase on a worker.
void start_ssh_key_import(EntryEditor& editor);
// "Schlüssel erzeugen": a new Ed25519 key, protected when a passphrase was typed.
void generate_ssh_key(EntryEditor& editor);
// Keys usually live in ~/.ssh: the own dialog starts there.
void open_ssh_key_file_dialog(FilePicker& picker);
// Per frame while the editor is open: the import's result.
void poll_ssh_key_import(SessionController& app);
// The chosen file of the import or export dialog.
void finish_ssh_picker(SessionController& app);
// "Ausrollen": the system's ssh appends the public key to the server's authorized_keys.
void deploy_key(SessionController& app, const Entry& key);
// "System-SSH" of a Server entry.
void start_system_ssh(SessionController& app, const Entry& server);

}  // namespace kelvara
