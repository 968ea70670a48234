// The central panel of the Vault screen: empty state, the detail view of the selected entry
// with its copy and reveal actions, the one-time code block and the delete window.
#include <algorithm>
#include <imgui.h>

#include "app/vault_screen/entries_control.hpp"
#include "app/vault_screen/entry_ui.hpp"
#include "app/vault_screen/ssh_key_control.hpp"
#include "app/widgets/secret_label.hpp"
#include "app/widgets/icons.hpp"
#include "app/ssh_screen/remote_control.hpp"
#include "app/widgets/ui_recorder.hpp"
#include "app/widgets/widgets.hpp"
#include "util/text.hpp"

namespace kelvara {

void draw_entry_editor(SessionController& app);  // entry_editor.cpp

namespace entry_ui {

int kind_icon(EntryKind kind) {
    switch (kind) {
        case EntryKind::Login: return kIconKeyFile;
        case EntryKind::Server: return kIconTerminal;
        case EntryKind::SshKey: return kIconCipher;
        case EntryKind::ApiKey: return kIconKeyFile;
        case EntryKind::Totp: return kIconCipher;
    }
    return kIconKeyFile;
}

// Writes the choice straight into `project_id` and returns true only when it differs from the
// value before the click. Picking the current project again yields false, so draw_detail does not
// save the vault for nothing.
bool project_combo(const char* id, const VaultData& vault, std::optional<std::string>& project_id, float width) {
    bool changed = false;
    ImGui::SetNextItemWidth(width);
    const std::string current = project_label(vault, project_id);
    if (ImGui::BeginCombo(id, current.c_str())) {
        if (ImGui::Selectable("Ohne Projekt", !project_id)) {
            // Compared before the assignment, since afterwards the old value is gone. "Ohne
            // Projekt" on an entry that has no project gives false.
            changed = project_id.has_value();
            project_id.reset();
        }
        record_last_item(ItemKind::Button, "Ohne Projekt");
        for (const Project* project : sorted_projects(vault)) {
            // ImGui forms the item ID from the label and the pushed ID, so two projects with the
            // same name stay separate items.
            ImGui::PushID(project->id.c_str());
            if (ImGui::Selectable(project->name.c_str(), project_id == project->id)) {
                changed = project_id != project->id;
                project_id = project->id;
            }
            record_last_item(ItemKind::Button, project->name);
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
    record_last_item(ItemKind::Field, id);
    return changed;
}

void strength_bar(const QuickStrength& strength) {
    const std::string text = "Schnellprüfung: " + std::string(strength.label);
    // Wide enough for the longest label.
    ImGui::ProgressBar(std::clamp(strength.fraction, 0.0f, 1.0f), {300, 0}, text.c_str());
    record_last_item(ItemKind::Text, text);
}

// Painted by hand over an InvisibleButton: ImGui does the hit testing and keeps the ID, while the
// draw list puts fill, icon and text into the rectangle whose corner is read before the button
// moves the cursor on.
bool small_button(int icon, const char* label) {
    ImFont* body = font(FontRole::Small);
    // Only the part before "##" is painted, while the whole label stays the ID: "Kopieren##host"
    // and "Kopieren##username" both read "Kopieren" but remain separate buttons. Without "##" find
    // returns npos and substr keeps the full text.
    const std::string_view visible = std::string_view(label).substr(0, std::string_view(label).find("##"));
    const float text_width = body->CalcTextSizeA(body->FontSize, FLT_MAX, 0.0f, visible.data(), visible.data() + visible.size()).x;
    // 34 is 8 left margin, 16 icon, 4 gap and 6 right margin, so the text starts at 28. The height
    // leaves 6 above and below the icon. A text 50 wide gives a button of 84 by 28.
    const ImVec2 size(text_width + 34, 28);
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const bool clicked = ImGui::InvisibleButton(label, size);
    const bool hot = ImGui::IsItemHovered();
    record_last_item(ItemKind::Button, label);
    ImDrawList* list = ImGui::GetWindowDrawList();
    if (hot) list->AddRectFilled(min, {min.x + size.x, min.y + size.y}, rgb(colors::kInactiveFill), 6.0f);
    const std::uint32_t ink = hot ? colors::kMainText : colors::kSecondaryText;
    draw_icon(list, icon, {min.x + 8, min.y + 6}, 16.0f, rgb(ink));
    list->AddText(body, body->FontSize, {min.x + 28, min.y + (size.y - body->FontSize) / 2}, rgb(ink), visible.data(),
                  visible.data() + visible.size());
    return clicked;
}

}  // namespace entry_ui

namespace {

using namespace entry_ui;

// Raises ASCII letters byte by byte; the bytes of a UTF-8 umlaut lie outside a to z and pass
// untouched, so ü gets a step of its own. Both ü and Ü take two bytes, and the loop ends because
// no ü is ever put back.
std::string upper_display_name(EntryKind kind) {
    std::string name(entry_kind_display_name(kind));
    for (char& c : name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // The display names use no other lower-case letter than ü.
    for (std::size_t at; (at = name.find("ü")) != std::string::npos;) name.replace(at, 2, "Ü");
    return name;
}

void draw_empty_state(SessionController& app, float width) {
    space(50);
    begin_card(width);
    space(20);
    const ImVec2 badge = ImGui::GetCursorScreenPos();
    ImGui::Dummy({72, 72});
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(badge, {badge.x + 72, badge.y + 72}, rgb(colors::kSelectedFill), 18.0f);
    draw_icon(list, kIconVault, {badge.x + 20, badge.y + 20}, 32.0f, rgb(colors::kAccentText));
    space(18);
    ui_text("Alles Wichtige an einem Ort.", colors::kMainText, FontRole::StepTitle);
    ui_text_wrapped("Wähle einen Eintrag aus oder lege deinen ersten Zugang an.", colors::kSecondaryText);
    space(18);
    if (ActionButton(kIconPlus, "Login hinzufügen", true)) open_new_entry_editor(app, EntryKind::Login);
    space(20);
    end_card();
}

void copy_button(SessionController& app, const char* id, const std::string& text, const char* status) {
    if (small_button(kIconCopy, id)) {
        copy_plain_text(text);
        app.set_status(status);
    }
}

// Must be called inside the two-column table. The row of dots has a fixed length, also for an
// empty secret, so it tells nothing about the length of the real one.
void secret_row(SessionController& app, const Entry& entry, const char* label) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ui_text(label, colors::kSecondaryText);
    ImGui::TableNextColumn();
    ui_text("••••••••••••");
    ImGui::SameLine();
    // The reveal flag lives in the app's view state, not in the entry, so it lasts from frame to
    // frame. A click handled here takes effect further down in the same frame.
    EntryViewState& view = app.entry_view;
    if (small_button(view.reveal ? kIconEyeOff : kIconEye, view.reveal ? "Verbergen##secret" : "Anzeigen##secret"))
        view.reveal = !view.reveal;
    if (!entry.password.empty()) {
        ImGui::SameLine();
        if (small_button(kIconCopy, "Kopieren##secret")) copy_entry_secret(app, entry.password);
    }
    // While revealed, the secret is opened anew in each frame. `clear` lives only for that one
    // statement, so the view taken from it must not be kept.
    if (view.reveal) {
        // A secret that cannot be opened shows nothing.
        if (auto clear = entry.password.reveal()) draw_revealed_secret(clear->view(), colors::kMainText);
    }
}

void text_row(const char* label, const std::string& value) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ui_text(label, colors::kSecondaryText);
    ImGui::TableNextColumn();
    ui_text_wrapped(value.empty() ? "–" : value, colors::kMainText);
}

void url_row(SessionController& app, const char* label, const std::string& url) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ui_text(label, colors::kSecondaryText);
    ImGui::TableNextColumn();
    if (url.empty()) {
        ui_text("–");
        return;
    }
    ImGui::PushStyleColor(ImGuiCol_Text, rgb(colors::kAccentText));
    ImGui::PushStyleColor(ImGuiCol_HeaderHovered, rgb(colors::kHoverFill));
    ImGui::PushStyleColor(ImGuiCol_HeaderActive, rgb(colors::kHoverFill));
    ImGui::PushID("entry-url");
    const bool clicked = ImGui::Selectable(url.c_str(), false, 0, {0, 0});
    record_last_item(ItemKind::Button, url);
    if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    ImGui::PopID();
    ImGui::PopStyleColor(3);
    if (clicked) open_entry_url(app, url);
}

void draw_totp_block(SessionController& app, const Entry& entry) {
    // The countdown shows whole seconds: the next frame is due when the next one starts.
    app.request_repaint_after(app.clock().until_next_second());
    const TotpView view = current_totp(entry, app.clock().unix_now());
    if (view.error) {
        ui_text_wrapped(*view.error, colors::kErrorText);
    } else if (view.code) {
        const TotpCode& code = *view.code;
        if (code.short_secret) ui_text_wrapped(kShortSecretWarning, colors::kAccentText);
        caption_label("AKTUELLER EINMALCODE");
        ui_text(code.code, colors::kMainText, FontRole::Code);
        const float width = std::min(ImGui::GetContentRegionAvail().x, 340.0f);
        const std::string remaining = std::to_string(code.remaining) + " s";
        // Both operands are converted first, as an integer division would give 0 for any part of a
        // period. With 12 of 30 seconds left the bar stands at 0.4.
        ImGui::ProgressBar(static_cast<float>(code.remaining) / static_cast<float>(code.period), {width, 0},
                           remaining.c_str());
        record_last_item(ItemKind::Text, remaining);
        if (ActionButton(kIconCopy, "Code kopieren", true)) copy_totp_code(app, code);
    }
    space(8);
    ui_text_wrapped("Die Systemzeit muss stimmen. Passwort und Authenticator im selben Tresor sind bei Zugriff auf den "
                    "entsperrten Tresor gemeinsam zugänglich.",
                    colors::kSecondaryText, FontRole::Small);
}

// Called in each frame while `delete_target` names this entry. The answer is acted on only after
// End, and closing the window by its title bar counts as cancelling.
void draw_delete_window(SessionController& app, const Entry& entry) {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos({display.x / 2, display.y / 2}, ImGuiCond_Appearing, {0.5f, 0.5f});
    bool open = true;
    bool cancel = false, confirm = false;
    // The part after "###" alone forms the window ID, so the visible title can change without
    // making it another window. End follows whatever Begin returned, as ImGui requires.
    if (ImGui::Begin("Eintrag löschen?###delete-entry", &open,
                     ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings)) {
        record_last_item(ItemKind::Window, "Eintrag löschen?");
        ui_text("\"" + entry.title + "\" wirklich löschen?");
        cancel = ui_button("Abbrechen");
        ImGui::SameLine();
        ImGui::PushStyleColor(ImGuiCol_Button, rgb(0x963232));
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, rgb(0xA83C3C));
        confirm = ui_button("Löschen");
        ImGui::PopStyleColor(2);
    }
    ImGui::End();
    if (!open || cancel) {
        app.entry_view.delete_target.reset();
    } else if (confirm) {
        // Copied because delete_entry takes the id by reference, and `entry.id` would go away
        // together with the entry.
        const std::string id = entry.id;
        delete_entry(app, id);
    }
}

// Draws first and acts last: clicks that open another view or change the vault are kept in local
// variables or in `app.entry_view`, and the chain at the end carries out at most one of them. The
// caller must not use `entry` once this returns.
void draw_detail(SessionController& app, const Entry& entry) {
    const VaultData& data = app.vault->data;
    const float width = ImGui::GetContentRegionAvail().x;
    const ImVec2 top = ImGui::GetCursorPos();
    const ImVec2 badge = ImGui::GetCursorScreenPos();
    ImGui::Dummy({44, 44});
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(badge, {badge.x + 44, badge.y + 44}, rgb(colors::kSelectedFill), 12.0f);
    draw_icon(list, kind_icon(entry.kind), {badge.x + 11, badge.y + 11}, 22.0f, rgb(colors::kAccentText));
    ImGui::SameLine();
    ImGui::SetCursorPosY(top.y + 15);
    caption_label(upper_display_name(entry.kind));
    // Two small buttons at the right edge.
    const float buttons = 34 + ImGui::CalcTextSize("Eintrag löschen").x + 34 + ImGui::CalcTextSize("Eintrag bearbeiten").x + 20;
    // The buttons move right by the width they leave over: a panel of 700 with buttons of 300
    // starts them at 400. In a panel narrower than the pair, max keeps them at the left edge
    // instead of in front of it.
    ImGui::SetCursorPos({top.x + std::max(0.0f, width - buttons), top.y + 8});
    if (small_button(kIconTrash, "Eintrag löschen")) app.entry_view.delete_target = entry.id;
    ImGui::SameLine();
    const bool edit = small_button(kIconEdit, "Eintrag bearbeiten");
    ImGui::SetCursorPosY(top.y + 44 + ImGui::GetStyle().ItemSpacing.y);

    space(12);
    ui_text_wrapped(entry.title, colors::kMainText, FontRole::EntryTitle);
    space(4);
    ui_text("Projekt", colors::kSecondaryText);
    ImGui::SameLine();
    std::optional<std::string> project = entry.project_id;
    const bool project_changed = project_combo("##detail-project", data, project, 220);
    space(14);
    separator();
    space(8);

    // Only remembered here: opening the remote view at once could invalidate `entry` while the
    // rows below still read it.
    std::optional<RemoteTab> open_remote;
    if (entry.kind == EntryKind::Server && !entry.host.empty()) {
        if (ActionButton(kIconTerminal, "SSH-Terminal", true)) open_remote = RemoteTab::Terminal;
        ImGui::SameLine();
        if (ActionButton(kIconFolder, "SFTP-Dateien", false)) open_remote = RemoteTab::Files;
        ImGui::SameLine();
        if (ActionButton(18, "System-SSH", false)) start_system_ssh(app, entry);
        if (!entry.password.empty()) {
            ImGui::SameLine();
            if (ActionButton(kIconCopy, "Passwort kopieren", false)) copy_entry_secret(app, entry.password);
        }
    }
    if (entry.kind == EntryKind::SshKey && !entry.ssh_public_key.empty()) {
        // draw_key_deployment_window already ran earlier in this frame, so the deployment set here
        // is first seen by it in the next one. The port is text and starts at the SSH default.
        if (ActionButton(17, "Auf Server ausrollen …", false)) app.entry_view.deployment = KeyDeployment{.entry_id = entry.id, .target = {}, .port = "22"};
    }
    if (entry.kind == EntryKind::Totp) draw_totp_block(app, entry);

    if (ImGui::BeginTable("detail", 2, ImGuiTableFlags_SizingStretchProp)) {
        ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed, 140);
        ImGui::TableSetupColumn("value", ImGuiTableColumnFlags_WidthStretch);
        if (entry.kind == EntryKind::Server) {
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            ui_text("Host", colors::kSecondaryText);
            ImGui::TableNextColumn();
            // Port 0 means that none is stored, and the host stands alone; with 2222 the row reads
            // host:2222. The copy button takes the host without the port.
            ui_text(entry.port == 0 ? entry.host : entry.host + ":" + std::to_string(entry.port));
            ImGui::SameLine();
            copy_button(app, "Kopieren##host", entry.host, "Host kopiert");
        }
        if (entry.kind == EntryKind::SshKey) {
            text_row("Schlüsseltyp", entry.ssh_key_type);
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            ui_text("Fingerprint", colors::kSecondaryText);
            ImGui::TableNextColumn();
            ui_text_wrapped(entry.ssh_fingerprint.empty() ? "–" : entry.ssh_fingerprint, colors::kMainText);
            copy_button(app, "Kopieren##fingerprint", entry.ssh_fingerprint, "Fingerprint kopiert");
        }
        const bool has_user_and_secret =
            entry.kind == EntryKind::Login || entry.kind == EntryKind::Server || entry.kind == EntryKind::ApiKey;
        if (has_user_and_secret) {
            const bool api = entry.kind == EntryKind::ApiKey;
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            ui_text(api ? "Account / Key-ID" : "Benutzername", colors::kSecondaryText);
            ImGui::TableNextColumn();
            const float clip = std::max(20.0f, ImGui::GetContentRegionAvail().x - 44);
            ImGui::PushClipRect(ImGui::GetCursorScreenPos(),
                                {ImGui::GetCursorScreenPos().x + clip, ImGui::GetCursorScreenPos().y + 40}, true);
            ui_text(entry.username.empty() ? "–" : entry.username);
            ImGui::PopClipRect();
            if (!entry.username.empty()) {
                ImGui::SameLine();
                copy_button(app, "Kopieren##username", entry.username, "Benutzername kopiert");
            }
            secret_row(app, entry, api ? "API-Key / Token" : "Passwort");
        }
        if ((entry.kind == EntryKind::Login || entry.kind == EntryKind::Server) && !entry.password.empty()) {
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            ui_text("Stärke", colors::kSecondaryText);
            ImGui::TableNextColumn();
            if (auto strength = entry.password.quick_strength()) strength_bar(*strength);
        }
        if (entry.kind == EntryKind::Login) url_row(app, "URL", entry.url);
        if (entry.kind == EntryKind::ApiKey) url_row(app, "Anbieter-URL", entry.url);
        std::string tags;
        // The comma goes in front of each tag but the first: a and b give "a, b". Without tags the
        // string stays empty and text_row shows its dash.
        for (std::size_t i = 0; i < entry.tags.size(); ++i) tags += (i ? ", " : "") + entry.tags[i];
        text_row("Tags", tags);
        ImGui::EndTable();
    }
    if (entry.kind == EntryKind::SshKey) draw_ssh_key_detail(app, entry);

    if (!entry.notes.empty()) {
        space(8);
        if (ui_collapsing("Notizen")) {
            // The notes are opened only while the section is unfolded, and the clear text goes out
            // of scope again within the same frame.
            if (auto notes = entry.notes.reveal()) draw_revealed_secret(notes->view(), colors::kMainText);
        }
    }
    // Actions that change the vault or the screen come last: `entry` may not survive them.
    if (open_remote) {
        open_server_in_remote(app, entry, *open_remote);
        return;
    }
    if (edit) {
        open_entry_editor(app, entry);
        return;
    }
    // Tested after the buttons, so a click on "Eintrag löschen" brings up the window in the same
    // frame. The comparison keeps it from appearing over another entry than the one it was asked
    // for.
    if (app.entry_view.delete_target == entry.id) {
        draw_delete_window(app, entry);
        return;
    }
    if (project_changed) {
        // Copied for the same reason as in draw_delete_window: the call takes a reference and may
        // alter the entry that holds the string. `project` is a local copy already.
        const std::string id = entry.id;
        set_entry_project(app, id, project);
    }
}

}  // namespace

// Picks one of three views: an open editor wins over the selection, the selection over the empty
// state. The vault is checked first, since draw_detail and draw_entry_editor read `app.vault`
// without a check of their own; the latter relies on the editor test below in the same way.
void draw_entry_central(SessionController& app) {
    if (!app.vault) return;
    // Drops a selected id that no longer finds an entry, for instance after a deletion.
    if (app.selected_entry && !selected_entry(app)) app.selected_entry.reset();
    // Both calls come before the view is chosen, so an editor or selection they change already
    // counts in this frame.
    finish_ssh_picker(app);
    draw_key_deployment_window(app);
    if (ImGui::BeginChild("credential-content", {0, 0}, false, ImGuiWindowFlags_NoSavedSettings)) {
        const float width = ImGui::GetContentRegionAvail().x;
        if (app.entry_view.editor) {
            begin_card(width);
            draw_entry_editor(app);
            end_card();
        } else if (const Entry* entry = selected_entry(app)) {
            begin_card(width);
            // `entry` may be dangling once this returns, so nothing but end_card follows.
            draw_detail(app, *entry);
            end_card();
        } else {
            draw_empty_state(app, width);
        }
    }
    ImGui::EndChild();
    draw_file_picker(app.entry_view.ssh_picker);
}

}  // namespace kelvara
