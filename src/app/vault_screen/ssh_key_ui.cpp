// The SSH key parts of the entry views, drawn: the editor's import and generation section and the
// detail view's public and private key rows with copy and export.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <imgui.h>

#include "app/vault_screen/entries_control.hpp"
#include "app/vault_screen/entry_ui.hpp"
#include "app/vault_screen/ssh_key_control.hpp"
#include "app/widgets/icons.hpp"
#include "app/ssh_screen/remote_control.hpp"
#include "app/widgets/secret_field.hpp"
#include "app/widgets/secret_label.hpp"
#include "app/ssh_screen/system_ssh_control.hpp"
#include "app/widgets/ui_recorder.hpp"
#include "app/widgets/widgets.hpp"

namespace kelvara {
namespace {

using namespace entry_ui;

constexpr std::uint32_t kSectionError = 0xF07878;
constexpr std::uint32_t kKeyWarning = 0xDCAA5A;

// The public key line, wrapped inside a frame; "Kopieren" next to it copies it whole.
void public_key_box(const std::string& text) {
    begin_card(ImGui::GetContentRegionAvail().x, 10);
    ui_text_wrapped(text, colors::kMainText, FontRole::Small);
    end_card();
}

// Idle means that neither the picker's own dialog nor a desktop dialog is open. FilePicker::begin
// ignores a request in either state, so callers check here before they change their own state for
// a dialog that would not open.
bool picker_idle(const FilePicker& picker) { return !picker.own_open && !picker.native_running(); }

}  // namespace

namespace entry_ui {

// Import is asynchronous: editor.ssh_import holds a value while the worker runs, and that alone
// disables the buttons of this section. The result arrives through poll_ssh_key_import, after
// which the error or the public key appears from the editor's fields in a later frame.
void draw_ssh_key_editor_section(SessionController& app, EntryEditor& editor) {
    FilePicker& picker = app.entry_view.ssh_picker;
    const bool running = editor.ssh_import.has_value();
    space(6);
    begin_card(ImGui::GetContentRegionAvail().x, 16);
    ui_text("SSH-Schlüssel importieren oder erzeugen", colors::kMainText, FontRole::Lead);
    ui_text_wrapped("Unterstützt werden private Ed25519-Schlüssel im OpenSSH-Format.");
    space(4);
    if (ui_button("Schlüsseldatei wählen …", picker_idle(picker) && !running)) {
        // The same picker also serves the public key export of the detail view, which keeps its
        // text in public_key_export. Clearing it leaves no export text pending while a key file is
        // being chosen.
        app.entry_view.public_key_export.reset();
        open_ssh_key_file_dialog(picker);
    }
    if (editor.ssh_key_file) {
        ImGui::SameLine();
        ui_text(editor.ssh_key_file->filename().string(), colors::kSecondaryText);
    }
    ui_text("Schlüssel-Passphrase", colors::kSecondaryText);
    // The width leaves 88 pixels free on the right but never drops below 100: with 400 available
    // the field gets 312, with 150 it stays at 100.
    secret_field("##ssh-passphrase", editor.ssh_passphrase,
                 {.hint = "bei geschützter Datei erforderlich, sonst optional",
                  .masked = true,
                  .width = std::max(ImGui::GetContentRegionAvail().x - 88, 100.0f)});
    // A missing passphrase does not disable the button, because an unprotected key file needs
    // none.
    if (ui_button("Datei importieren", editor.ssh_key_file.has_value() && !running)) start_ssh_key_import(editor);
    if (running) ui_text("Schlüssel wird geprüft …", colors::kSecondaryText);
    if (editor.ssh_error) ui_text_wrapped(*editor.ssh_error, kSectionError);
    space(4);
    // Generation is blocked during an import so that a new key and a finishing import do not
    // compete for the same editor.
    if (ui_button(editor.ssh_public_key.empty() ? "Schlüssel erzeugen" : "Neu erzeugen", !running)) generate_ssh_key(editor);
    if (!editor.ssh_public_key.empty()) {
        ImGui::SameLine();
        ImGui::AlignTextToFramePadding();
        ui_text("✔ " + editor.ssh_fingerprint, colors::kStatusDot);
        ui_text("Öffentlicher Schlüssel:", colors::kSecondaryText);
        public_key_box(editor.ssh_public_key);
    }
    end_card();
}

void draw_ssh_key_detail(SessionController& app, const Entry& entry) {
    EntryViewState& view = app.entry_view;
    space(10);
    ui_text("Öffentlicher Schlüssel", colors::kMainText, FontRole::Lead);
    if (!entry.ssh_public_key.empty()) {
        public_key_box(entry.ssh_public_key);
        // ImGui hides what follows "##" but uses it for the widget's identity. The two "Kopieren"
        // buttons of this view need different suffixes, or they would share one ID.
        if (small_button(kIconCopy, "Kopieren##public-key")) {
            copy_plain_text(entry.ssh_public_key);
            app.set_status("Public Key kopiert");
        }
        ImGui::SameLine();
        // The button call has to stand first. With the operands swapped, short-circuiting would
        // skip drawing the button whenever the picker is busy; as written it stays visible and a
        // click is ignored.
        if (small_button(kIconFolder, "Exportieren") && picker_idle(view.ssh_picker)) {
            // The picker delivers its path in a later frame, so the text to be written is noted
            // before the dialog opens.
            view.public_key_export = entry.ssh_public_key;
            view.ssh_picker.open_save("Öffentlichen Schlüssel exportieren", {"Öffentlicher SSH-Schlüssel", "pub"},
                                      public_key_file_name(entry.title));
        }
    } else {
        ui_text("–");
    }
    space(10);
    ImGui::AlignTextToFramePadding();
    ui_text("Privater Schlüssel", colors::kSecondaryText);
    ImGui::SameLine();
    if (small_button(view.reveal ? kIconEyeOff : kIconEye, view.reveal ? "Verbergen##private-key" : "Anzeigen##private-key"))
        view.reveal = !view.reveal;
    if (!entry.ssh_private_key.empty()) {
        ImGui::SameLine();
        if (small_button(kIconCopy, "Kopieren##private-key")) copy_entry_secret(app, entry.ssh_private_key);
    }
    // The private key is opened anew in each frame that shows it, and the opened value ends with
    // the inner if statement. Nothing in this function holds it between frames.
    if (view.reveal) {
        ui_text_wrapped("⚠ Privaten Schlüssel niemals weitergeben.", kKeyWarning);
        begin_card(ImGui::GetContentRegionAvail().x, 12);
        // A key that cannot be opened shows nothing.
        if (auto clear = entry.ssh_private_key.reveal())
            draw_revealed_secret(clear->view(), colors::kMainText, FontRole::Small);
        end_card();
    }
}

void draw_key_deployment_window(SessionController& app) {
    EntryViewState& view = app.entry_view;
    if (!view.deployment || !app.vault) return;
    // The entry is looked up by its id in every frame because it can vanish or change while the
    // window is open. If it is gone or no longer an SSH key, the window closes instead of working
    // on a stale entry.
    const Entry* key = entry_with_id(app.vault->data, view.deployment->entry_id);
    if (!key || key->kind != EntryKind::SshKey) {
        view.deployment.reset();
        return;
    }
    KeyDeployment& deployment = *view.deployment;
    // A click is only recorded here and carried out after ImGui::End. Resetting view.deployment at
    // the button would leave the reference above dangling while the readiness check below still
    // reads the target.
    enum class Choice { None, Cancel, Deploy } choice = Choice::None;
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    // The pivot of 0.5 centres the window on the given point. ImGuiCond_Appearing applies this
    // only when the window appears, so the user can move it afterwards.
    ImGui::SetNextWindowPos({display.x / 2, display.y / 2}, ImGuiCond_Appearing, {0.5f, 0.5f});
    ImGui::SetNextWindowSize({500, 0});
    ImGui::SetNextWindowFocus();  // in front of the screen it was opened from
    if (ImGui::Begin("SSH-Schlüssel ausrollen###ssh-deploy", nullptr,
                     ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoResize |
                         ImGuiWindowFlags_AlwaysAutoResize)) {
        record_last_item(ItemKind::Window, "SSH-Schlüssel ausrollen");
        ui_text_wrapped("Der öffentliche Schlüssel wird in ~/.ssh/authorized_keys des Servers eingetragen.",
                        colors::kMainText);
        if (ImGui::BeginTable("deploy_grid", 2, ImGuiTableFlags_SizingFixedFit)) {
            ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed, 120);
            ImGui::TableSetupColumn("field", ImGuiTableColumnFlags_WidthStretch);
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            ImGui::AlignTextToFramePadding();
            ui_text("Benutzer@Host", colors::kSecondaryText);
            ImGui::TableNextColumn();
            ui_input_text("##deploy-target", deployment.target, "", 320);
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            ImGui::AlignTextToFramePadding();
            ui_text("Port", colors::kSecondaryText);
            ImGui::TableNextColumn();
            ui_input_text("##deploy-port", deployment.port, "22", 120);
            ImGui::EndTable();
        }
        ui_text_wrapped("Es öffnet sich ein Terminal; dort einmalig das Server-Passwort eingeben.");
        space(6);
        if (ui_button("Abbrechen##deploy")) choice = Choice::Cancel;
        ImGui::SameLine();
        // A coarse check that only enables the button: "root@host" passes, "host" does not.
        const bool ready = deployment.target.find('@') != std::string::npos && !key->ssh_public_key.empty();
        if (ui_button("Ausrollen", ready)) choice = Choice::Deploy;
    }
    // ImGui requires End after every Begin, even when Begin returned false, so this stays outside
    // the if.
    ImGui::End();
    if (choice == Choice::Cancel) view.deployment.reset();
    if (choice == Choice::Deploy) deploy_key(app, *key);
}

}  // namespace entry_ui
}  // namespace kelvara
