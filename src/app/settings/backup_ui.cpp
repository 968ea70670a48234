// The settings section "Backup", the window "Einträge importieren" for backups and CSV files,
// and what the settings' file dialogs return.
#include <string>

#include "app/session/session_controller.hpp"
#include "app/widgets/icons.hpp"
#include "app/widgets/secret_field.hpp"
#include "app/settings/settings_ui.hpp"
#include "app/widgets/ui_recorder.hpp"
#include "app/widgets/widgets.hpp"
#include "vault/csv_import.hpp"

namespace kelvara {
namespace {

const FileFilter kVaultFilter{"Kelvara-Tresor", "klv"};

void open_import_window(SessionController& app, std::filesystem::path file, bool csv) {
    ImportWindow& w = app.settings.import;
    w.password.clear();
    w.code.clear();
    w.use_recovery_code = false;
    w.key_file.reset();
    w.preview.reset();
    w.error.reset();
    w.file = std::move(file);
    w.csv = csv;
    w.open = true;
}

void preview_from_inputs(SessionController& app) {
    ImportWindow& w = app.settings.import;
    if (const auto wait = app.retry_wait(); wait > 0) {
        w.error = "Bitte noch " + std::to_string(wait) + " Sekunden warten.";
        return;
    }
    auto preview = preview_backup(w.file, w.password.view(), w.key_file, {w.code.view(), w.use_recovery_code});
    if (!preview) {
        app.record_failed_attempt();
        w.code.clear();
        wipe_secret_field_state();
        w.error = preview.error();
        return;
    }
    w.preview = std::move(*preview);
    w.password.clear();
    w.code.clear();
    wipe_secret_field_state();
    w.error.reset();
}

void import_preview(SessionController& app) {
    ImportWindow& w = app.settings.import;
    if (!app.vault || !w.preview) return;
    auto imported = import_backup(*app.vault, *w.preview);
    if (!imported) {
        w.error = imported.error().text();
        return;
    }
    w = ImportWindow{};
    app.set_status(std::to_string(*imported) + " Einträge importiert");
}

void start_csv_import(SessionController& app, const std::filesystem::path& path) {
    auto entries = read_login_csv(path, app.clock().unix_now());
    if (!entries) {
        app.set_status("Import fehlgeschlagen: " + entries.error().text());
        return;
    }
    open_import_window(app, path, true);
    app.settings.import.preview = BackupPreview{std::move(*entries), {}};
}

void take_dialog_result(SessionController& app) {
    SettingsState& s = app.settings;
    auto chosen = s.picker.take_result();
    if (!chosen || !app.vault) return;
    const SettingsDialog dialog = std::exchange(s.dialog, SettingsDialog::None);
    switch (dialog) {
        case SettingsDialog::ExportBackup:
            if (auto exported = export_backup(*app.vault, *chosen))
                app.set_status("Backup gespeichert: " + chosen->string());
            else
                app.set_status("Fehlgeschlagen: " + exported.error().text());
            break;
        case SettingsDialog::ImportBackup: open_import_window(app, *chosen, false); break;
        case SettingsDialog::ImportCsv: start_csv_import(app, *chosen); break;
        case SettingsDialog::ImportKeyFile: s.import.key_file = *chosen; break;
        case SettingsDialog::KeyFile:
            s.chosen_key_file = *chosen;
            s.dialog = SettingsDialog::KeyFileBackup;
            s.picker.open_save("Verschlüsseltes Backup an einem anderen Ort speichern", kVaultFilter,
                               "kelvara-backup-geschuetzt.klv");
            break;
        case SettingsDialog::KeyFileBackup: {
            if (!s.chosen_key_file) break;
            auto activated = activate_key_file(*app.vault, s.key_file_password.view(), *s.chosen_key_file, *chosen);
            s.chosen_key_file.reset();
            if (!activated) {
                app.set_status(activated.error());
                break;
            }
            s.key_file_password.clear();
            wipe_secret_field_state();
            app.set_status("Schlüsseldatei aktiv. Backup wurde erfolgreich geöffnet.");
            break;
        }
        case SettingsDialog::None: break;
    }
}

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
        w = ImportWindow{};
        wipe_secret_field_state();
        return;
    }
    if (preview) preview_from_inputs(app);
    if (import) import_preview(app);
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
    take_dialog_result(app);
    draw_import_window(app);
    draw_file_picker(app.settings.picker);
}

}  // namespace kelvara
