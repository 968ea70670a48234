/*
 * Keeps the open vault in step with its file on disk. poll finds the real file, keeps a watch on
 * its folder and, after a notice or when the timer is due, has check_unlocked merge what is there.
 * If that needs a new master password, needs_password stops further merging until submit_password
 * succeeds. The watch's callback does no more than wake the window; the merging happens in poll.
 * choose_vault_folder changes the path and restarts the watch.
 */
#include "app/vault_screen/file_sync_control.hpp"

#include "app/session/session_controller.hpp"
#include "platform/files.hpp"
#include "vault/vault_store.hpp"
#include "vault/vault_sync.hpp"

namespace kelvara {

void FileSyncState::on_lock() {
    watch_.reset();
    watched_.clear();
    // An empty next_check_ counts as due, so the next poll checks at once and sets up the watch
    // again.
    next_check_.reset();
    needs_password = false;
    password.clear();
    password_error.reset();
}

void FileSyncState::ensure_watch(const std::filesystem::path& folder) {
    // A watch that has stopped working is replaced as well, not just one on another folder.
    if (watch_ && watch_->watching() && watched_ == folder) return;
    watch_.reset();
    watched_ = folder;
    // Without a watch (no folder yet, no inotify) the periodic check stands in.
    if (auto started = platform::FolderWatch::start(folder, [this] {
            if (Waker* waker = waker_.load()) waker->wake();
        }))
        watch_ = std::move(*started);
}

void FileSyncState::poll(SessionController& app, std::chrono::steady_clock::time_point now) {
    // If the vault path is a link, the folder to watch is the one holding the real file. When the
    // link cannot be resolved, the path itself is used.
    auto target = platform::resolve_link_target(app.vault_path());
    const auto file = target ? *target : app.vault_path();
    auto folder = file.parent_path();
    // A bare file name such as "vault.klv" has an empty parent path, which stands for the current
    // folder.
    if (folder.empty()) folder = ".";
    const bool noticed = watch_ && watch_->take_changed();
    const bool due = !next_check_ || now >= *next_check_;
    // Tied to the timer, so a watch that failed to start is tried again every 10 seconds and not
    // in each frame.
    if (due) ensure_watch(folder);
    if (noticed || due) {
        // A notice also postpones the timer: one at second 4 puts the next timed check at second
        // 14.
        next_check_ = now + kFileCheckInterval;
        // Locked, the next frame shows the page for the file as it is now; nothing else to do.
        if (app.vault && !app.pending) check_unlocked(app);
    }
    // The folder's notices wake the window; only without them does the clock have to.
    if (!watch_ || !watch_->watching()) app.request_repaint_after(*next_check_ - now);
}

void FileSyncState::check_unlocked(SessionController& app) {
    UnlockedVault& vault = *app.vault;
    if (needs_password) return;
    SyncOutcome outcome = sync_from_disk(vault, app.clock().unix_now());
    // Taking the stored report and leaving an empty one behind means an earlier merge is announced
    // only once.
    outcome.report.add(std::exchange(vault.unreported_merge, {}));
    if (outcome.needs_password) needs_password = true;
    if (outcome.report.changed_ours) {
        // Findings and the selection may refer to what just changed.
        app.security_check.discard();
        // The merge may have removed the selected entry; a selection that no longer resolves is
        // dropped.
        if (app.nav.selected_entry && !find_entry(vault.data, *app.nav.selected_entry))
            app.nav.selected_entry.reset();
    }
    if (std::string text = describe_sync(outcome); !text.empty()) app.set_status(std::move(text));
}

void FileSyncState::submit_password(SessionController& app) {
    if (!app.vault) return;
    auto merged = sync_with_new_password(*app.vault, password.view(), app.clock().unix_now());
    // Cleared whether or not the merge worked, so after an error the password must be typed again.
    // needs_password stays set in that case and the window remains open.
    password.clear();
    if (!merged) {
        password_error = merged.error();
        return;
    }
    needs_password = false;
    password_error.reset();
    app.security_check.discard();
    std::string text = describe_sync(*merged);
    app.set_status(text.empty() ? std::string("Neues Master-Passwort übernommen") : "Neues Master-Passwort übernommen · " + text);
}

void choose_vault_folder(SessionController& app, const std::filesystem::path& folder) {
    if (app.pending) return;
    const std::filesystem::path path = folder / "vault.klv";
    if (path == app.vault_path()) return;
    if (app.vault) {
        // The move goes ahead only if the check succeeded and found no file; a failed check also
        // refuses.
        if (auto taken = platform::file_stamp(path); !taken || *taken) {
            app.set_status("Im gewählten Ordner liegt bereits ein Tresor. Sperre Kelvara und wähle den Ordner auf der "
                           "Anmeldeseite, um ihn zu öffnen.");
            return;
        }
        if (auto moved = move_vault_to(*app.vault, path); !moved) {
            app.set_status("Speicherort nicht geändert: " + moved.error().text());
            return;
        }
    }
    // Reached only once the vault has moved or none is open. Failing to remember the folder does
    // not undo the switch; the reason is added to the status text.
    const auto remembered = remember_vault_folder(folder);
    app.set_vault_path(path);
    app.file_sync.restart();
    std::string text = app.vault ? "Tresor liegt jetzt in " + folder.string() + "; die bisherige Datei bleibt unverändert"
                                 : "Speicherort: " + folder.string();
    if (!remembered) text += " · " + remembered.error();
    app.set_status(std::move(text));
}

}  // namespace kelvara
