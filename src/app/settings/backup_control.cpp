#include "app/settings/backup_control.hpp"

#include <string>

#include "app/session/input_wipe.hpp"
#include "app/session/session_controller.hpp"
#include "vault/csv_import.hpp"

namespace kelvara {
namespace {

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

void start_csv_import(SessionController& app, const std::filesystem::path& path) {
    auto entries = read_login_csv(path, app.clock().unix_now());
    if (!entries) {
        app.set_status("Import fehlgeschlagen: " + entries.error().text());
        return;
    }
    open_import_window(app, path, true);
    app.settings.import.preview = BackupPreview{std::move(*entries), {}};
}

}  // namespace

void preview_import_from_inputs(SessionController& app) {
    ImportWindow& w = app.settings.import;
    if (const auto wait = app.retry_wait(); wait > 0) {
        w.error = "Bitte noch " + std::to_string(wait) + " Sekunden warten.";
        return;
    }
    auto preview = preview_backup(w.file, w.password.view(), w.key_file, {w.code.view(), w.use_recovery_code});
    if (!preview) {
        app.record_failed_attempt();
        w.code.clear();
        wipe_input_state();
        w.error = preview.error();
        return;
    }
    w.preview = std::move(*preview);
    w.password.clear();
    w.code.clear();
    wipe_input_state();
    w.error.reset();
}

void import_previewed_entries(SessionController& app) {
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

void take_settings_dialog_result(SessionController& app) {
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
            wipe_input_state();
            app.set_status("Schlüsseldatei aktiv. Backup wurde erfolgreich geöffnet.");
            break;
        }
        case SettingsDialog::None: break;
    }
}

void close_import_window(SessionController& app) {
    app.settings.import = ImportWindow{};
    wipe_input_state();
}

}  // namespace kelvara
