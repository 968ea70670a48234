/*
 * Shows what the update controller knows and turns clicks into calls on it. The path in the window
 * runs from a found version through the download and a confirmation step to start_handoff;
 * poll_updates then takes the ready helper, saves and locks the vault and asks the program to
 * close. The flags window_open and confirming live in the controller, so they outlast a frame, and
 * buttons are enabled afresh each frame from its answers.
 */
#include "app/settings/updates_ui.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "app/session/session_controller.hpp"
#include "app/settings/updates_control.hpp"
#include "app/widgets/ui_recorder.hpp"
#include "app/widgets/widgets.hpp"
#include "updates/update_controller.hpp"

namespace kelvara {
namespace {

constexpr const char* kWindowTitle = "Updates für Orvens Kelvara";

void small(std::string_view text) { ui_text_wrapped(text, colors::kSecondaryText, FontRole::Small); }

// A time whose year does not fit in tm gives an empty string, so the label stands without a date.
// Otherwise the buffer suffices: the usual form takes 16 characters, and even a ten-digit year
// stays below 32.
std::string local_time_text(std::int64_t unix_seconds) {
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm local{};
    if (!localtime_r(&t, &local)) return {};
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%d.%m.%Y %H:%M", &local);
    return std::string(text, n);
}

// Divides by 1024 x 1024 and keeps one decimal: 13107200 bytes read 12.5.
std::string mebibytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1048576.0);
    return text;
}

// The start angle follows ImGui's clock at 6 radians a second, about one turn a second, and an arc
// of 4.2 radians leaves a third of the circle open. It asks for no repaint, so it moves only as
// frames are drawn.
void spinner() {
    constexpr float kRadius = 8.0f;
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const ImVec2 centre{at.x + kRadius + 2, at.y + kRadius + 2};
    const float start = static_cast<float>(ImGui::GetTime()) * 6.0f;
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->PathArcTo(centre, kRadius, start, start + 4.2f, 24);
    list->PathStroke(rgb(colors::kAccentText), 0, 2.5f);
    ImGui::Dummy({kRadius * 2 + 4, kRadius * 2 + 4});
}

}  // namespace

void draw_update_status_section(SessionController& app) {
    UpdateController& u = app.updates;
    ui_text("Installiert: 1.4.0 · Linux 64-Bit · Stabil", colors::kMainText);
    if (u.configured())
        small("Prüfquelle: " + u.config().host() + ". Tresorinhalte werden dafür nicht übertragen.");
    else
        small("Updateprüfungen sind in diesem Build nicht eingerichtet: Er kennt keinen Update-Server und keinen "
              "Signaturschlüssel.");
    bool automatic = u.state() && u.state()->automatic;
    // Asked once and kept: set_automatic runs between BeginDisabled and EndDisabled, and a
    // different answer afterwards would leave the pair unbalanced.
    const bool can_switch = u.can_switch_automatic();
    if (!can_switch) ImGui::BeginDisabled();
    if (ui_checkbox("Einmal täglich automatisch nach Updates suchen", &automatic) && can_switch)
        u.set_automatic(automatic, app.now());
    if (!can_switch) ImGui::EndDisabled();
    if (ui_button("Nach Updates suchen", u.can_check())) u.start_check(app.now());
    if (u.state() && u.state()->last_attempt)
        ui_text("Letzter Prüfversuch: " + local_time_text(*u.state()->last_attempt), colors::kSecondaryText);
    if (!u.idle()) spinner();
    ui_text_wrapped(u.message(), u.message_is_error() ? colors::kErrorText : colors::kMainText);
}

void draw_update_settings_section(SessionController& app) {
    ui_text("Programm-Updates", colors::kMainText, FontRole::Lead);
    draw_update_status_section(app);
    if (ui_button("Updateinformationen öffnen")) app.updates.window_open = true;
    separator();
}

// Has to be called each frame, also while closed: that branch drops a pending confirmation, so a
// reopened window starts before that step.
void draw_update_window(SessionController& app) {
    UpdateController& u = app.updates;
    if (!u.window_open) {
        u.confirming = false;
        return;
    }
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos({display.x / 2, display.y / 2}, ImGuiCond_Appearing, {0.5f, 0.5f});
    ImGui::SetNextWindowSize({760, 580}, ImGuiCond_Appearing);
    bool open = true;
    // ImGui takes the window's ID from ### onwards, so the visible title can change without making
    // it a different window.
    if (ImGui::Begin("Updates für Orvens Kelvara###update-window", &open,
                     ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings)) {
        record_last_item(ItemKind::Window, kWindowTitle);
        // The status area grows with its content up to its limit; the content height of the last
        // frame is kept in the window's own storage.
        ImGuiStorage* storage = ImGui::GetStateStorage();
        // Storage and key are taken before BeginChild, while the update window is current; inside
        // the child both would belong to the child.
        const ImGuiID content_key = ImGui::GetID("update-status-content");
        // Keeps 230 pixels for what follows, within 180 to 430: 540 available give 310, 300 give
        // 180. With no stored height yet, the limit itself is used.
        const float limit = std::clamp(ImGui::GetContentRegionAvail().y - 230.0f, 180.0f, 430.0f);
        const float height = std::min(limit, storage->GetFloat(content_key, limit));
        if (ImGui::BeginChild("update-status", {0, height}, false, ImGuiWindowFlags_NoSavedSettings)) {
            draw_update_status_section(app);
            storage->SetFloat(content_key, ImGui::GetCursorPosY() + ImGui::GetStyle().WindowPadding.y);
        }
        ImGui::EndChild();
        if (const auto& found = u.found()) {
            separator();
            ui_text("Neue Version " + found->manifest.version, colors::kMainText, FontRole::Lead);
            small("Herkunft der Versionsinformationen kryptografisch geprüft.");
            ui_text_wrapped(found->manifest.notes, colors::kMainText);
            ui_text("Downloadgröße: " + mebibytes(found->manifest.size) + " MiB", colors::kSecondaryText);
        }
        if (u.confirming) {
            space(8);
            ui_text_wrapped("Die App wird geschlossen und das geprüfte Setup geöffnet. Der Tresor wird vorher "
                            "gespeichert und gesperrt; SSH-/SFTP-Verbindungen werden beendet.",
                            colors::kMainText);
            small("Laufende Übertragungen vorher abschließen. Der Installer zeigt die Lizenzbedingungen und übernimmt "
                  "das bestehende Installationsverzeichnis.");
            if (has_unsaved_edits(app))
                ui_text_wrapped("Bitte offene Einträge und Einstellungen zuerst speichern oder abbrechen. Danach kannst "
                                "du installieren.",
                                0xFFFF00);
        }
        space(8);
        // confirming goes first because it is set only while a download is ready; tested later,
        // the install button would show again. Each branch ends with SameLine to put the last
        // button in the same row.
        if (u.confirming) {
            // Unsaved edits are not in the vault that gets saved before closing, hence the button
            // waits for them as well as for a running job.
            if (ui_button("Jetzt schließen und installieren", !has_unsaved_edits(app) && u.idle())) u.start_handoff();
            ImGui::SameLine();
            if (ui_button("Zurück")) u.confirming = false;
            ImGui::SameLine();
        } else if (u.found() && !u.downloaded()) {
            if (ui_button("Update herunterladen", u.idle())) u.start_download();
            ImGui::SameLine();
        } else if (u.downloaded()) {
            if (ui_button("Geprüftes Update installieren …", u.idle())) u.confirming = true;
            ImGui::SameLine();
        }
        if (ui_button("Später")) open = false;
    }
    ImGui::End();
    if (u.job() == UpdateJob::Preparing) {
        // Nothing else may be touched while the handoff is prepared.
        const ImGuiViewport* viewport = ImGui::GetMainViewport();
        ImGui::SetNextWindowPos(viewport->Pos);
        ImGui::SetNextWindowSize(viewport->Size);
        ImGui::SetNextWindowFocus();
        // ImGui reads padding, rounding, border and background in Begin, so they are set before
        // it; the pops match three variables and one colour.
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {36, 36});
        ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
        ImGui::PushStyleColor(ImGuiCol_WindowBg, rgb(colors::kPageBackground));
        ImGui::Begin("update-preparing", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
        ui_text("Update wird vorbereitet", colors::kMainText, FontRole::Heading);
        spinner();
        ui_text_wrapped("Die App wird erst nach erfolgreicher Prüfung geschlossen.", colors::kSecondaryText);
        ImGui::End();
        ImGui::PopStyleColor();
        ImGui::PopStyleVar(3);
    }
    // The title bar's close box and the last button both land here, after everything is drawn;
    // neither cancels a running job.
    if (!open) {
        u.window_open = false;
        u.confirming = false;
    }
}

}  // namespace kelvara
