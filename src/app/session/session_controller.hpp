#pragma once
// The one application object of the window. It owns the unlocked vault, every secret input and
// the timers; each frame it runs the rules before the screens draw and after them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai/ai.hpp"
#include "app/approvals/bridge_control.hpp"
#include "app/vault_screen/entry_state.hpp"
#include "app/vault_screen/file_sync_control.hpp"
#include "app/widgets/file_picker_control.hpp"
#include "app/ssh_screen/remote_control.hpp"
#include "app/settings/settings_state.hpp"
#include "app/approvals/ssh_agent_control.hpp"
#include "app/session/waker.hpp"
#include "passwords/generator.hpp"
#include "passwords/password_check.hpp"
#include "session_guard/clipboard.hpp"
#include "secrets/secret_edit.hpp"
#include "session_guard/session_lock.hpp"
#include "updates/update_controller.hpp"
#include "vault/vault_store.hpp"

namespace kelvara {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// Timers read the time only through this, so tests can move it forward.
class Clock {
public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
    virtual std::int64_t unix_now() const = 0;  // seconds, for the time stamps stored in entries
    // Until unix_now() next changes.
    virtual Duration until_next_second() const { return std::chrono::seconds(1); }
};

class SystemClock final : public Clock {
public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
    std::int64_t unix_now() const override;
    Duration until_next_second() const override;
};

enum class Screen : std::uint8_t { Vault, SecurityCheck, Generator, Assistant, Settings, Remote };

struct StatusMessage {
    std::string text;
    Instant set_at;
};

struct ProjectEditor {
    std::optional<std::string> project_id;  // absent for a new project
    std::string name;
    std::optional<std::string> error;
    std::optional<std::string> waiting_entry;  // dragged entry moved in after saving
    bool confirm_remove = false;
};

struct PendingVault {
    UnlockedVault vault;
    Instant stored_at;
};

// What the unlock page keeps while no vault is open.
struct UnlockInputs {
    SecretText master_password;
    SecretText master_password_repeat;
    std::optional<std::filesystem::path> key_file;
    SecretText mfa_code;
    bool use_recovery_code = false;
    std::optional<std::string> error;
    FilePicker key_file_picker;
    FilePicker location_picker;  // "Speicherort": the vault's folder, here and in the settings

    // Everything typed or chosen is dropped and the picker closed; the error stays.
    void clear();
};

// Where the user is: the screen, the Vault screen's project filter and selected entry, the
// project editor.
struct Navigation {
    Screen screen = Screen::Vault;
    ProjectFilter filter;
    std::optional<std::string> selected_entry;
    std::optional<ProjectEditor> project_editor;
    float credential_list_width = 280.0f;  // the user can drag it between 260 and 360

    // Back to all entries with nothing selected or edited; the screen stays.
    void on_lock();
};

// What the window reports about the input of one frame.
struct FrameInput {
    bool any_event = false;   // key, character, mouse move, click or scroll
    bool focus_lost = false;  // the window lost the keyboard focus since the last frame
};

inline constexpr std::chrono::seconds kStatusLifetime{4};
inline constexpr std::chrono::seconds kPendingLifetime{120};

class SessionController {
public:
    SessionController(const Clock& clock, std::filesystem::path vault_path, KdfParams kdf = {},
                      const std::filesystem::path& strength_worker = kOwnExecutable);
    SessionController(const SessionController&) = delete;
    SessionController& operator=(const SessionController&) = delete;

    // vault
    std::optional<UnlockedVault> vault;
    std::optional<PendingVault> pending;
    const std::filesystem::path& vault_path() const { return vault_path_; }
    // Where the session looks for its vault from now on (see choose_vault_folder).
    void set_vault_path(std::filesystem::path path) { vault_path_ = std::move(path); }

    UnlockInputs unlock;

    // retry limiter: survives locking
    std::uint32_t failed_attempts = 0;
    std::optional<Instant> retry_deadline;

    // activity and status
    Instant last_activity;
    std::optional<StatusMessage> status;

    // session settings, in memory only
    int auto_lock_minutes = 5;        // 0 = never
    int clipboard_clear_seconds = kDefaultClearSeconds;

    // Secret copies: cleared after the delay (default the setting), at once by lock_session, and
    // at program end when the service is dropped.
    ClipboardService clipboard;
    ClipboardResult copy_secret(std::string_view text, std::optional<std::int64_t> requested_seconds = std::nullopt);
    // The same, reporting "Kopiert" or "Kopieren fehlgeschlagen: …" in the status line.
    void copy_secret_with_status(std::string_view text);

    // local bridge: per-session switches, server, request queue, the approval on screen
    BridgeState bridge;
    // password tools: generator options and last result; the security check and its findings
    GeneratorState generator;
    SecurityCheck security_check;
    void start_security_check();
    // Opens an entry from elsewhere (a finding): selects it and shows the Vault screen.
    void show_entry(const std::string& entry_id);

    // assistant: chat, request in flight, chat input and the settings' key and model inputs
    AssistantState assistant;

    // settings screen, second factor and import window
    SettingsState settings;
    // the SSH screen: connect form, running session, terminal
    RemoteState remote;
    // the SSH agent for OpenSSH clients and its approval dialog
    SshAgentState ssh_agent;
    // the vault file in a synced folder: changes from other computers merged as they arrive
    FileSyncState file_sync;
    // program updates: state, jobs and the update window
    UpdateController updates;
    // Set once an update helper was confirmed: the window closes and the program ends.
    bool quit_requested = false;

    Navigation nav;

    // entry list, detail view and editor
    EntryViewState entry_view;

    const Clock& clock() const { return clock_; }
    Instant now() const { return clock_.now(); }

    void set_status(std::string text);
    void complete_unlock(UnlockedVault unlocked);
    void record_failed_attempt();
    // Whole seconds left plus one; 0 once no deadline lies ahead.
    std::uint64_t retry_wait() const;
    bool retry_blocked() const { return retry_wait() > 0; }
    void lock_session();
    bool vault_exists() const;
    bool unlocked() const { return vault.has_value(); }

    // The unlock page's two actions.
    void create_from_inputs();
    void unlock_from_inputs();
    // "Zurück zum Master-Passwort": ends the pending second step.
    void discard_pending() { lock_session(); }

    // Per-frame rules: before the screens draw, between workspace and the rest, and last.
    void begin_frame(const FrameInput& input);
    void after_workspace();
    void end_frame();

    // Screens and workers ask for the next frame; the window sleeps until the earliest one.
    void request_repaint_after(Duration delay);
    std::optional<Instant> take_repaint_deadline();

    void set_waker(Waker* waker) {
        waker_ = waker;
        unlock.key_file_picker.set_waker(waker);
        unlock.location_picker.set_waker(waker);
        entry_view.ssh_picker.set_waker(waker);
        bridge.set_waker(waker);
        file_sync.set_waker(waker);
        assistant.notify = waker ? std::function<void()>([waker] { waker->wake(); }) : nullptr;
    }
    Waker* waker() const { return waker_; }

    // Started once at program start; without one (or once it lost its bus) focus loss locks,
    // and the settings screen shows kSessionMonitorUnavailableHint.
    void set_session_monitor(std::unique_ptr<SessionLockMonitor> monitor) { session_monitor_ = std::move(monitor); }
    bool session_monitor_active() const { return session_monitor_ && session_monitor_->watching(); }

private:
    void apply_session_lock_rule();

    const Clock& clock_;
    std::filesystem::path vault_path_;
    KdfParams kdf_;
    Waker* waker_ = nullptr;
    bool focus_lost_ = false;
    std::optional<Instant> repaint_at_;
    std::optional<Instant> clipboard_clear_at_;  // a frame then shows the cleared clipboard
    std::unique_ptr<SessionLockMonitor> session_monitor_;
};

const char* screen_navigation_label(Screen screen);
const char* screen_title(Screen screen);
const char* screen_subtitle(Screen screen);

}  // namespace kelvara
