/*
 * Draws the settings screen anew each frame as one card: draw_settings fixes the order of the
 * sections, and the helpers above it fill some of them. What the user types stays in app.settings
 * between frames, the same state has_unsaved_edits looks at before an update may be installed. The
 * buttons here act within the frame of the click: they change the vault directly, or open a picker
 * whose choice is not read here. The outcome of a password change reaches the user through
 * set_status.
 */
#include "app/settings/settings_ui.hpp"

#include <string>

#include "app/shell/about_documents.hpp"
#include "app/session/session_controller.hpp"
#include "app/tools/assistant_ui.hpp"
#include "app/widgets/secret_field.hpp"
#include "app/settings/updates_ui.hpp"
#include "app/widgets/widgets.hpp"
#include "util/text.hpp"

namespace kelvara {
namespace {

void heading(const char* text) { ui_text(text, colors::kMainText, FontRole::Lead); }

void small(std::string_view text) { ui_text_wrapped(text, colors::kSecondaryText, FontRole::Small); }

void draw_security(SessionController& app) {
    heading("Sicherheit");
    // is_locked speaks of the key's memory pages being held out of swap, not of a locked vault.
    // One unpinned key, the vault's own or the optional one from the key file, is enough for the
    // warning; without an open vault it stays away.
    const bool key_unlocked = app.vault && (!app.vault->key.is_locked() ||
                                            (app.vault->key_file_key && !app.vault->key_file_key->is_locked()));
    if (key_unlocked) ui_text_wrapped("Das System konnte die Schlüsselseiten nicht gegen Auslagerung sperren.");
    if (!app.session_monitor_active()) ui_text_wrapped(kSessionMonitorUnavailableHint);
    ImGui::SetNextItemWidth(320);
    // AlwaysClamp holds the limits for typed values as well: Ctrl+click lets the user enter a
    // number, and 500 becomes 60 while 2 becomes 5.
    ImGui::SliderInt("Zwischenablage löschen nach (Sekunden)", &app.clipboard_clear_seconds, 5, 60, "%d",
                     ImGuiSliderFlags_AlwaysClamp);
    ImGui::SetNextItemWidth(320);
    ImGui::SliderInt("Auto-Sperre bei Inaktivität (Min., 0 = aus)", &app.auto_lock_minutes, 0, 60, "%d",
                     ImGuiSliderFlags_AlwaysClamp);
    space(16);
    separator();
}

// The checks run from the inputs to the vault, and each failure returns with both fields
// untouched, so the user can correct them and press again. A length of seven is refused, eight
// goes on to the comparison.
void change_master_password_from_inputs(SessionController& app) {
    SettingsState& s = app.settings;
    if (utf8_length(s.new_password.view()) < 8) {
        app.set_status("Neues Passwort sollte mindestens 8 Zeichen haben.");
        return;
    }
    if (s.new_password.view() != s.new_password_repeat.view()) {
        app.set_status("Passwörter stimmen nicht überein.");
        return;
    }
    if (!app.vault) return;
    if (auto changed = change_master_password(*app.vault, s.new_password.view()); !changed) {
        app.set_status("Fehler: " + changed.error().text());
        return;
    }
    // Reached only after the change succeeded. Fields left filled would count as unsaved edits and
    // keep the install button in the update window disabled.
    s.new_password.clear();
    s.new_password_repeat.clear();
    wipe_secret_field_state();
    app.set_status("Master-Passwort geändert");
}

void draw_master_password(SessionController& app) {
    heading("Master-Passwort ändern");
    secret_field("##settings-new-password", app.settings.new_password, {.hint = "Neues Master-Passwort", .width = 320});
    secret_field("##settings-new-password-repeat", app.settings.new_password_repeat,
                 {.hint = "Wiederholen", .width = 320});
    if (ui_button("Master-Passwort ändern")) change_master_password_from_inputs(app);
}

void draw_key_file(SessionController& app) {
    heading("Schlüsseldatei als zweiter Faktor");
    if (app.vault && app.vault->key_file_key) {
        ui_text_wrapped("Aktiv. Zum Öffnen des Tresors und neuer Backups brauchst du Passwort und Schlüsseldatei.",
                        colors::kMainText);
        small("Bewahre eine Kopie der Schlüsseldatei getrennt vom Tresor auf.");
        return;
    }
    small("Speichere die neue Schlüsseldatei getrennt vom Tresor und vom Backup, etwa auf einem USB-Stick.");
    small("Die App prüft das neue Backup, bevor sie den Tresor umstellt. Ältere Backups behalten ihren bisherigen "
          "Schutz.");
    SettingsState& s = app.settings;
    secret_field("##settings-key-file-password", s.key_file_password, {.hint = "Aktuelles Master-Passwort", .width = 320});
    if (ui_button("Schlüsseldatei einrichten …", !s.key_file_password.empty())) {
        // An earlier choice is dropped before the dialog opens, so a file left from a previous
        // attempt cannot pass for this one's answer.
        s.chosen_key_file.reset();
        s.dialog = SettingsDialog::KeyFile;
        s.picker.open_save("Schlüsseldatei getrennt aufbewahren", {"Kelvara-Schlüsseldatei", "klkey"},
                           "orvens-tresor.klkey");
    }
}

void draw_about() {
    heading("Über Orvens Kelvara");
    ui_text_wrapped("Norlan stellt Orvens Kelvara kostenlos bereit und entwickelt es weiter. Die Nutzung erfolgt "
                    "nach den Nutzungs- und Haftungshinweisen unten.");
    for (const AboutDocument& document : about_documents()) {
        if (!ui_collapsing(document.title)) continue;
        const std::string id = std::string("about-") + document.title;
        const float wrap = ImGui::GetContentRegionAvail().x - 20;
        // Short texts get a box of their own height plus 16 pixels, long ones stop at 260 and
        // scroll: 100 becomes 116, 400 becomes 260.
        const float height = std::min(260.0f, ImGui::CalcTextSize(document.text, nullptr, false, wrap).y + 16);
        if (ImGui::BeginChild(id.c_str(), {0, height}, true, ImGuiWindowFlags_NoSavedSettings))
            ui_text_wrapped(document.text, colors::kSecondaryText, FontRole::Small);
        // ImGui wants EndChild even when BeginChild returned false, so only the text hangs on the
        // condition.
        ImGui::EndChild();
    }
}

void draw_vault_info(SessionController& app) {
    heading("Tresor");
    ui_text_wrapped("Datei: " + app.vault_path().string());
    if (app.vault) ui_text("Einträge: " + std::to_string(app.vault->data.entries.size()), colors::kSecondaryText);
    small("Speicherort: Lege den Tresor zum Beispiel in einen Ordner, den Syncthing oder Nextcloud mit deinen anderen "
          "Rechnern abgleicht. Änderungen von dort führt Kelvara automatisch zusammen.");
    // Disabled while a native dialog is up, so a second click cannot start another. The picker is
    // the one in app.unlock; this screen only opens it.
    if (ui_button("Speicherort ändern …", !app.unlock.location_picker.native_running()))
        app.unlock.location_picker.open_folder("Ordner für den Tresor wählen");
}

}  // namespace

void draw_settings(SessionController& app) {
    begin_card(ImGui::GetContentRegionAvail().x);
    // Sections of later features take their places between these.
    draw_update_settings_section(app);
    space(12);
    draw_security(app);
    space(12);
    draw_authenticator_section(app);
    space(12);
    space(12);
    draw_assistant_section(app);
    space(12);
    draw_bridge_section(app);
    space(12);
    draw_master_password(app);
    space(12);
    draw_key_file(app);
    space(12);
    draw_ssh_agent_section(app);
    space(12);
    draw_backup_section(app);
    space(12);
    draw_move_section(app);
    space(12);
    draw_about();
    space(12);
    draw_vault_info(app);
    end_card();
}

}  // namespace kelvara
