/*
 * Runs the vault's second factor in two places: as the second unlock step, where a correct code
 * turns app.pending into the open vault, and in the settings, where it is set up, activated and
 * removed. A new secret stays in app.settings.mfa_setup until activate_mfa has checked a first
 * code and stored it in the vault; leaving the settings, a timeout or a lock drops it before that.
 * Password and code checks run in a lambda, so the inputs are cleared in one place after success
 * and failure alike. Failures of all these steps go through app.record_failed_attempt, and
 * app.retry_blocked holds each of them back.
 */
#include "app/settings/mfa_control.hpp"

#include "app/session/session_controller.hpp"
#include "app/session/input_wipe.hpp"

namespace kelvara {
namespace {

Result<std::uint64_t> unix_seconds(const SessionController& app) {
    const std::int64_t now = app.clock().unix_now();
    // A clock before 1970 gives a negative value, which the cast would wrap: -1 would become
    // 18446744073709551615.
    if (now < 0) return fail("Bitte die Systemzeit korrigieren.");
    return static_cast<std::uint64_t>(now);
}

Status check_password(const UnlockedVault& vault, const SecretText& password) {
    if (auto ok = verify_master_password(vault, password.view()); !ok) return fail(ok.error().text());
    return {};
}

// Called after a completed activation or removal. Merely starting a set-up leaves the count as it
// is, although the password was right.
void reset_retry(SessionController& app) {
    app.failed_attempts = 0;
    app.retry_deadline.reset();
}

}  // namespace

void confirm_second_factor(SessionController& app) {
    if (app.retry_blocked() || !app.pending) return;
    if (app.now() - app.pending->stored_at >= kPendingLifetime) {
        // The message is set after locking, so nothing that lock_session resets can remove it.
        app.lock_session();
        app.unlock_error = "Bitte erneut mit dem Master-Passwort beginnen.";
        return;
    }
    UnlockedVault& pending = app.pending->vault;
    // The result carries two answers: whether the check succeeded, and, if so, whether a recovery
    // code (true) or a phone code (false) was used.
    auto used = [&]() -> Result<bool> {
        if (!pending.data.mfa) return fail("Für diesen Tresor ist keine 2FA eingerichtet.");
        auto now = unix_seconds(app);
        if (!now) return fail(now.error());
        // The check marks the step or code as used in a copy. If storing that copy fails, the
        // vault stays pending instead of opening with a use that was never saved.
        MfaState copy = *pending.data.mfa;
        auto recovery = verify_second_factor(copy, {app.mfa_code.view(), app.use_recovery_code}, *now);
        if (!recovery) return recovery;
        // The used step or code is in the vault file before the vault opens.
        if (auto stored = store_mfa(pending, std::move(copy)); !stored) return fail(stored.error());
        return *recovery;
    }();
    app.mfa_code.clear();
    wipe_input_state();
    if (used) {
        // Moved out first, because resetting app.pending destroys the vault that the reference
        // pending points to.
        UnlockedVault opened = std::move(app.pending->vault);
        app.pending.reset();
        app.complete_unlock(std::move(opened));
        if (*used) {
            // Set after complete_unlock, so the settings screen and this status have the last
            // word. The time starts the period that recovery_reset_mode measures.
            app.settings.recovery_unlock_at = app.now();
            app.screen = Screen::Settings;
            app.set_status("Wiederherstellungscode verbraucht. Prüfe deinen Handy-Authenticator in den Einstellungen.");
        }
        return;
    }
    app.record_failed_attempt();
    // With a count of 4 the pending vault stays and another code can be tried; at 5 it is dropped
    // and the user starts again with the master password.
    if (app.failed_attempts < 5) {
        app.unlock_error = used.error();
        return;
    }
    std::string text = used.error() + " Bitte erneut mit dem Master-Passwort beginnen.";
    app.discard_pending();
    app.unlock_error = std::move(text);
}

void start_mfa_setup(SessionController& app) {
    SettingsState& s = app.settings;
    if (app.retry_blocked() || !app.vault || app.vault->data.mfa || s.mfa_setup) return;
    auto started = [&]() -> Status {
        if (auto ok = check_password(*app.vault, s.mfa_password); !ok) return ok;
        auto data = new_mfa_setup();
        if (!data) return fail(data.error());
        s.mfa_setup.emplace(MfaSetupState{std::move(*data), app.now()});
        return {};
    }();
    s.mfa_password.clear();
    wipe_input_state();
    if (!started) {
        app.record_failed_attempt();
        s.mfa_error = started.error();
        return;
    }
    s.mfa_error.reset();
    s.mfa_code.clear();
    // A tick given for an earlier set-up must not vouch for the new codes.
    s.mfa_codes_saved = false;
}

void activate_mfa(SessionController& app) {
    SettingsState& s = app.settings;
    if (!app.vault || !s.mfa_setup || !s.mfa_codes_saved || app.retry_blocked()) return;
    // Checked here as well as in expire_mfa_setup, so activation does not depend on which runs
    // first in a frame. At 599 seconds it still works, at 600 it has expired.
    if (app.now() - s.mfa_setup->started >= kMfaSetupLifetime) {
        discard_mfa_setup(app);
        s.mfa_code.clear();
        s.mfa_error = "Einrichtung abgelaufen. Bitte erneut beginnen.";
        return;
    }
    auto activated = [&]() -> Status {
        auto now = unix_seconds(app);
        if (!now) return fail(now.error());
        if (app.vault->data.mfa) return fail("Tresor-2FA ist bereits aktiviert.");
        // The check runs on the state that is then stored, so the step of this first code is
        // already used. That is why the closing status asks for a new code at the next unlock.
        MfaState candidate;
        candidate.secret = s.mfa_setup->data.secret;
        candidate.recovery_hashes = s.mfa_setup->data.recovery_hashes;
        // The false rules out recovery codes: only a phone code proves that the app holds the
        // secret.
        if (auto ok = verify_second_factor(candidate, {s.mfa_code.view(), false}, *now); !ok) return fail(ok.error());
        return store_mfa(*app.vault, std::move(candidate));
    }();
    s.mfa_code.clear();
    wipe_input_state();
    if (!activated) {
        app.record_failed_attempt();
        s.mfa_error = activated.error();
        return;
    }
    discard_mfa_setup(app);
    reset_retry(app);
    s.mfa_error.reset();
    app.set_status("Handy-Authenticator aktiviert. Beim nächsten Entsperren einen neuen Code verwenden.");
}

void discard_mfa_setup(SessionController& app) {
    if (!app.settings.mfa_setup) return;
    // The recovery codes may still be on the clipboard.
    clear_clipboard_if_ours(app.clipboard);
    app.settings.mfa_setup.reset();
    app.settings.mfa_codes_saved = false;
}

bool recovery_reset_mode(const SessionController& app) {
    const auto& at = app.settings.recovery_unlock_at;
    // True at 299 seconds after the unlock, false at 300, and false when no recovery code was
    // used.
    return at && app.now() - *at < kRecoveryResetWindow;
}

void disable_mfa(SessionController& app) {
    SettingsState& s = app.settings;
    if (!app.vault || app.retry_blocked()) return;
    // Read once before the password check, so the period cannot run out halfway through the
    // removal.
    const bool recovery_mode = recovery_reset_mode(app);
    auto disabled = [&]() -> Status {
        if (auto ok = check_password(*app.vault, s.mfa_password); !ok) return ok;
        if (!app.vault->data.mfa) return fail("Für diesen Tresor ist keine 2FA eingerichtet.");
        if (!recovery_mode) {
            auto now = unix_seconds(app);
            if (!now) return fail(now.error());
            MfaState copy = *app.vault->data.mfa;
            if (auto ok = verify_second_factor(copy, {s.mfa_code.view(), s.mfa_use_recovery_code}, *now); !ok)
                return fail(ok.error());
        }
        return store_mfa(*app.vault, std::nullopt);
    }();
    s.mfa_password.clear();
    s.mfa_code.clear();
    wipe_input_state();
    if (!disabled) {
        app.record_failed_attempt();
        s.mfa_error = disabled.error();
        return;
    }
    discard_mfa_setup(app);
    // Ends the recovery period at once. Otherwise, after a removal at minute 1 and a new
    // activation at minute 2, the new factor could be removed with the password alone until minute
    // 5.
    s.recovery_unlock_at.reset();
    s.mfa_use_recovery_code = false;
    s.mfa_error.reset();
    reset_retry(app);
    app.set_status("Handy-Authenticator deaktiviert. Für ein neues Handy erneut einrichten.");
}

void copy_recovery_codes(SessionController& app) {
    SettingsState& s = app.settings;
    if (!s.mfa_setup) return;
    WipedBuffer all(400);
    for (const auto& code : s.mfa_setup->data.recovery_codes) {
        auto shown = code.reveal();
        if (!shown) {
            // Giving up before copy_secret means the clipboard never gets an incomplete list.
            s.mfa_error = "Wiederherstellungscodes konnten nicht kopiert werden.";
            return;
        }
        all.append(shown->view());
        all.push_back('\n');
    }
    if (!app.copy_secret(all.view())) s.mfa_error = "Wiederherstellungscodes konnten nicht kopiert werden.";
}

void expire_mfa_setup(SessionController& app) {
    if (!app.settings.mfa_setup) return;
    // Without input no frame might be drawn, so a running set-up asks for one each second to
    // notice its own end.
    app.request_repaint_after(std::chrono::seconds(1));
    if (app.now() - app.settings.mfa_setup->started < kMfaSetupLifetime) return;
    discard_mfa_setup(app);
    app.set_status("Authenticator-Einrichtung abgelaufen. Noch nicht aktivierte Daten wurden verworfen.");
}

// Keeps recovery_unlock_at, so a user who returns within the period can still remove the factor
// with the password alone; reset_settings_state clears it.
void leave_settings(SessionController& app) {
    SettingsState& s = app.settings;
    discard_mfa_setup(app);
    s.mfa_password.clear();
    s.mfa_code.clear();
    s.mfa_codes_saved = false;
    s.mfa_use_recovery_code = false;
    s.mfa_error.reset();
    wipe_input_state();
}

void reset_settings_state(SessionController& app) {
    SettingsState& s = app.settings;
    s.mfa_setup.reset();
    s.mfa_password.clear();
    s.mfa_code.clear();
    s.mfa_codes_saved = false;
    s.mfa_use_recovery_code = false;
    s.mfa_error.reset();
    s.recovery_unlock_at.reset();
    s.new_password.clear();
    s.new_password_repeat.clear();
    s.key_file_password.clear();
    s.chosen_key_file.reset();
    // Cancelled so that a path picked before the lock is not taken up afterwards.
    s.picker.cancel();
    s.dialog = SettingsDialog::None;
    s.import = ImportWindow{};
}

}  // namespace kelvara
