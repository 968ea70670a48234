// The SSH screen's file tab: the local folder on the left, the server's on the right, the two
// transfer buttons, the transfer's progress and the "Aktion bestätigen" dialog.
#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "app/session/session_controller.hpp"
#include "app/ssh_screen/remote_control.hpp"
#include "app/widgets/ui_recorder.hpp"
#include "remote/sftp_paths.hpp"
#include "app/widgets/widgets.hpp"

namespace kelvara {
namespace {

std::string modified_text(std::int64_t seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm utc{};
    char text[32] = "";
    if (::gmtime_r(&time, &utc)) std::strftime(text, sizeof text, "%d.%m.%Y %H:%M", &utc);
    return "Geändert: " + std::string(text) + " UTC";
}

std::string amount(std::uint64_t bytes) {
    char text[32];
    if (bytes < 1024)
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    else if (bytes < 1024 * 1024)
        std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024);
    else
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024 * 1024));
    std::string out = text;
    if (const auto dot = out.find('.'); dot != std::string::npos) out[dot] = ',';
    return out;
}

// One row; true on a double click.
bool file_row(std::string_view name, bool is_folder, bool is_link, std::uint64_t size, std::int64_t modified,
              std::string& selected) {
    const std::string shown = visible_file_name(name);
    const std::string label = std::string(is_folder && !is_link ? "Ordner · " : is_link ? "Link · " : "") + shown;
    bool entered = false;
    ImGui::PushID(name.data(), name.data() + name.size());
    if (ImGui::Selectable(label.c_str(), selected == name, ImGuiSelectableFlags_AllowDoubleClick)) {
        selected = std::string(name);
        entered = ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left);
    }
    record_last_item(ItemKind::Button, label);
    if (ImGui::IsItemHovered()) {
        ImGui::BeginTooltip();
        ImGui::TextUnformatted(shown.c_str());
        if (!is_folder) ImGui::TextUnformatted(amount(size).c_str());
        ImGui::TextUnformatted(modified_text(modified).c_str());
        ImGui::EndTooltip();
    }
    ImGui::PopID();
    return entered && is_folder && !is_link;
}

void pane_heading(const char* text) { ui_text(text, colors::kSecondaryText, FontRole::Small); }

// Each pane is a head (heading, toolbar, folder) and a list below it. The two heads are drawn
// side by side first, so the lists line up even when one toolbar needs a second line.
void local_head(SessionController& app, float width) {
    RemoteFiles& files = app.remote.files;
    ImGui::BeginGroup();
    pane_heading("DEIN COMPUTER");
    const auto selected = std::ranges::find_if(files.local, [&](const auto& e) { return e.name == files.local_selected; });
    const bool folder_selected = selected != files.local.end() && selected->is_folder && !selected->is_link;
    ButtonRow tools(width);
    if (tools.button("Ordner wählen…")) files.folder_picker.open_folder("Ordner wählen");
    if (tools.button("↑##local-up", files.local_folder.has_relative_path()))
        show_local_folder(app, files.local_folder.parent_path());
    if (tools.button("↻##local-reload")) show_local_folder(app, files.local_folder);
    if (tools.button("Öffnen##local-open", folder_selected)) show_local_folder(app, selected->path);
    ui_text(files.local_folder.string(), colors::kSecondaryText, FontRole::Small);
    ImGui::EndGroup();
}

void local_list(SessionController& app, float width, float height) {
    RemoteFiles& files = app.remote.files;
    std::optional<std::filesystem::path> enter;
    if (ImGui::BeginChild("remote-local-files", {width, height}, true)) {
        record_last_item(ItemKind::Window, "remote-local-files");
        for (const auto& entry : files.local)
            if (file_row(entry.name, entry.is_folder, entry.is_link, entry.size, entry.modified, files.local_selected))
                enter = entry.path;
    }
    ImGui::EndChild();
    if (enter) show_local_folder(app, *enter);
    if (auto chosen = files.folder_picker.take_result()) show_local_folder(app, *chosen);
}

void server_head(SessionController& app, float width) {
    RemoteState& remote = app.remote;
    RemoteFiles& files = remote.files;
    ImGui::BeginGroup();
    pane_heading("SERVER · SFTP");
    const bool listed = remote.connected && files.remote.has_value();
    const bool usable = listed && files_usable(remote);
    const RemoteEntry* selected = nullptr;
    if (files.remote)
        for (const auto& entry : files.remote->entries)
            if (entry.name == files.remote_selected) selected = &entry;

    ButtonRow tools(width);
    if (tools.button("↑##server-up", listed && files.remote->folder != "/"))
        list_remote_folder(app, remote_parent(files.remote->folder));
    if (tools.button("↻##server-reload", listed)) list_remote_folder(app, files.remote->folder);
    if (tools.button("Öffnen##server-open", listed && selected && selected->is_folder && !selected->is_link))
        list_remote_folder(app, selected->path);
    if (tools.button("Neuer Ordner", usable)) ask_remote_new_folder(app);
    if (tools.button("Umbenennen…", usable && selected)) ask_remote_rename(app);
    if (tools.button("Löschen…", usable && selected)) ask_remote_delete(app);
    ui_text(listed ? files.remote->folder : std::string(), colors::kSecondaryText, FontRole::Small);
    ImGui::EndGroup();
}

void server_list(SessionController& app, float width, float height) {
    RemoteState& remote = app.remote;
    RemoteFiles& files = remote.files;
    std::optional<std::string> enter;
    if (ImGui::BeginChild("remote-server-files", {width, height}, true)) {
        record_last_item(ItemKind::Window, "remote-server-files");
        if (!remote.connected) {
            ui_text_wrapped("Verbinde dich zuerst mit einem Server.");
        } else if (files.remote) {
            for (const auto& entry : files.remote->entries)
                if (file_row(entry.name, entry.is_folder, entry.is_link, entry.size, entry.modified, files.remote_selected))
                    enter = entry.path;
        }
    }
    ImGui::EndChild();
    if (enter) list_remote_folder(app, *enter);
}

}  // namespace

void draw_remote_files(SessionController& app) {
    RemoteState& remote = app.remote;
    show_start_folder(app);
    ui_text("Dateien über SFTP übertragen", colors::kMainText, FontRole::Lead);
    ui_text("Einzelne Dateien · kein automatisches Überschreiben", colors::kSecondaryText, FontRole::Small);
    space(6);
    const float gap = 16;
    const float width = (ImGui::GetContentRegionAvail().x - gap) / 2;
    const float right_pane = ImGui::GetCursorPosX() + width + gap;
    local_head(app, width);
    ImGui::SameLine(right_pane);
    server_head(app, width);
    // The lists take the height that is left above the transfer buttons.
    const float height = std::max(160.0f, ImGui::GetContentRegionAvail().y - 6 - ImGui::GetFrameHeightWithSpacing());
    local_list(app, width, height);
    ImGui::SameLine(right_pane);
    server_list(app, width, height);
    space(6);

    const RemoteFiles& files = remote.files;
    const auto local = std::ranges::find_if(files.local, [&](const auto& e) { return e.name == files.local_selected; });
    const bool local_file = local != files.local.end() && !local->is_folder && !local->is_link;
    const RemoteEntry* server_file = nullptr;
    if (files.remote)
        for (const auto& entry : files.remote->entries)
            if (entry.name == files.remote_selected && !entry.is_folder && !entry.is_link) server_file = &entry;
    const bool usable = files_usable(remote) && !remote.confirm;
    if (ui_button("Ausgewählte Datei hochladen →", usable && local_file && files.remote)) ask_upload(app);
    ImGui::SameLine();
    if (ui_button("← Ausgewählte Datei herunterladen", usable && server_file)) ask_download(app);
}

void draw_remote_progress(SessionController& app) {
    RemoteFiles& files = app.remote.files;
    if (!files.busy) return;
    const Progress progress = files.progress.value_or(Progress{});
    const float fraction =
        progress.total == 0 ? 0.0f
                            : static_cast<float>(std::min<double>(1.0, static_cast<double>(progress.done) /
                                                                           static_cast<double>(progress.total)));
    const std::string label = progress.label.empty()
                                  ? std::string("Übertragung läuft…")
                                  : progress.label + " · " + amount(progress.done) + " von " + amount(progress.total);
    ImGui::ProgressBar(fraction, {360, 0}, label.c_str());
    record_last_item(ItemKind::Text, label);
    ImGui::SameLine();
    if (ui_button("Übertragung abbrechen und Verbindung trennen")) app.remote.disconnect();
}

void draw_remote_confirm(SessionController& app) {
    RemoteState& remote = app.remote;
    RemoteConfirm& confirm = *remote.confirm;
    bool confirmed = false, cancelled = false;
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos({display.x / 2, display.y / 2}, ImGuiCond_Appearing, {0.5f, 0.5f});
    ImGui::SetNextWindowSize({520, 0});
    ImGui::SetNextWindowFocus();
    if (ImGui::Begin("Aktion bestätigen###remote-confirm", nullptr,
                     ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoResize |
                         ImGuiWindowFlags_AlwaysAutoResize)) {
        record_last_item(ItemKind::Window, "Aktion bestätigen");
        const char* button = "Bestätigen";
        switch (confirm.action) {
            case RemoteAction::Upload:
            case RemoteAction::Download:
                ui_text_wrapped(confirm.action == RemoteAction::Upload
                                    ? "Diese lokale Datei auf den verbundenen Server übertragen?"
                                    : "Diese Serverdatei in den lokalen Ordner herunterladen?",
                                colors::kMainText);
                ui_text_wrapped(confirm.source);
                ui_text_wrapped("→ " + confirm.target);
                if (confirm.replaces) {
                    ui_text_wrapped("Am Ziel existiert bereits eine Datei. Sie wird ausdrücklich ersetzt.",
                                    colors::kAccentText);
                    button = "Ersetzen und übertragen";
                }
                break;
            case RemoteAction::Delete:
                ui_text_wrapped(confirm.folder ? "Diesen leeren Serverordner endgültig entfernen?"
                                               : "Diese Serverdatei endgültig löschen?",
                                colors::kMainText);
                ui_text_wrapped(confirm.source);
                ui_text_wrapped("Diese Aktion kann nicht rückgängig gemacht werden.");
                break;
            case RemoteAction::Rename:
                ui_text_wrapped("Serverdatei oder Ordner umbenennen", colors::kMainText);
                ui_input_text("##remote-rename", confirm.name, "", 460, 255);
                ui_text_wrapped("Bestehende Ziele werden nicht überschrieben.");
                break;
            case RemoteAction::NewFolder:
                ui_text_wrapped("Neuen Ordner auf dem Server erstellen", colors::kMainText);
                ui_input_text("##remote-new-folder", confirm.name, "Ordnername", 460, 255);
                break;
            case RemoteAction::ResetIdentity:
                ui_text_wrapped("Gespeicherte Identität für " + remote.form.host + ":" + remote.form.port + " entfernen?",
                                colors::kMainText);
                ui_text_wrapped("Beim nächsten Verbindungsaufbau musst du den Fingerabdruck erneut unabhängig prüfen. "
                                "Ein unerwarteter Schlüsselwechsel kann auf einen Angriff hindeuten.");
                break;
        }
        if (confirm.error) ui_text_wrapped(*confirm.error, colors::kErrorText);
        space(6);
        const bool possible = confirm.action == RemoteAction::ResetIdentity || files_usable(remote);
        if (ui_button(button, possible)) confirmed = true;
        ImGui::SameLine();
        if (ui_button("Abbrechen##remote-confirm")) cancelled = true;
    }
    ImGui::End();
    if (cancelled) remote.confirm.reset();
    if (confirmed) confirm_remote_action(app);
}

}  // namespace kelvara
