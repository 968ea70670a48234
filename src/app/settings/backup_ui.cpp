// The settings section "Backup", the window "Einträge importieren" for backups and CSV files,
// and what the settings' file dialogs return.
#include <string>

#include "app/session/session_controller.hpp"
#include "app/settings/backup_control.hpp"
#include "app/widgets/icons.hpp"
#include "app/widgets/secret_field.hpp"
#include "app/settings/settings_ui.hpp"
#include "app/widgets/ui_recorder.hpp"
#include "app/widgets/widgets.hpp"
#include "vault/csv_import.hpp"

namespace kelvara {
namespace {

void draw_import_window(SessionController& app) {
    ImportWindow& w = app.settings.import;
    if (!w.open) return;
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos({display.x / 2, display.y / 2}, ImGuiCond_Appearing, {0.5f, 0.5f});
    ImGui::SetNextWindowSize({520, 0}, ImGuiCond_Appearing);
    bool open = true, cancelled = false, preview = false, import = false;
    if (ImGui::Begin("Einträge importieren###import-window", &open,
                     ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize)) {
        record_last_item(ItemKind::Window, "Einträge importieren");
        ImGui::PushTextWrapPos(500);
        ui_text_wrapped("Datei: " + w.file.string(), colors::kMainText);
        if (w.csv) {
            if (is_csv_file_name(w.file)) ui_text_wrapped("CSV-Dateien enthalten Passwörter im Klartext.", colors::kAccentText);
        } else if (!w.preview) {
            ui_text_wrapped("Backups werden nur gelesen. Ihr gespeicherter 2FA-Stand bleibt unverändert.");
            ui_text("Master-Passwort der Backup-Datei");
            secret_field("##import-password", w.password, {.width = 340});
            if (ui_button("Schlüsseldatei wählen …")) {
                app.settings.dialog = SettingsDialog::ImportKeyFile;
                app.settings.picker.open("Schlüsseldatei wählen", {"Kelvara-Schlüsseldatei", "klkey"});
            }
            if (w.key_file) {
                ImGui::SameLine();
                ui_text(w.key_file->filename().string(), colors::kSecondaryText);
                ImGui::SameLine();
                if (ui_button("Auswahl entfernen")) w.key_file.reset();
            }
            ui_text("Falls im Backup aktiviert: Handy-Authenticator-Code");
            if (ui_checkbox("Wiederherstellungscode verwenden", &w.use_recovery_code)) w.code.clear();
            secret_field("##import-code", w.code, {.width = 340, .max_chars = 64});
            if (ui_button("Vorschau anzeigen", !w.password.empty())) preview = true;
        }
        if (w.preview) ui_text_wrapped(describe_backup_preview(*w.preview), colors::kMainText);
        if (w.error) ui_text_wrapped(*w.error, colors::kErrorText);
        if (const auto wait = app.retry_wait(); wait > 0 && !w.preview) {
            ui_text("Nächster Versuch in " + std::to_string(wait) + " Sekunden.", colors::kErrorText);
            app.request_repaint_after(std::chrono::milliseconds(250));
        }
        ImGui::PopTextWrapPos();
        if (ui_button("Abbrechen")) cancelled = true;
        ImGui::SameLine();
        if (ui_button("Importieren", w.preview.has_value() && app.vault.has_value())) import = true;
    }
    ImGui::End();
    if (!open || cancelled) {
        close_import_window(app);
        return;
    }
    if (preview) preview_import_from_inputs(app);
    if (import) import_previewed_entries(app);
}

}  // namespace

void draw_backup_section(SessionController& app) {
    SettingsState& s = app.settings;
    ui_text("Backup", colors::kMainText, FontRole::Lead);
    const bool idle = !s.picker.own_open && !s.picker.native_running();
    if (ActionButton(kIconServer, "Verschlüsselt exportieren …", false, idle)) {
        s.dialog = SettingsDialog::ExportBackup;
        s.picker.open_save("Verschlüsselt exportieren", kVaultFilter, "kelvara-backup.klv");
    }
    ImGui::SameLine();
    if (ActionButton(kIconServer, "Backup importieren …", false, idle)) {
        s.dialog = SettingsDialog::ImportBackup;
        s.picker.open("Backup importieren", kVaultFilter);
    }
    ImGui::SameLine();
    if (ActionButton(kIconServer, "CSV importieren …", false, idle)) {
        s.dialog = SettingsDialog::ImportCsv;
        s.picker.open("CSV importieren", {"Login-CSV", "csv"});
    }
    ui_text_wrapped("Ein Backup benötigt beim Import das Master-Passwort, mit dem es erstellt wurde. Bitte einen neuen "
                    "Dateinamen wählen.",
                    colors::kSecondaryText, FontRole::Small);
}

void draw_settings_windows(SessionController& app) {
    if (!app.vault) return;
    take_settings_dialog_result(app);
    draw_import_window(app);
    draw_file_picker(app.settings.picker);
}

}  // namespace kelvara
