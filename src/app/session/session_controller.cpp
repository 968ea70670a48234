/*
 * Runs the session's life cycle: creating, unlocking and locking the vault, and the steps of each
 * frame. A frame goes through begin_frame, which applies the lock rules and then polls the
 * background work, through after_workspace once the screens have drawn, and through end_frame,
 * which expires the status line. An open vault in the vault member means unlocked; one waiting for
 * its second factor sits in pending instead. Steps that need a later frame ask for it through
 * request_repaint_after, which keeps the earliest wish.
 */
#include "app/session/session_controller.hpp"

#include <algorithm>
#include <system_error>

#include "app/settings/interchange_control.hpp"
#include "app/settings/mfa_control.hpp"
#include "app/session/input_wipe.hpp"
#include "platform/memory.hpp"
#include "app/settings/updates_control.hpp"
#include "util/text.hpp"

namespace kelvara {

std::int64_t SystemClock::unix_now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Duration SystemClock::until_next_second() const {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // At 12.3 seconds the part into the second is 0.3, which leaves 0.7. Exactly on a second the
    // result is a whole second and not zero, so a caller does not spin.
    const auto into_second = since_epoch - std::chrono::floor<std::chrono::seconds>(since_epoch);
    return std::chrono::duration_cast<Duration>(std::chrono::seconds(1) - into_second);
}

SessionController::SessionController(const Clock& clock, std::filesystem::path vault_path, KdfParams kdf,
                                     const std::filesystem::path& strength_worker)
    : last_activity(clock.now()),
      security_check(strength_worker),
      clock_(clock),
      vault_path_(std::move(vault_path)),
      kdf_(kdf) {}

// Leaves the error line alone, since it has to outlive the inputs in some cases; lock_session
// resets it separately.
void UnlockInputs::clear() {
    master_password.clear();
    master_password_repeat.clear();
    mfa_code.clear();
    use_recovery_code = false;
    key_file.reset();
    key_file_picker.cancel();
    location_picker.cancel();
}

void Navigation::on_lock() {
    project_editor.reset();
    selected_entry.reset();
    filter = ProjectFilter::all();
}

void SessionController::set_status(std::string text) { status = StatusMessage{std::move(text), now()}; }

// The last step of an unlock, reached directly when the vault has no second factor. It clears the
// failure count and its wait, and restarts the inactivity clock so that time spent on the unlock
// page does not count.
void SessionController::complete_unlock(UnlockedVault unlocked) {
    settings.recovery_unlock_at.reset();
    vault.emplace(std::move(unlocked));
    // What the opening prepared and did not use goes back.
    platform::release_free_heap();
    // Reads the vault's data, so it has to follow the emplace above.
    load_assistant_inputs(assistant, vault->data);
    unlock.mfa_code.clear();
    unlock.use_recovery_code = false;
    failed_attempts = 0;
    retry_deadline.reset();
    unlock.error.reset();
    last_activity = now();
    file_sync.check_soon();
    request_repaint_after(Duration::zero());
    std::string renamed;
    // Joins the renames with commas; an empty result means there were none and selects the plain
    // message.
    for (const std::string& change : vault->renamed_projects) renamed += (renamed.empty() ? "" : ", ") + change;
    set_status(renamed.empty() ? "Tresor entsperrt"
                               : "Tresor entsperrt · gleichnamige Projekte umbenannt: " + renamed);
}

void SessionController::record_failed_attempt() {
    // Stops at the maximum; wrapping round to zero would shorten the wait again.
    if (failed_attempts != UINT32_MAX) ++failed_attempts;
    const std::uint32_t exponent = std::min<std::uint32_t>(failed_attempts, 5);
    // The wait doubles with each failure: 2, 4, 8 and 16 seconds, then 32 cut to 30. The exponent
    // stops at 5, so the shift stays small however many failures there are.
    const std::int64_t wait = std::min<std::int64_t>(std::int64_t{1} << exponent, 30);
    retry_deadline = now() + std::chrono::seconds(wait);
}

std::uint64_t SessionController::retry_wait() const {
    if (!retry_deadline) return 0;
    const Instant current = now();
    if (*retry_deadline <= current) return 0;
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(*retry_deadline - current).count();
    // The cast drops the fraction, so one is added: 1.2 seconds left show as 2. While the deadline
    // lies ahead the result is therefore never 0, which stands for no wait.
    return static_cast<std::uint64_t>(left) + 1;
}

// Ends the session from any state, also with just a pending vault or none at all. The parts that
// work with the vault are told first and the vault goes after them. Status and error are emptied
// last, so a caller that wants to explain the lock must set its message after this call.
void SessionController::lock_session() {
    clear_clipboard_if_ours(clipboard);
    clipboard_clear_at_.reset();
    reset_settings_state(*this);
    pending.reset();
    unlock.clear();
    // The text widgets keep their own copies of what was typed.
    wipe_input_state();
    security_check.discard();
    nav.on_lock();
    entry_view.close_all();
    bridge.on_lock();
    reset_assistant(assistant);
    ssh_agent.on_lock();
    remote.on_lock();
    file_sync.on_lock();
    vault.reset();
    status.reset();
    unlock.error.reset();
}

void SessionController::start_security_check() {
    if (!vault) return;
    // The check runs on in the background; begin_frame polls it, and the repaint request makes
    // sure that a frame comes even without input.
    if (auto started = security_check.start(collect_check_items(vault->data)); !started) set_status(started.error());
    else request_repaint_after(SecurityCheck::kRepaintInterval);
}

void SessionController::show_entry(const std::string& entry_id) {
    // The old entry's editor is wiped before it is dropped, and the reveal switch goes off so that
    // the next entry does not open with its secrets showing.
    if (entry_view.editor) entry_view.editor->wipe();
    entry_view.editor.reset();
    entry_view.reveal = false;
    nav.selected_entry = entry_id;
    nav.screen = Screen::Vault;
}

bool SessionController::vault_exists() const {
    std::error_code ec;
    const auto state = std::filesystem::status(vault_path_, ec);
    // A path that cannot be examined, for example for lack of permission, counts as no vault.
    return !ec && std::filesystem::exists(state);
}

void SessionController::create_from_inputs() {
    if (retry_blocked() || vault) return;
    // Counts characters, not bytes: eight umlauts pass although they take sixteen bytes in UTF-8.
    // The checks leave the inputs in place so that the user can correct them.
    if (utf8_length(unlock.master_password.view()) < 8) {
        unlock.error = "Master-Passwort sollte mindestens 8 Zeichen haben.";
        return;
    }
    if (unlock.master_password.view() != unlock.master_password_repeat.view()) {
        unlock.error = "Die Passwörter stimmen nicht überein.";
        return;
    }
    auto created = create_vault(vault_path_, unlock.master_password.view(), kdf_);
    if (!created) {
        unlock.error = created.error().text();
        return;
    }
    vault.emplace(std::move(*created));
    // The typed passwords go only after the vault was created; the toolkit's own copies follow
    // with the wipe.
    unlock.master_password.clear();
    unlock.master_password_repeat.clear();
    wipe_input_state();
    unlock.error.reset();
    last_activity = now();
    set_status("Neuer Tresor erstellt");
}

void SessionController::unlock_from_inputs() {
    if (retry_blocked() || vault || pending) return;
    // Taken before the file is read and handed on to open_vault, so there is no gap between
    // locking and opening. On an early return the password stays typed in.
    auto lock = acquire_vault_lock(vault_path_);
    if (!lock) {
        unlock.error = lock.error().text();
        return;
    }
    auto opened = open_vault(vault_path_, unlock.master_password.view(), unlock.key_file, std::move(*lock));
    if (!opened) {
        unlock.error = opened.error().text();
        return;
    }
    unlock.master_password.clear();
    wipe_input_state();
    unlock.key_file.reset();
    unlock.error.reset();
    if (opened->data.mfa) {
        // The vault is already decrypted here but is kept out of the vault member, so the rest of
        // the program still sees a locked session. The time stored with it starts the limit that
        // begin_frame enforces.
        pending.emplace(PendingVault{std::move(*opened), now()});
        unlock.mfa_code.clear();
        unlock.use_recovery_code = false;
        return;
    }
    complete_unlock(std::move(*opened));
}

void SessionController::begin_frame(const FrameInput& input) {
    // Kept as a flag until the lock rule consumes it, so a later frame without the event cannot
    // overwrite it.
    if (input.focus_lost) focus_lost_ = true;
    if (pending) {
        // Without input no frame would come, and the waiting vault would outlive its limit; a
        // frame each second bounds the delay.
        request_repaint_after(std::chrono::seconds(1));
        if (now() - pending->stored_at >= kPendingLifetime) {
            lock_session();
            // Set after lock_session, which empties the error line.
            unlock.error = "Der zweite Schritt ist abgelaufen. Bitte erneut mit dem Master-Passwort beginnen.";
        }
    }
    // Comes before the polling below, so a lock that is due takes effect before this frame handles
    // waiting requests.
    apply_session_lock_rule();
    drain_remote(*this);
    if (auto ended = security_check.poll()) set_status(std::move(*ended));
    if (security_check.running()) request_repaint_after(SecurityCheck::kRepaintInterval);
    if (poll_assistant(assistant)) request_repaint_after(kAssistantRepaintInterval);
    if (input.any_event) last_activity = now();
    // Zero minutes turns the inactivity lock off. Otherwise a frame is requested for the exact
    // moment of locking, since an idle window draws none by itself.
    if (vault && auto_lock_minutes != 0) {
        const Instant lock_at = last_activity + std::chrono::minutes(auto_lock_minutes);
        if (now() >= lock_at) {
            lock_session();
            set_status("Automatisch gesperrt (Inaktivität)");
        } else {
            request_repaint_after(lock_at - now());
        }
    }
    // These run after the inactivity check, so requests arriving in the frame that locks meet a
    // locked session.
    drain_bridge(*this);
    drain_ssh_agent(*this);
    poll_updates(*this);
    poll_interchange(*this);
    file_sync.poll(*this, now());
    if (auto chosen = unlock.key_file_picker.take_result()) unlock.key_file = std::move(*chosen);
    if (auto chosen = unlock.location_picker.take_result()) choose_vault_folder(*this, *chosen);
    expire_mfa_setup(*this);
}

void SessionController::after_workspace() {
    // Checked a second time because a lock may have become due while the screens were drawing.
    apply_session_lock_rule();
    // The chat screen's question of this frame, sent once the screens drew.
    if (auto text = std::exchange(assistant.outgoing, std::nullopt)) {
        // The lock rule above may just have closed the vault, so the pointer is worked out here
        // and is null in that case.
        if (auto failed = send_chat_message(assistant, vault ? &vault->data : nullptr, std::move(*text)))
            set_status(std::move(*failed));
        if (assistant.running()) request_repaint_after(kAssistantRepaintInterval);
    }
}

void SessionController::end_frame() {
    if (status && now() - status->set_at >= kStatusLifetime) status.reset();
    // Requests the frame in which the message disappears; without it an old message would stay
    // until the next input.
    if (status) request_repaint_after(status->set_at + kStatusLifetime - now());
    // This time only brings a frame; the copy itself carries the timed clearing.
    if (clipboard_clear_at_) {
        if (now() >= *clipboard_clear_at_)
            clipboard_clear_at_.reset();
        else
            request_repaint_after(*clipboard_clear_at_ - now());
    }
}

ClipboardResult SessionController::copy_secret(std::string_view text, std::optional<std::int64_t> requested_seconds) {
    // A delay given by the caller beats the setting. The frame's time uses the clamped value, so
    // that it fits the delay in force and not the one asked for.
    const std::int64_t requested = requested_seconds.value_or(clipboard_clear_seconds);
    auto copied = copy_with_timed_clear(clipboard, text, requested);
    // The clipboard thread notices its deadline within 25 ms; the frame comes just after.
    if (copied)
        clipboard_clear_at_ = now() + std::chrono::seconds(clamp_clear_delay(requested)) + std::chrono::milliseconds(50);
    return copied;
}

void SessionController::copy_secret_with_status(std::string_view text) {
    auto copied = copy_secret(text);
    set_status(copied ? std::string("Kopiert") : "Kopieren fehlgeschlagen: " + copied.error().text());
}

// A session monitor's lock request locks in any state (repeating a lock is harmless). Without
// a monitor the window's focus stands in for it, and only a session that has something to lock
// reacts: on the locked page a focus change (for example to the desktop's file dialog) must not
// throw away what the user is typing.
void SessionController::apply_session_lock_rule() {
    // The flag is consumed even when there is nothing to lock, which is why the exchange stands
    // before the test. A focus loss on the locked page would otherwise lock the session right
    // after the next unlock.
    const bool focus_lost = std::exchange(focus_lost_, false) && (vault || pending);
    if (!session_lock_due(session_monitor_.get(), focus_lost)) return;
    // Noted before the lock empties the vault. If only a pending vault was dropped, no status
    // message appears.
    const bool was_unlocked = vault.has_value();
    lock_session();
    if (was_unlocked) set_status(kSessionLockStatus);
}

void SessionController::request_repaint_after(Duration delay) {
    const Instant at = now() + delay;
    // The earliest wish wins: after requests for 1 second and 250 milliseconds, the frame comes
    // after 250.
    if (!repaint_at_ || at < *repaint_at_) repaint_at_ = at;
}

// Reading also clears the deadline, so each frame has to ask again for what it still needs.
std::optional<Instant> SessionController::take_repaint_deadline() { return std::exchange(repaint_at_, std::nullopt); }

namespace {

struct ScreenTexts {
    const char* navigation_label;
    const char* title;
    const char* subtitle;
};

const ScreenTexts& texts_of(Screen screen) {
    // Static storage keeps the returned reference valid after the function ends.
    static constexpr ScreenTexts kVault{"Mein Tresor", "Mein Tresor", "Alle Zugänge. Ein guter Überblick."};
    static constexpr ScreenTexts kSecurityCheck{"Sicherheitscheck", "Sicherheitscheck",
                                                "Schwache und mehrfach verwendete Passwörter finden."};
    static constexpr ScreenTexts kGenerator{"Generator", "Passwort-Generator",
                                            "Neue Passwörter und Passphrasen erstellen."};
    static constexpr ScreenTexts kAssistant{"KI-Assistent", "KI-Assistent",
                                            "Unterstützung beim Organisieren und Verstehen."};
    static constexpr ScreenTexts kSettings{"Einstellungen", "Einstellungen", "Dein Tresor, so wie du ihn brauchst."};
    static constexpr ScreenTexts kRemote{"SSH & SFTP", "SSH & SFTP", "Terminal und Dateien direkt in deinem Kelvara."};
    switch (screen) {
        case Screen::Vault: return kVault;
        case Screen::SecurityCheck: return kSecurityCheck;
        case Screen::Generator: return kGenerator;
        case Screen::Assistant: return kAssistant;
        case Screen::Settings: return kSettings;
        case Screen::Remote: return kRemote;
    }
    // Reached only by a value outside the listed screens, which then gets the vault's texts.
    return kVault;
}

}  // namespace

const char* screen_navigation_label(Screen screen) { return texts_of(screen).navigation_label; }
const char* screen_title(Screen screen) { return texts_of(screen).title; }
const char* screen_subtitle(Screen screen) { return texts_of(screen).subtitle; }

}  // namespace kelvara
