#pragma once
// The vault second factor as the session controller runs it: the second unlock step, set-up,
// activation and removal of the phone authenticator, with the shared retry deadline.
namespace kelvara {

class SessionController;

// Unlock step 2: checks the code against the pending vault, records its use in the vault file
// and completes the unlock.
void confirm_second_factor(SessionController& app);

void start_mfa_setup(SessionController& app);
void activate_mfa(SessionController& app);
void discard_mfa_setup(SessionController& app);
void disable_mfa(SessionController& app);
void copy_recovery_codes(SessionController& app);
// Within five minutes of a recovery-code unlock the factor can be removed with the password alone.
bool recovery_reset_mode(const SessionController& app);

// Per frame: a set-up older than ten minutes is dropped.
void expire_mfa_setup(SessionController& app);
// The user picked another screen than Settings.
void leave_settings(SessionController& app);
// On lock: every settings input, the set-up and the import window go.
void reset_settings_state(SessionController& app);

}  // namespace kelvara
