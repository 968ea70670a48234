// The file tab's side of the session controller: local folders read on the interface thread,
// remote folders and transfers as jobs of the session, and the question each action asks first.
#include <algorithm>
#include <cstdlib>

#include "app/session/session_controller.hpp"
#include "app/ssh_screen/remote_control.hpp"
#include "platform/paths.hpp"
#include "remote/sftp_paths.hpp"
#include "util/text.hpp"

namespace kelvara {
namespace {

// Looks the selection up by name each time, so a file that vanished from a newer listing yields
// null. The pointer is good only until files.local is replaced.
const platform::LocalEntry* selected_local(const RemoteFiles& files) {
    for (const auto& entry : files.local)
        if (entry.name == files.local_selected) return &entry;
    return nullptr;
}

// Null as well before the first remote listing has arrived.
const RemoteEntry* selected_remote(const RemoteFiles& files) {
    if (!files.remote) return nullptr;
    for (const auto& entry : files.remote->entries)
        if (entry.name == files.remote_selected) return &entry;
    return nullptr;
}

// Compares exact names against the last listing, so it knows nothing of files that appeared on the
// server since then.
bool listed_remotely(const RemoteFiles& files, std::string_view name) {
    if (!files.remote) return false;
    return std::ranges::any_of(files.remote->entries, [&](const RemoteEntry& e) { return e.name == name; });
}

bool listed_locally(const RemoteFiles& files, std::string_view name) {
    return std::ranges::any_of(files.local, [&](const platform::LocalEntry& e) { return e.name == name; });
}

// Needs a running session, which callers check first. A successful send clears the error line, so
// a message meant to stay must be set after it.
void send_job(SessionController& app, SftpJob job, bool busy) {
    RemoteState& remote = app.remote;
    if (auto sent = remote.session->send(std::move(job)); !sent) {
        remote.error = sent.error();
        return;
    }
    remote.error.reset();
    // Or-ed rather than assigned: a listing sent with busy false must not release the mark of a
    // transfer under way.
    remote.files.busy = remote.files.busy || busy;
}

}  // namespace

// The busy test keeps file actions to one at a time; listings go through list_remote_folder, which
// does not ask here.
bool files_usable(const RemoteState& remote) {
    return remote.running() && remote.connected && remote.capabilities.sftp && !remote.files.busy;
}

void show_local_folder(SessionController& app, std::filesystem::path folder) {
    RemoteFiles& files = app.remote.files;
    // Set even if reading fails. Otherwise show_start_folder would try again at each call; the
    // error is reported and the previous listing stays.
    files.local_loaded = true;
    auto listed = platform::list_local_folder(folder);
    if (!listed) {
        app.remote.error = listed.error();
        return;
    }
    // Reloading the same folder keeps the selection, while a name from another folder would mean a
    // different file. The comparison has to come before local_folder is overwritten.
    if (files.local_folder != folder) files.local_selected.clear();
    files.local_folder = std::move(folder);
    files.local = std::move(*listed);
}

// Does not test capabilities or busy, so the first listing can be requested right after connecting
// and folders can be opened during a transfer.
void list_remote_folder(SessionController& app, std::string folder) {
    if (!app.remote.running() || !app.remote.connected) return;
    send_job(app, ListDir{std::move(folder)}, false);
}

void ask_upload(SessionController& app) {
    RemoteState& remote = app.remote;
    const platform::LocalEntry* entry = selected_local(remote.files);
    // Only plain files are uploaded, and the remote folder must be known because the target is
    // built from it.
    if (!files_usable(remote) || !entry || entry->is_folder || entry->is_link || !remote.files.remote) return;
    if (!is_single_name(entry->name)) {
        remote.error = "Dieser Dateiname kann nicht sicher übertragen werden.";
        return;
    }
    RemoteConfirm& confirm = remote.confirm.emplace(RemoteAction::Upload, entry->path.string());
    confirm.target = remote_join(remote.files.remote->folder, entry->name);
    // With "a.txt" selected and an "a.txt" in the remote listing, this is true and travels with
    // the job as the permission to replace.
    confirm.replaces = listed_remotely(remote.files, entry->name);
}

void ask_download(SessionController& app) {
    RemoteState& remote = app.remote;
    const RemoteEntry* entry = selected_remote(remote.files);
    if (!files_usable(remote) || !entry || entry->is_folder || entry->is_link || !remote.files.local_loaded) return;
    if (!is_single_name(entry->name)) {
        remote.error = "Dieser Dateiname kann nicht sicher übertragen werden.";
        return;
    }
    // Names reserved for devices on Windows, such as "CON", are legal on many servers but cannot
    // be created as ordinary files there.
    if (is_device_name(entry->name)) {
        remote.error = "Dieser Server-Dateiname ist unter Windows nicht zulässig. Bitte auf dem Server umbenennen.";
        return;
    }
    RemoteConfirm& confirm = remote.confirm.emplace(RemoteAction::Download, entry->path);
    confirm.target = (remote.files.local_folder / entry->name).string();
    confirm.replaces = listed_locally(remote.files, entry->name);
}

void ask_remote_delete(SessionController& app) {
    const RemoteEntry* entry = selected_remote(app.remote.files);
    if (!files_usable(app.remote) || !entry) return;
    // A link to a folder counts as a file here: RemoveFile takes away the link itself, where
    // RemoveDir is meant for a real folder.
    app.remote.confirm.emplace(RemoteAction::Delete, entry->path).folder = entry->is_folder && !entry->is_link;
}

void ask_remote_rename(SessionController& app) {
    const RemoteEntry* entry = selected_remote(app.remote.files);
    if (!files_usable(app.remote) || !entry) return;
    // Starts the name field with the current name, so the user edits it instead of typing it anew.
    app.remote.confirm.emplace(RemoteAction::Rename, entry->path).name = entry->name;
}

void ask_remote_new_folder(SessionController& app) {
    if (!files_usable(app.remote) || !app.remote.files.remote) return;
    // For a new folder the source is the parent, fixed when the question opens; showing another
    // folder afterwards does not move the target.
    app.remote.confirm.emplace(RemoteAction::NewFolder, app.remote.files.remote->folder);
}

void confirm_remote_action(SessionController& app) {
    RemoteState& remote = app.remote;
    if (!remote.confirm) return;
    RemoteConfirm& confirm = *remote.confirm;
    if (confirm.action == RemoteAction::ResetIdentity) {
        // This call resets remote.confirm, so the reference above dangles afterwards and the
        // function must return at once. It also needs no SFTP, hence its place before the job
        // checks.
        reset_remote_identity(app);
        return;
    }
    std::optional<SftpJob> job;
    switch (confirm.action) {
        case RemoteAction::Upload: job = Upload{confirm.source, confirm.target, confirm.replaces}; break;
        case RemoteAction::Download: job = Download{confirm.source, confirm.target, confirm.replaces}; break;
        case RemoteAction::Delete:
            job = confirm.folder ? SftpJob(RemoveDir{confirm.source}) : SftpJob(RemoveFile{confirm.source});
            break;
        case RemoteAction::Rename:
        case RemoteAction::NewFolder: {
            // Trimmed before the check, so " notes " becomes "notes" and a field of blanks counts
            // as empty.
            const std::string name(trim(confirm.name));
            if (!is_single_name(name)) {
                // Kept in the question itself, so the dialog stays open with the typed text and
                // the user can correct it.
                confirm.error = confirm.action == RemoteAction::Rename
                                    ? "Bitte einen einzelnen Dateinamen ohne Pfad oder Steuerzeichen eingeben."
                                    : "Bitte einen einzelnen Ordnernamen ohne Pfad oder Steuerzeichen eingeben.";
                return;
            }
            // The new name is joined to the old path's parent, so renaming cannot move an entry to
            // another folder.
            if (confirm.action == RemoteAction::Rename)
                job = Rename{confirm.source, remote_join(remote_parent(confirm.source), name)};
            else
                job = MakeDir{remote_join(confirm.source, name)};
            break;
        }
        case RemoteAction::ResetIdentity: break;
    }
    if (!files_usable(remote)) return;  // the dialog stays; its button is disabled meanwhile
    // The job holds its own strings by now, so the question can go. If sending then fails, the
    // message appears in the error line and the action must be asked again.
    remote.confirm.reset();
    send_job(app, std::move(*job), true);
}

void apply_file_event(SessionController& app, RemoteEvent& event) {
    RemoteState& remote = app.remote;
    RemoteFiles& files = remote.files;
    if (auto* listing = std::get_if<Listing>(&event)) {
        // A refresh of the same folder keeps the selection. The test needs the old folder, so it
        // comes before the move.
        if (!files.remote || files.remote->folder != listing->folder) files.remote_selected.clear();
        files.remote = std::move(*listing);
    } else if (auto* progress = std::get_if<Progress>(&event)) {
        files.progress = std::move(*progress);
    } else if (auto* done = std::get_if<OperationDone>(&event)) {
        // Released first, so the next action is possible without waiting for the refreshed
        // listings.
        files.busy = false;
        files.progress.reset();
        app.set_status(done->message);
        // Both sides are read again because the finished job may have changed either. The remote
        // request goes first: a successful send clears the error line and would wipe a message
        // from reading the local folder.
        if (files.remote) list_remote_folder(app, files.remote->folder);
        if (files.local_loaded) show_local_folder(app, files.local_folder);
    } else if (std::holds_alternative<SessionError>(event)) {
        files.busy = false;
        files.progress.reset();
    }
}

void show_start_folder(SessionController& app) {
    // Falls back to "/" when no home folder is found.
    if (!app.remote.files.local_loaded) show_local_folder(app, platform::home_folder().value_or("/"));
}

}  // namespace kelvara
