// The SSH screen: the connect form or the running session's status, the tabs, and the trust
// dialog. Every action goes through remote_control.
#include <imgui.h>

#include <string>
#include <vector>

#include "app/session/session_controller.hpp"
#include "app/ssh_screen/remote_control.hpp"
#include "app/ssh_screen/terminal_view_ui.hpp"
#include "app/widgets/secret_field.hpp"
#include "app/widgets/ui_recorder.hpp"
#include "app/widgets/widgets.hpp"

namespace kelvara {
namespace {

constexpr std::uint32_t kConnectedText = 0x66D3AD;

// Entries of one kind, by title, for the two drop-downs.
std::vector<const Entry*> entries_of(const VaultData& vault, EntryKind kind) {
    std::vector<const Entry*> found;
    for (const Entry& entry : vault.entries)
        if (entry.kind == kind) found.push_back(&entry);
    // The sort is stable, so entries with equal titles keep their order in the vault. The pointers
    // lead into vault.entries and hold only as long as that vector is not changed, so callers
    // build the list afresh instead of keeping it.
    std::ranges::stable_sort(found, [](const Entry* a, const Entry* b) { return a->title < b->title; });
    return found;
}

void labelled(const char* label) {
    ImGui::AlignTextToFramePadding();
    ui_text(label, colors::kSecondaryText);
    // The fixed offset lines up the widgets of all labelled rows. Rows without a label move the
    // cursor by the same 120 to land in this column.
    ImGui::SameLine(120);
}

void server_choice(SessionController& app) {
    RemoteForm& form = app.remote.form;
    // The form holds an entry id, not a pointer, and the id is looked up again on every draw. A
    // null result means a manual connection, and both the preview text and the first list item
    // depend on it.
    const Entry* chosen = entry_with_id(app.vault->data, form.server_entry);
    labelled("Server aus dem Tresor");
    ImGui::SetNextItemWidth(320);
    if (ImGui::BeginCombo("##remote-server", chosen ? chosen->title.c_str() : "Manuell verbinden")) {
        // This clears just the link to the vault entry; host, user and port stay as they are in
        // the form.
        if (ImGui::Selectable("Manuell verbinden", !chosen)) form.server_entry.reset();
        record_last_item(ItemKind::Button, "Manuell verbinden");
        for (const Entry* server : entries_of(app.vault->data, EntryKind::Server)) {
            // Titles may repeat, so the entry id goes on ImGui's ID stack. Without it two servers
            // with the same title would share one widget ID.
            ImGui::PushID(server->id.c_str());
            if (ImGui::Selectable(server->title.c_str(), chosen == server)) open_server_in_remote(app, *server);
            record_last_item(ItemKind::Button, server->title);
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
    // Recorded outside the if, so the field is reported whether the list is open or closed.
    record_last_item(ItemKind::Field, "remote-server");
}

void login_fields(SessionController& app) {
    RemoteForm& form = app.remote.form;
    labelled("Anmeldung");
    // RadioButton compares against an int, so the enum is mapped to 0 or 1 for drawing. The form
    // itself changes only when a button is clicked.
    int login = form.login == RemoteLogin::Key ? 1 : 0;
    if (ImGui::RadioButton("Passwort", &login, 0)) form.login = RemoteLogin::Password;
    record_last_item(ItemKind::Button, "Passwort");
    ImGui::SameLine();
    if (ImGui::RadioButton("SSH-Schlüssel", &login, 1)) form.login = RemoteLogin::Key;
    record_last_item(ItemKind::Button, "SSH-Schlüssel");

    const Entry* server = entry_with_id(app.vault->data, form.server_entry);
    if (form.login == RemoteLogin::Password) {
        ImGui::SetCursorPosX(ImGui::GetCursorPosX() + 120);
        // The checkbox appears only when the chosen server has a password in the vault. With a
        // manual connection, or a server without one, the password field follows directly.
        if (server && !server->password.empty()) {
            ui_checkbox("Gespeichertes Passwort verwenden", &form.use_stored_password);
            // A stored password needs no typing, so the field below is left out. Otherwise the
            // cursor is indented again, because the checkbox has ended the row.
            if (form.use_stored_password) return;
            ImGui::SetCursorPosX(ImGui::GetCursorPosX() + 120);
        }
        secret_field("##remote-password", form.password, {.hint = "SSH-Passwort", .width = 320});
        return;
    }
    const Entry* key = entry_with_id(app.vault->data, form.key_entry);
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + 120);
    ImGui::SetNextItemWidth(320);
    if (ImGui::BeginCombo("##remote-key", key ? key->title.c_str() : "Schlüssel auswählen")) {
        for (const Entry* candidate : entries_of(app.vault->data, EntryKind::SshKey)) {
            ImGui::PushID(candidate->id.c_str());
            // The id is stored rather than the pointer, which is valid for this drawing pass only.
            if (ImGui::Selectable(candidate->title.c_str(), candidate == key)) form.key_entry = candidate->id;
            record_last_item(ItemKind::Button, candidate->title);
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
    record_last_item(ItemKind::Field, "remote-key");
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + 120);
    secret_field("##remote-passphrase", form.passphrase, {.hint = "Passphrase, falls benötigt", .width = 320});
}

void connect_form(SessionController& app) {
    RemoteForm& form = app.remote.form;
    begin_card(ImGui::GetContentRegionAvail().x, 18);
    server_choice(app);
    labelled("Host");
    ui_input_text("##remote-host", form.host, "", 320);
    labelled("Benutzer");
    ui_input_text("##remote-user", form.user, "", 320);
    labelled("Port");
    ui_input_text("##remote-port", form.port, "22", 120);
    login_fields(app);
    space(6);
    if (ui_button("Verbinden")) connect_remote(app);
    ImGui::SameLine();
    // The click just records which action wants confirming; draw_remote_windows sees the value and
    // draws the question.
    if (ui_button("Gespeicherte Serveridentität zurücksetzen…"))
        app.remote.confirm.emplace(RemoteAction::ResetIdentity);
    ui_text("Verbindungen enden beim Sperren des Tresors.", colors::kSecondaryText, FontRole::Small);
    end_card();
}

void session_status(SessionController& app) {
    RemoteState& remote = app.remote;
    ImGui::AlignTextToFramePadding();
    ui_text(remote.status, remote.connected ? kConnectedText : colors::kSecondaryText);
    ImGui::SameLine();
    // After this click the state may already have changed when the progress is drawn below, and
    // terminal_tab asks running() again for the same reason.
    if (ui_button("Verbindung trennen")) app.remote.disconnect();
    draw_remote_progress(app);
}

void error_line(SessionController& app) {
    if (!app.remote.error) return;
    ImGui::AlignTextToFramePadding();
    ui_text(*app.remote.error, colors::kErrorText);
    ImGui::SameLine();
    // The part after ## is not shown, but keeps this button's ID apart from other buttons labelled
    // the same.
    if (ui_button("Schließen##remote-error")) app.remote.error.reset();
}

void terminal_tab(SessionController& app) {
    RemoteState& remote = app.remote;
    if (!remote.running()) {
        draw_terminal_without_session();
        return;
    }
    const TerminalFrame frame{.usable = remote.connected && remote.capabilities.terminal,
                              .blocked = remote.prompt.has_value()};
    // The terminal is drawn even when it is unusable or blocked, so its contents stay visible
    // behind a prompt. What it returns is then ignored.
    TerminalSend send = draw_terminal(remote.terminal, frame);
    if (!frame.usable || frame.blocked) return;
    // The new size goes out ahead of the input, so the keys that follow meet a terminal that
    // already has the size shown here.
    if (send.resize) {
        if (auto sent = remote.session->send(TerminalResize{send.resize->columns, send.resize->rows}); !sent)
            remote.error = sent.error();
    }
    for (WipedBuffer& input : send.inputs) {
        if (auto sent = remote.session->send(TerminalInput{std::move(input)}); !sent) {
            remote.error = sent.error();
            // After the first failure the remaining buffers are dropped, since sending them would
            // leave a gap in the middle of the input.
            break;
        }
    }
}

bool begin_dialog(const char* title_and_id, float width) {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    // The pivot of 0.5 centres the window on the point given. ImGuiCond_Appearing applies this
    // once, so the user can move the dialog afterwards.
    ImGui::SetNextWindowPos({display.x / 2, display.y / 2}, ImGuiCond_Appearing, {0.5f, 0.5f});
    ImGui::SetNextWindowSize({width, 0});
    // Asked for on every draw, which keeps the dialog in front of the screen behind it.
    ImGui::SetNextWindowFocus();
    // ImGui needs an End for every Begin, whatever Begin returns, so the caller must call End
    // outside its if.
    const bool open = ImGui::Begin(title_and_id, nullptr,
                                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                                       ImGuiWindowFlags_NoResize | ImGuiWindowFlags_AlwaysAutoResize);
    const std::string_view title(title_and_id);
    // The ID part is cut off: "Neue Serveridentität prüfen###remote-host-trust" is recorded as
    // "Neue Serveridentität prüfen". Without "###" find returns npos and the whole title stays.
    record_last_item(ItemKind::Window, title.substr(0, title.find("###")));
    return open;
}

void trust_dialog(SessionController& app) {
    RemoteState& remote = app.remote;
    // The click is only noted here and carried out after End, because the body still reads
    // remote.prompt and the actions may change it. The caller must make sure that a prompt exists.
    enum class Choice { None, Trust, Cancel } choice = Choice::None;
    if (begin_dialog("Neue Serveridentität prüfen###remote-host-trust", 520)) {
        ui_text(remote.form.host + ":" + remote.form.port, colors::kMainText, FontRole::Lead);
        ui_text_wrapped("Prüfe diesen Fingerabdruck mit dem Serveradministrator über einen anderen, "
                        "vertrauenswürdigen Weg.");
        // InputText wants a writable buffer, so it gets a copy. The size + 1 counts the
        // terminating zero that std::string keeps behind its text.
        std::string fingerprint = remote.prompt->fingerprint;
        ImGui::PushFont(font(FontRole::Monospace));
        ImGui::SetNextItemWidth(-1);
        ImGui::InputText("##remote-fingerprint", fingerprint.data(), fingerprint.size() + 1,
                         ImGuiInputTextFlags_ReadOnly);
        ImGui::PopFont();
        record_last_item(ItemKind::Text, remote.prompt->fingerprint);
        ui_text_wrapped("Nach deiner Bestätigung wird diese Identität im verschlüsselten Tresor gespeichert. Ein "
                        "später abweichender Schlüssel wird blockiert.");
        space(6);
        if (ui_button("Identität geprüft · vertrauen")) choice = Choice::Trust;
        ImGui::SameLine();
        if (ui_button("Abbrechen##remote-trust")) choice = Choice::Cancel;
    }
    ImGui::End();
    if (choice == Choice::Trust) trust_remote_identity(app);
    if (choice == Choice::Cancel) cancel_remote_trust(app);
}

}  // namespace

void draw_remote_screen(SessionController& app) {
    // The form code reads app.vault without checking it, so nothing may be drawn without an open
    // vault.
    if (!app.vault) return;
    // This has to run before any widget of the screen is drawn, so that a click on the terminal
    // can release a text field that is still active.
    if (app.remote.running()) claim_click_for_terminal(app.remote.terminal);
    if (app.remote.running())
        session_status(app);
    else
        connect_form(app);
    error_line(app);
    space(8);
    RemoteState& remote = app.remote;
    const auto flags = [&](RemoteTab tab) {
        // select_tab is an optional; when it is empty it equals neither tab, and ImGui keeps its
        // own selection.
        return remote.select_tab == tab ? ImGuiTabItemFlags_SetSelected : ImGuiTabItemFlags_None;
    };
    if (ImGui::BeginTabBar("remote-tabs")) {
        const bool terminal = ImGui::BeginTabItem("SSH-Terminal", nullptr, flags(RemoteTab::Terminal));
        // Recorded before the contents are drawn, because their widgets would replace the tab as
        // ImGui's last item.
        record_last_item(ItemKind::Button, "SSH-Terminal");
        if (terminal) {
            remote.tab = RemoteTab::Terminal;
            terminal_tab(app);
            ImGui::EndTabItem();
        }
        const bool files = ImGui::BeginTabItem("SFTP-Dateien", nullptr, flags(RemoteTab::Files));
        record_last_item(ItemKind::Button, "SFTP-Dateien");
        if (files) {
            remote.tab = RemoteTab::Files;
            draw_remote_files(app);
            ImGui::EndTabItem();
        }
        ImGui::EndTabBar();
    }
    // A requested tab is forced for one draw only. If the request stayed, SetSelected would pull
    // the user back whenever another tab was clicked.
    remote.select_tab.reset();
}

void draw_remote_windows(SessionController& app) {
    // trust_dialog reads the prompt without checking it, so this condition is its precondition.
    if (app.remote.prompt) trust_dialog(app);
    if (app.remote.confirm) draw_remote_confirm(app);
    draw_file_picker(app.remote.files.folder_picker);
}

}  // namespace kelvara
