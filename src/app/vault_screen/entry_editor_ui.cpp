// The entry editor in the central panel: the fields of each kind, the authenticator set-up,
// the checks under the form, "Speichern" and "Abbrechen".
#include <algorithm>
#include <imgui.h>

#include "app/vault_screen/entries_control.hpp"
#include "app/vault_screen/entry_ui.hpp"
#include "app/vault_screen/ssh_key_control.hpp"
#include "app/widgets/secret_label.hpp"
#include "app/widgets/icons.hpp"
#include "app/widgets/secret_field.hpp"
#include "app/widgets/ui_recorder.hpp"
#include "app/widgets/widgets.hpp"

namespace kelvara {
namespace {

using namespace entry_ui;

// Opens a row, writes the label and leaves the cursor in the second column, so the next widget a
// caller draws becomes the field. Works only between BeginTable and EndTable. The alignment call
// lowers the text to the height of a framed input beside it.
void label_cell(const char* label) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::AlignTextToFramePadding();
    ui_text(label, colors::kSecondaryText);
    ImGui::TableNextColumn();
}

void kind_combo(EntryEditor& editor) {
    // These kinds share the user name and secret rows; draw_entry_editor calls this for no other.
    // A switch writes `kind` alone, so a host typed under Server is still in the editor after
    // going to Login and back.
    static constexpr EntryKind kKinds[] = {EntryKind::Login, EntryKind::Server, EntryKind::ApiKey};
    ImGui::AlignTextToFramePadding();
    ui_text("Eintragstyp", colors::kSecondaryText);
    ImGui::SameLine();
    ImGui::SetNextItemWidth(200);
    const std::string current(entry_kind_display_name(editor.kind));
    if (ImGui::BeginCombo("##entry-kind", current.c_str())) {
        for (const EntryKind kind : kKinds) {
            const std::string name(entry_kind_display_name(kind));
            if (ImGui::Selectable(name.c_str(), editor.kind == kind)) editor.kind = kind;
            record_last_item(ItemKind::Button, name);
        }
        ImGui::EndCombo();
    }
    record_last_item(ItemKind::Field, "entry-kind");
}

void secret_rows(SessionController& app, EntryEditor& editor, float field_width) {
    const bool api = editor.kind == EntryKind::ApiKey;
    label_cell(api ? "Account / Key-ID" : "Benutzername");
    ui_input_text("##username", editor.username, "", field_width);
    label_cell(api ? "API-Key / Token*" : "Passwort");
    // 88 is left for the reveal button, but the field keeps at least 100: a width of 420 gives
    // 332, while 170 would give 82 and is raised to 100.
    secret_field("##password", editor.password, {.masked = true, .width = std::max(field_width - 88, 100.0f)});
    ImGui::SameLine();
    if (small_button(editor.show_password ? kIconEyeOff : kIconEye,
                     editor.show_password ? "Verbergen##editor" : "Anzeigen##editor"))
        editor.show_password = !editor.show_password;
    if (!api) {
        ImGui::SameLine();
        if (small_button(kIconGenerator, "Generieren")) generate_editor_password(app);
    }
    if (editor.show_password) draw_revealed_secret(editor.password.view(), colors::kMainText);
    if (!api) {
        // The row is kept while the field is empty, so typing does not move the fields below.
        label_cell("");
        if (editor.password.empty())
            ImGui::Dummy({1, ImGui::GetFrameHeight()});
        else
            strength_bar(quick_strength(editor.password.view()));
    }
}

// Runs only for authenticator entries, after the table. Typed text stays in `totp_input` until the
// button hands it to apply_editor_totp_input; the account goes into `username`, the same member
// the other kinds use.
void totp_setup(EntryEditor& editor) {
    space(10);
    caption_label("AUTHENTICATOR EINRICHTEN");
    ui_text_wrapped("Aktiviere auf der Website die Anmeldung per Authenticator und füge hier den Einrichtungsschlüssel "
                    "oder otpauth://totp-Link ein.");
    ui_text("Konto / E-Mail", colors::kSecondaryText);
    ui_input_text("##totp-account", editor.username, "", 360);
    ui_text("Einrichtungsschlüssel oder Einrichtungslink*", colors::kSecondaryText);
    secret_field("##totp-input", editor.totp_input,
                 {.hint = "Base32-Schlüssel oder otpauth://totp/…", .masked = true, .width = 360, .max_chars = 4096});
    if (ActionButton(kIconEnter, "Einrichtungsdaten übernehmen", false)) apply_editor_totp_input(editor);
    if (editor.totp_error)
        ui_text_wrapped(*editor.totp_error, colors::kErrorText);
    else if (editor.totp_short_secret)
        ui_text_wrapped(kShortSecretHint, colors::kAccentText);
    if (ui_collapsing("Erweiterte Einstellungen")) {
        ui_text_wrapped("Bei einem Einrichtungslink werden diese Werte automatisch übernommen. Sonst die Vorgaben des "
                        "Anbieters verwenden.");
        static constexpr const char* kAlgorithms[] = {"SHA-1", "SHA-256", "SHA-512"};
        // The enum value doubles as the index into the names, so the enumerators of TotpAlgorithm
        // must keep the order of this array, starting at 0.
        int algorithm = static_cast<int>(editor.totp.algorithm);
        ui_text("Algorithmus", colors::kSecondaryText);
        ImGui::SameLine();
        ImGui::SetNextItemWidth(160);
        if (ImGui::Combo("##totp-algorithm", &algorithm, kAlgorithms, 3))
            editor.totp.algorithm = static_cast<TotpAlgorithm>(algorithm);
        record_last_item(ItemKind::Field, "totp-algorithm");
        // Maps 8 to index 1 and everything else to index 0. The way back happens only on a pick,
        // so merely drawing the combo leaves `digits` as it is.
        int digits = editor.totp.digits == 8 ? 1 : 0;
        static constexpr const char* kDigits[] = {"6", "8"};
        ui_text("Ziffern", colors::kSecondaryText);
        ImGui::SameLine();
        ImGui::SetNextItemWidth(160);
        if (ImGui::Combo("##totp-digits", &digits, kDigits, 2)) editor.totp.digits = digits == 1 ? 8 : 6;
        record_last_item(ItemKind::Field, "totp-digits");
        ui_text("Sekunden", colors::kSecondaryText);
        ImGui::SameLine();
        ImGui::SetNextItemWidth(160);
        // The limits need the same 64-bit type as the value, since DragScalar reads all three
        // through untyped pointers. The clamp flag also holds typed numbers: 300 becomes 120. At
        // 0.25 per pixel a drag of 4 pixels moves one second.
        const std::uint64_t low = 15, high = 120;
        ImGui::DragScalar("##totp-period", ImGuiDataType_U64, &editor.totp.period, 0.25f, &low, &high, "%llu",
                          ImGuiSliderFlags_AlwaysClamp);
        record_last_item(ItemKind::Field, "totp-period");
    }
    ui_text_wrapped("Unterstützt TOTP. Für QR-Codes nutze auf der Website die Alternative „Schlüssel manuell eingeben“. "
                    "Wiederherstellungscodes getrennt sichern.",
                    colors::kSecondaryText, FontRole::Small);
}

}  // namespace

// Requires a set editor and a vault, both checked by draw_entry_central. The import is polled
// before the reference to the editor is taken, so the form shows whatever the poll changed.
void draw_entry_editor(SessionController& app) {
    poll_ssh_key_import(app);
    EntryEditor& editor = *app.entry_view.editor;
    const VaultData& data = app.vault->data;
    // 156 makes room for the label column of 140 and some padding. 500 available give 344; 1000
    // are capped at 420, and 300 would give 144 and are raised to 170.
    const float field_width = std::clamp(ImGui::GetContentRegionAvail().x - 156, 170.0f, 420.0f);
    // Taken before the combo can change the kind, yet valid for the whole frame, because the combo
    // offers just these three kinds. The code below reads `editor.kind` afresh, so the new form
    // appears at once.
    const bool switchable =
        editor.kind == EntryKind::Login || editor.kind == EntryKind::Server || editor.kind == EntryKind::ApiKey;
    if (switchable) kind_combo(editor);
    const std::string heading =
        (editor.entry_id ? "Bearbeiten · " : "Neuer Eintrag · ") + std::string(entry_kind_display_name(editor.kind));
    ui_text(heading, colors::kMainText, FontRole::ListHeading);
    separator();

    // The theme's roomy fields, as on the unlock page; rows a little apart.
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, {4, 4});
    if (ImGui::BeginTable("editor", 2, ImGuiTableFlags_SizingFixedFit)) {
        ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed, 140);
        ImGui::TableSetupColumn("field", ImGuiTableColumnFlags_WidthStretch);
        label_cell("Titel*");
        ui_input_text("##title", editor.title, "", field_width);
        label_cell("Projekt");
        // The result is ignored because the choice lands in the draft; unlike in the detail view,
        // nothing is stored before "Speichern".
        project_combo("##editor-project", data, editor.project_id, field_width);
        if (editor.kind == EntryKind::Server) {
            label_cell("Host / IP");
            ui_input_text("##host", editor.host, "z. B. server.example.com", field_width);
            label_cell("Port");
            // Held as text while editing; 22 is only the placeholder, so an untouched field stays
            // empty.
            ui_input_text("##port", editor.port, "22", 120);
        }
        if (switchable) secret_rows(app, editor, field_width);
        if (editor.kind == EntryKind::Login) {
            label_cell("URL");
            ui_input_text("##url", editor.url, "https://…", field_width);
        }
        if (editor.kind == EntryKind::ApiKey) {
            label_cell("Anbieter-URL");
            ui_input_text("##url", editor.url, "Optional – ohne API-Key oder Token in der URL", field_width);
        }
        label_cell("Tags");
        ui_input_text("##tags", editor.tags, "durch Komma getrennt", field_width);
        label_cell(editor.kind == EntryKind::ApiKey ? "Notizen / Scopes" : "Notizen");
        secret_field("##notes", editor.notes, {.masked = false, .width = field_width, .rows = 4});
        ImGui::EndTable();
    }
    ImGui::PopStyleVar();

    if (editor.kind == EntryKind::Totp) totp_setup(editor);
    if (editor.kind == EntryKind::SshKey) draw_ssh_key_editor_section(app, editor);

    // Evaluated after the fields have been drawn, so the checks and the save button judge what was
    // typed in this very frame.
    const std::vector<std::string> findings = editor_findings(editor);
    for (const auto& finding : findings) ui_text(finding, colors::kSecondaryText, FontRole::Small);
    // Saving waits until there are no findings and no SSH import is pending.
    const bool save = ActionButton(kIconSecurityCheck, "Speichern", true, findings.empty() && !editor.ssh_import);
    ImGui::SameLine();
    const bool cancel = ui_button("Abbrechen");
    // Both end with the editor gone: nothing of it may be touched afterwards.
    if (cancel)
        cancel_entry_editor(app);
    else if (save)
        save_entry_editor(app);
}

}  // namespace kelvara
