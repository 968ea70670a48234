#include "app/settings/interchange_control.hpp"

#include "app/session/input_wipe.hpp"
#include "app/session/session_controller.hpp"
#include "interchange/kdbx_writer.hpp"
#include "util/text.hpp"

namespace kelvara {

void open_move_in_window(SessionController& app, const std::filesystem::path& file) {
    MoveInWindow& w = app.settings.move_in;
    w = MoveInWindow{};
    w.file = file;
    w.open = true;
    auto source = open_import_file(file);
    if (!source) {
        w.error = source.error();
        return;
    }
    w.source = std::move(*source);
    if (!w.source->needs_password) preview_move_in(app);
}

void preview_move_in(SessionController& app) {
    MoveInWindow& w = app.settings.move_in;
    if (!w.source || !app.vault) return;
    auto data = read_import(*w.source, w.password.view(), w.key_file, app.clock().unix_now());
    if (!data) {
        w.error = data.error();
        return;
    }
    auto plan = plan_import(app.vault->data, std::move(*data));
    if (!plan) {
        w.error = plan.error();
        return;
    }
    w.plan = std::move(*plan);
    // The file's bytes and its password are no longer needed.
    w.source.reset();
    w.password.clear();
    wipe_input_state();
    w.error.reset();
}

void import_move_in(SessionController& app) {
    MoveInWindow& w = app.settings.move_in;
    if (!app.vault || !w.plan) return;
    auto added = apply_import_plan(*app.vault, *w.plan);
    if (!added) {
        w.error = added.error().text();
        return;
    }
    const std::size_t present = w.plan->already_present;
    w = MoveInWindow{};
    std::string status = std::to_string(*added) + (*added == 1 ? " Eintrag importiert" : " Einträge importiert");
    if (present > 0) status += ", " + std::to_string(present) + (present == 1 ? " war" : " waren") + " schon im Tresor";
    app.set_status(status);
}

void close_move_in_window(SessionController& app) {
    app.settings.move_in = MoveInWindow{};
    wipe_input_state();
}

std::optional<std::string> kdbx_export_problem(SessionController& app) {
    const KdbxExportWindow& w = app.settings.kdbx_export;
    if (w.password.empty()) return "Bitte ein neues Passwort für die Exportdatei eingeben.";
    if (utf8_length(w.password.view()) < kMinExportPassword) return "Das Passwort braucht mindestens 8 Zeichen.";
    if (w.password.view() != w.repeat.view()) return "Die beiden Passwörter stimmen nicht überein.";
    if (!app.vault) return "Der Tresor ist gesperrt.";
    return std::nullopt;
}

void export_kdbx_to(SessionController& app, const std::filesystem::path& path) {
    KdbxExportWindow& w = app.settings.kdbx_export;
    if (!w.open || kdbx_export_problem(app)) return;
    KdbxExportOptions options;
    options.cipher = w.aes ? kdbx::Cipher::Aes256 : kdbx::Cipher::ChaCha20;
    auto written = write_kdbx_export(path, app.vault->data, w.password.view(), w.key_file, options, app.clock().unix_now(), false);
    if (!written) {
        w.error = "Export fehlgeschlagen: " + written.error();
        return;
    }
    const std::size_t count = app.vault->data.entries.size();
    close_kdbx_export_window(app);
    app.set_status(std::to_string(count) + " Einträge als KeePass-Datei exportiert: " + path.string());
}

void close_kdbx_export_window(SessionController& app) {
    app.settings.kdbx_export = KdbxExportWindow{};
    wipe_input_state();
}

}  // namespace kelvara
