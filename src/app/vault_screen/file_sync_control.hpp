#pragma once
// The session's side of a vault file kept in a synced folder: watches the folder (and checks
// now and then, where watching fails), merges what another computer saved, reports it in the
// status line, and asks for the master password that another computer set.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/session/waker.hpp"
#include "platform/folder_watch.hpp"
#include "secrets/secret_edit.hpp"

namespace kelvara {

class SessionController;

inline constexpr std::chrono::seconds kFileCheckInterval{10};

struct FileSyncState {
    // The password that another computer set, asked for in a small window.
    bool needs_password = false;
    SecretText password;
    std::optional<std::string> password_error;

    void set_waker(Waker* waker) { waker_ = waker; }
    // The watch goes (a new vault may lie elsewhere), the password window closes.
    void on_lock();

    // Frame step, locked or not: after a notice from the folder, and every kFileCheckInterval
    // (the window is woken for it only where the folder cannot be watched).
    // Unlocked, changes are merged and saved at once; locked, the unlock page is drawn anew (a
    // vault that arrived turns "Tresor erstellen" into "Entsperren").
    void poll(SessionController& app, std::chrono::steady_clock::time_point now);

    // At the next frame: a vault just unlocked takes in the conflict copies that arrived while
    // it was locked.
    void check_soon() { next_check_.reset(); }
    // After the vault moved: the new folder is watched from the next frame on.
    void restart() {
        watch_.reset();
        next_check_.reset();
    }

    // "Zusammenführen" in the password window.
    void submit_password(SessionController& app);

private:
    void ensure_watch(const std::filesystem::path& folder);
    void check_unlocked(SessionController& app);

    std::atomic<Waker*> waker_{nullptr};  // read on the watch thread
    std::unique_ptr<platform::FolderWatch> watch_;
    std::filesystem::path watched_;
    std::optional<std::chrono::steady_clock::time_point> next_check_;
};

// "Speicherort": the vault lives in `folder` from now on, remembered on this computer. Locked,
// the unlock page then opens the vault found there or creates one; unlocked, the open vault is
// written there (never over an existing vault) and continues there.
void choose_vault_folder(SessionController& app, const std::filesystem::path& folder);

}  // namespace kelvara
