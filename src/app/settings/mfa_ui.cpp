// The settings section "Handy-Authenticator für diesen Tresor": set-up with QR code and
// recovery codes, the active state and its removal.
#include <string>

#include "app/session/session_controller.hpp"
#include "app/settings/mfa_control.hpp"
#include "app/widgets/qr_code.hpp"
#include "app/widgets/secret_field.hpp"
#include "app/widgets/secret_label.hpp"
#include "app/settings/settings_ui.hpp"
#include "app/widgets/widgets.hpp"

namespace kelvara {
namespace {

void small(std::string_view text) { ui_text_wrapped(text, colors::kSecondaryText, FontRole::Small); }

// The password typed here goes into the field that removal uses too; start_mfa_setup clears it
// whether or not it was right.
void draw_not_active(SessionController& app) {
    ui_text("Der Handy-Authenticator ist noch nicht aktiviert.");
    ui_text("Aktuelles Master-Passwort zur Einrichtung");
    secret_field("##mfa-password", app.settings.mfa_password, {.width = 340});
    if (ui_button("Handy-Authenticator einrichten") && !app.retry_blocked() && app.vault) start_mfa_setup(app);
}

// Needs s.mfa_setup to be set, which draw_authenticator_section checks. Both activate_mfa and
// discard_mfa_setup can destroy the data that setup refers to, so their buttons have to stay below
// the last use of setup.
void draw_setup(SessionController& app) {
    SettingsState& s = app.settings;
    const MfaSetupData& setup = s.mfa_setup->data;
    ui_text("Einrichtung läuft · noch nicht aktiviert", colors::kAccentText);
    ui_text_wrapped("1. Scanne diesen QR-Code mit deiner Handy-App. Speichere diesen Tresor-Code nicht als Eintrag im "
                    "selben Kelvara.",
                    colors::kMainText);
    // The link contains the secret, so it is built anew for each frame and lives only as long as
    // this if statement.
    if (auto link = mfa_setup_link(kMfaAccountName, setup.secret))
        draw_setup_qr(link->view());
    else
        ui_text_wrapped(link.error(), colors::kErrorText);
    if (ui_collapsing("Schlüssel manuell eingeben")) {
        // The secret is revealed as text only while the section is unfolded.
        if (auto secret = setup.secret.reveal()) draw_revealed_secret(secret->view(), colors::kMainText, FontRole::Monospace);
        small("Zeitbasiert (TOTP), SHA-1, 6 Ziffern, 30 Sekunden.");
    }
    ui_text_wrapped("2. Bewahre diese zehn Wiederherstellungscodes getrennt auf. Jeder Code ersetzt den Handy-Code "
                    "genau einmal; das Master-Passwort bleibt nötig.",
                    colors::kMainText);
    // Reveals one code at a time: shown is gone before the next code is read.
    for (const auto& code : setup.recovery_codes)
        if (auto shown = code.reveal()) draw_revealed_secret(shown->view(), colors::kMainText, FontRole::Monospace);
    if (ui_button("Wiederherstellungscodes kopieren")) copy_recovery_codes(app);
    ui_checkbox("Ich habe die Wiederherstellungscodes getrennt gesichert.", &s.mfa_codes_saved);
    ui_text_wrapped("3. Bestätige einen aktuellen 6-stelligen Code aus deiner Handy-App.", colors::kMainText);
    // Six characters are enough because activate_mfa accepts only a phone code, never a recovery
    // code.
    secret_field("##mfa-setup-code", s.mfa_code, {.width = 200, .max_chars = 6});
    if (ui_button("Handy-Authenticator aktivieren", s.mfa_codes_saved && !app.retry_blocked())) activate_mfa(app);
    ImGui::SameLine();
    if (ui_button("Einrichtung verwerfen")) discard_mfa_setup(app);
}

// Needs an open vault with an active factor and reads both without a check;
// draw_authenticator_section makes sure of them.
void draw_active(SessionController& app) {
    SettingsState& s = app.settings;
    // The vault keeps only hashes of the recovery codes, so their number can be shown here but not
    // the codes themselves.
    ui_text("Aktiv · " + std::to_string(app.vault->data.mfa->recovery_hashes.size()) +
                " unbenutzte Wiederherstellungscodes",
            colors::kStatusDot);
    small("Handywechsel: mit Master-Passwort und frischem Code (oder Wiederherstellungscode) deaktivieren, danach neu "
          "einrichten. Anschließend ein neues verschlüsseltes Backup erstellen.");
    // Read once, so the hint and the form below agree within a frame. disable_mfa asks again at
    // the click and decides by its own answer.
    const bool recovery_mode = recovery_reset_mode(app);
    if (recovery_mode)
        ui_text_wrapped("Mit Wiederherstellungscode entsperrt: Du kannst den Handy-Authenticator innerhalb von fünf "
                        "Minuten mit erneuter Eingabe des Master-Passworts zurücksetzen.",
                        colors::kAccentText);
    if (!ui_collapsing("Handy-Authenticator deaktivieren / wechseln")) return;
    ui_text("Aktuelles Master-Passwort");
    // Has the same ID and buffer as the field in draw_not_active. They cannot clash, because only
    // one of the two forms is drawn in a frame.
    secret_field("##mfa-password", s.mfa_password, {.width = 340});
    if (recovery_mode) {
        if (ui_button("Nach Wiederherstellung deaktivieren")) disable_mfa(app);
        return;
    }
    // Switching the kind of proof empties the field, so a half-typed phone code is not sent as a
    // recovery code or the other way round.
    if (ui_checkbox("Wiederherstellungscode verwenden", &s.mfa_use_recovery_code)) s.mfa_code.clear();
    ui_text(s.mfa_use_recovery_code ? "Unbenutzter Wiederherstellungscode" : "Frischer 6-stelliger Handy-Code");
    // The field takes either kind of code, so it cannot be limited to the six digits of a phone
    // code as in the set-up.
    secret_field("##mfa-disable-code", s.mfa_code, {.width = 340, .max_chars = 64});
    if (ui_button("Mit beiden Nachweisen deaktivieren")) disable_mfa(app);
}

}  // namespace

void draw_authenticator_section(SessionController& app) {
    ui_text("Handy-Authenticator für diesen Tresor", colors::kMainText, FontRole::Lead);
    ui_text_wrapped("Zusätzlich zum Master-Passwort: ein zeitbasierter Code aus einer separaten Authenticator-App auf "
                    "deinem Handy.",
                    colors::kMainText);
    small("Schutz für den normalen App-Zugang. Wer die Tresordatei und das Master-Passwort besitzt, kann diese lokale "
          "Abfrage mit anderer Software umgehen. Eine separate Schlüsseldatei schützt auch die Entschlüsselung.");
    // The order matters: an active factor comes before a running set-up, and each function relies
    // on the test that led to it. A button inside may change this state, so the lines below read
    // only the error and the retry wait, not the vault or the set-up.
    if (app.vault && app.vault->data.mfa)
        draw_active(app);
    else if (app.settings.mfa_setup)
        draw_setup(app);
    else
        draw_not_active(app);
    // Drawn after the form, so an error from a click appears in the same frame.
    if (app.settings.mfa_error) ui_text_wrapped(*app.settings.mfa_error, colors::kErrorText);
    if (const auto wait = app.retry_wait(); wait > 0) {
        ui_text("Nächster Versuch in " + std::to_string(wait) + " Sekunden.", colors::kErrorText);
        // The countdown has to move without input. Four frames a second keep the displayed second
        // at most about a quarter of a second behind.
        app.request_repaint_after(std::chrono::milliseconds(250));
    }
    small("Backups enthalten den damaligen 2FA-Stand. Alte Kopien können zuvor verbrauchte Codes oder noch keine 2FA "
          "enthalten. Bewahre auch Backups sicher auf.");
}

}  // namespace kelvara
