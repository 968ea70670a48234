// The settings section "Umzug: Import und Export", the window "Importieren" with its preview,
// and the window "Als KeePass-Datei exportieren".
#include <string>

#include "app/session/session_controller.hpp"
#include "app/settings/interchange_control.hpp"
#include "app/settings/settings_ui.hpp"
#include "app/widgets/icons.hpp"
#include "app/widgets/secret_field.hpp"
#include "app/widgets/ui_recorder.hpp"
#include "app/widgets/widgets.hpp"

namespace kelvara {
namespace {

const FileFilter kAnyFile{"Alle Dateien", ""};

// Starts a dialog and tells whether its content should be drawn. ImGui sets open to false when the
// title bar's close button is pressed. The part of title_and_id from "###" on alone makes the
// window's ID, so the visible title can change without ImGui treating it as a new window.
bool begin_dialog(const char* title_and_id, const char* title, bool& open) {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    // The pivot of 0.5 puts the window's middle at the display's centre: at (640, 360) on a 1280 x
    // 720 display. It applies only when the window appears, so the user can drag it afterwards.
    ImGui::SetNextWindowPos({display.x / 2, display.y / 2}, ImGuiCond_Appearing, {0.5f, 0.5f});
    // A fixed width: the height follows the content, so a preview or message that a worker
    // brings (without input) needs no frames of the width settling to be readable.
    ImGui::SetNextWindowSize({560, 0}, ImGuiCond_Always);
    const bool shown = ImGui::Begin(title_and_id, &open,
                                    ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize);
    if (shown) record_last_item(ItemKind::Window, title);
    return shown;
}

// Shared by the import and the export window. The chosen path does not come back here: dialog
// records which question the one picker is answering, so the path can later be given to the right
// window.
void key_file_row(SessionController& app, std::optional<std::filesystem::path>& key_file, SettingsDialog dialog) {
    if (ui_button("Schlüsseldatei wählen …")) {
        app.settings.dialog = dialog;
        app.settings.picker.open("Schlüsseldatei wählen", kAnyFile);
    }
    if (key_file) {
        ImGui::SameLine();
        ui_text(key_file->filename().string(), colors::kSecondaryText);
        ImGui::SameLine();
        if (ui_button("Auswahl entfernen")) key_file.reset();
    }
}

void draw_move_in_window(SessionController& app) {
    MoveInWindow& w = app.settings.move_in;
    if (!w.open) return;
    // Buttons only set these flags while the window is drawn, and the actions run after
    // ImGui::End, so no action changes w between the widgets that read it. ImGui gets a local open
    // instead of w.open, so the title bar's close button takes the same path as "Abbrechen".
    bool open = true, cancelled = false, preview = false, import = false;
    if (begin_dialog("Importieren###move-in-window", "Importieren", open)) {
        ImGui::PushTextWrapPos(540);
        ui_text_wrapped("Datei: " + w.file.string(), colors::kMainText);
        if (w.format) {
            ui_text_wrapped("Erkannt: " + std::string(import_format_name(*w.format)), colors::kSecondaryText);
            if (*w.format == ImportFormat::Csv)
                ui_text_wrapped("CSV-Dateien enthalten Passwörter im Klartext.", colors::kAccentText);
            if (*w.format == ImportFormat::OnePassword)
                ui_text_wrapped("1PUX-Exporte enthalten Passwörter im Klartext.", colors::kAccentText);
        }
        // These inputs go away once a plan exists, so a preview on screen cannot be replaced by a
        // second try with another password.
        if (w.source && w.source->needs_password && !w.plan) {
            ui_text("Passwort der Datei");
            if (secret_field("##move-in-password", w.password, {.width = 340, .enter_returns_true = true})) preview = true;
            if (w.source->takes_key_file) key_file_row(app, w.key_file, SettingsDialog::MoveInKeyFile);
            // A key file alone is enough, because a KeePass database can be locked without a
            // password.
            if (ui_button("Vorschau anzeigen", !w.password.empty() || w.key_file.has_value())) preview = true;
        }
        if (move_in_busy(app)) ui_text("Die Datei wird entschlüsselt und gelesen …", colors::kSecondaryText);
        if (w.plan) {
            ui_text("Vorschau", colors::kMainText, FontRole::Lead);
            ui_text_wrapped(describe_import_plan(*w.plan), colors::kMainText);
            ui_text_wrapped("Erst „Importieren“ speichert, in einem Schritt. Vorhandene Einträge bleiben unverändert.");
        }
        if (w.error) ui_text_wrapped(*w.error, colors::kErrorText);
        ImGui::PopTextWrapPos();
        if (ui_button("Abbrechen")) cancelled = true;
        ImGui::SameLine();
        // A preview with nothing to add can be read but not saved. The vault has to be open
        // because the new entries go into it.
        const bool ready = w.plan && !w.plan->entries.empty() && app.vault;
        if (ui_button("Importieren", ready)) import = true;
    }
    // ImGui needs End after every Begin, even when begin_dialog returned false for a collapsed or
    // hidden window.
    ImGui::End();
    // Closing wins over a preview or import asked for in the same frame.
    if (!open || cancelled) {
        close_move_in_window(app);
        return;
    }
    if (preview) preview_move_in(app);
    if (import) import_move_in(app);
}

// "Exportieren …" only opens the save dialog. Encryption starts in export_kdbx_to once a target is
// chosen, so the window and its passwords have to stay until then.
void draw_kdbx_export_window(SessionController& app) {
    KdbxExportWindow& w = app.settings.kdbx_export;
    if (!w.open) return;
    bool open = true, cancelled = false, save = false;
    if (begin_dialog("Als KeePass-Datei exportieren###kdbx-export-window", "Als KeePass-Datei exportieren", open)) {
        ImGui::PushTextWrapPos(540);
        ui_text_wrapped("Achtung: Die Exportdatei enthält jedes Geheimnis dieses Tresors – Passwörter, API-Keys, "
                        "SSH-Schlüssel und Authenticator-Schlüssel. Sie ist nur durch das Passwort (und die "
                        "Schlüsseldatei) geschützt, die du hier wählst, nicht durch dein Master-Passwort.",
                        colors::kAccentText);
        ui_text("Neues Passwort für die Exportdatei");
        secret_field("##export-password", w.password, {.width = 340});
        ui_text("Passwort wiederholen");
        secret_field("##export-repeat", w.repeat, {.width = 340});
        ui_text_wrapped("Optional: eine Schlüsseldatei, die KeePassXC zusätzlich verlangt.");
        key_file_row(app, w.key_file, SettingsDialog::ExportKdbxKeyFile);
        ui_checkbox("AES-256 statt ChaCha20 verwenden", &w.aes);
        ui_text_wrapped("KDBX 4 mit Argon2id (64 MiB). Projekte werden zu Gruppen, Einmalcodes zu otp-Feldern, "
                        "SSH-Schlüssel zu KeeAgent-Anhängen.",
                        colors::kSecondaryText, FontRole::Small);
        // Asked after the fields are drawn, so it judges this frame's input. The same answer
        // drives the message and the button.
        const auto problem = kdbx_export_problem(app);
        // A freshly opened window shows no complaint about empty fields: the message waits for the
        // first character in either one, while the button is disabled from the start.
        if (problem && (!w.password.empty() || !w.repeat.empty())) ui_text_wrapped(*problem, colors::kErrorText);
        if (kdbx_export_busy(app)) ui_text("Die Exportdatei wird verschlüsselt …", colors::kSecondaryText);
        if (w.error) ui_text_wrapped(*w.error, colors::kErrorText);
        ImGui::PopTextWrapPos();
        if (ui_button("Abbrechen")) cancelled = true;
        ImGui::SameLine();
        if (ui_button("Exportieren …", !problem && !kdbx_export_busy(app))) save = true;
    }
    ImGui::End();
    if (!open || cancelled) {
        close_kdbx_export_window(app);
        return;
    }
    if (save) {
        app.settings.dialog = SettingsDialog::ExportKdbx;
        app.settings.picker.open_save("Als KeePass-Datei exportieren", {"KeePass-Datenbank", "kdbx"}, "kelvara-export.kdbx");
    }
}

}  // namespace

void draw_move_section(SessionController& app) {
    SettingsState& s = app.settings;
    ui_text("Umzug: Import und Export", colors::kMainText, FontRole::Lead);
    // All settings dialogs share one picker and one dialog value. If a key file dialog were still
    // open, setting dialog to MoveIn would make its answer count as the file to import.
    const bool idle = !s.picker.own_open && !s.picker.native_running();
    if (ActionButton(kIconServer, "Importieren …", false, idle)) {
        // The import window is not opened here but by open_move_in_window once a file is chosen,
        // so cancelling the file dialog leaves no empty window behind.
        s.dialog = SettingsDialog::MoveIn;
        s.picker.open("Importieren", kAnyFile);
    }
    ImGui::SameLine();
    // Disabled while the export window is open, because a click replaces its whole state,
    // including typed passwords and the receiver of a running worker.
    if (ActionButton(kIconServer, "Als KeePass-Datei exportieren …", false, idle && !s.kdbx_export.open)) {
        // Starts from an empty state, so no password, key file or error of an earlier export
        // carries over.
        s.kdbx_export = KdbxExportWindow{};
        s.kdbx_export.open = true;
    }
    ui_text_wrapped("Importiert KeePass-Datenbanken (KDBX 3.1 und 4), Bitwarden-Exporte (JSON), 1Password-Exporte (1PUX) "
                    "und CSV-Dateien: erst eine Vorschau, dann ein Speichern; was schon im Tresor ist, wird nicht doppelt übernommen. Der Export schreibt eine "
                    "KeePass-Datei mit allen Geheimnissen des Tresors.",
                    colors::kSecondaryText, FontRole::Small);
}

void draw_interchange_windows(SessionController& app) {
    draw_move_in_window(app);
    draw_kdbx_export_window(app);
}

}  // namespace kelvara
