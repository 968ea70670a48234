// The two approval windows of the local bridge. Both act only through the controller's bridge
// functions; what a click releases is decided there.
#include <algorithm>
#include <filesystem>
#include <string>

#include "app/session/session_controller.hpp"
#include "app/approvals/bridge_control.hpp"
#include "app/approvals/cli_approval_control.hpp"
#include "app/widgets/icons.hpp"
#include "app/settings/settings_ui.hpp"
#include "app/widgets/ui_recorder.hpp"
#include "app/widgets/widgets.hpp"

namespace kelvara {
namespace {

// Without a title bar the caller draws its own heading, and without saved settings each appearance
// starts centred again, not at a remembered spot.
constexpr ImGuiWindowFlags kApprovalFlags =
    ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoSavedSettings;

// A centred window that comes to the front when it appears: a request waits for the user.
bool begin_approval_window(const char* id) {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    // The pivot of one half puts the window's middle, not its corner, on the middle of the
    // display. The appearing condition leaves the position alone while the window stays open.
    ImGui::SetNextWindowPos({display.x / 2, display.y / 2}, ImGuiCond_Appearing, {0.5f, 0.5f});
    ImGui::SetNextWindowFocus();
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {22, 18});
    // Begin reads the padding, so the style is popped straight after it and widgets inside see the
    // normal value. Callers owe an ImGui::End whether this returns true or false.
    const bool open = ImGui::Begin(id, nullptr, kApprovalFlags);
    ImGui::PopStyleVar();
    return open;
}

// The title as the window's first row. The toolkit's fonts hold no emoji, so a leading one
// (the lock of the password window) is drawn as the program's own icon instead.
void approval_heading(std::string_view title, int icon) {
    // Has to come before any widget: right after Begin, ImGui's last item is still the window
    // itself. The full title is recorded, lock emoji included.
    record_last_item(ItemKind::Window, title);
    constexpr std::string_view kLockEmoji = "🔐 ";
    const std::string_view shown = title.starts_with(kLockEmoji) ? title.substr(kLockEmoji.size()) : title;
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float size = ImGui::GetTextLineHeight() + 4;
    // Drawing into the draw list does not move the layout cursor, so the Dummy below reserves the
    // icon's square and SameLine puts the title next to it.
    draw_icon(ImGui::GetWindowDrawList(), icon, at, size, ImGui::GetColorU32(ImGuiCol_Text));
    ImGui::Dummy({size, size});
    ImGui::SameLine(0, 8);
    ui_text(shown, colors::kMainText, FontRole::Lead);
    space(6);
}

// Asks about one password request. A click is only noted while the window is being built and
// answered after End, so the state the widgets read does not change under them. With no click the
// choice stays None and the request goes on waiting for the next frame.
void draw_password_window(SessionController& app) {
    enum class Choice { None, Deny, Release } choice = Choice::None;
    if (begin_approval_window("###bridge-password")) {
        approval_heading("🔐 Zugriff über die lokale MCP-Schnittstelle", kIconLock);
        ui_text(std::string("Ein lokales Programm möchte ") + "das Passwort" + " von:");
        ui_text("„" + password_approval_title(app) + "“", colors::kMainText, FontRole::Lead);
        space(8);
        if (ui_button("Ablehnen")) choice = Choice::Deny;
        ImGui::SameLine();
        if (ui_button("✔ Freigeben")) choice = Choice::Release;
    }
    ImGui::End();
    if (choice != Choice::None) answer_password_approval(app, choice == Choice::Release);
}

// Offers one button for each login that may fill the requesting address. The candidates are
// fetched anew in each frame, so the list follows the vault while the window is open.
void draw_browser_window(SessionController& app) {
    // Comes first because the lines below read the approval and the vault without checking either;
    // a true result ends the frame's work here.
    if (withdraw_unavailable_browser_approval(app)) return;
    const auto candidates = browser_approval_candidates(app);
    // Expects a string under "origin"; get throws on another JSON type.
    const std::string origin = app.bridge.approval->params["origin"].get<std::string>();
    bool denied = false;
    std::optional<std::size_t> picked;
    if (begin_approval_window("###bridge-browser")) {
        approval_heading("Browser-Anmeldung freigeben", kIconUser);
        ui_text(origin, colors::kMainText, FontRole::Lead);
        ui_text("Eine lokale Anwendung fordert einen Login für diese Adresse an.");
        ui_text("Nur freigeben, wenn du Autofill gerade selbst gestartet hast.", colors::kSecondaryText, FontRole::Small);
        space(6);
        const float row = ImGui::GetFrameHeightWithSpacing();
        // The list grows with its rows up to 260 pixels and scrolls beyond that. With rows of 30
        // pixels, three logins give 98, while nine would need 278 and are held at 260.
        const float height = std::min(260.0f, row * static_cast<float>(candidates.size()) + 8.0f);
        if (ImGui::BeginChild("bridge-candidates", {420, height}, false, ImGuiWindowFlags_NoSavedSettings)) {
            for (const std::size_t index : candidates) {
                const Entry& entry = app.vault->data.entries[index];
                // ImGui hides what follows "##" but hashes it into the button's ID. The entry's
                // position keeps two logins with the same title and username apart; otherwise
                // their buttons would share one ID.
                const std::string label = entry.title + " · " + entry.username + "##candidate-" + std::to_string(index);
                if (ui_button(label.c_str())) picked = index;
            }
        }
        // Needed even when BeginChild returned false, as is the End below for the window.
        ImGui::EndChild();
        space(6);
        if (ui_button("Ablehnen")) denied = true;
    }
    ImGui::End();
    // An empty pick is the refusal: "Ablehnen" sets denied and leaves picked unset, so the one
    // call carries both answers.
    if (picked || denied) answer_browser_approval(app, picked);
}

}  // namespace

// Shows a command-line request, either for fields or for a git login. The approval must be set,
// since its method is read below; draw_bridge_windows checks that before it calls.
void draw_cli_approval_window(SessionController& app) {
    const CliApprovalView view = cli_approval_view(app);
    // The view fills candidates for git requests alone, so a field request always counts as not
    // git here.
    const bool git = !view.candidates.empty();
    // A git request whose logins have gone meanwhile has nothing left to allow.
    if (app.bridge.approval->method == kGitCredentialMethod && !git) {
        // Allowing with no candidate releases nothing: the controller finds no login to match and
        // answers that there is none for the host, which tells git more than a refusal would.
        answer_cli_approval(app, true);
        return;
    }
    bool denied = false, allowed = false;
    std::optional<std::size_t> picked;
    if (begin_approval_window("###bridge-cli")) {
        approval_heading(view.heading, kIconTerminal);
        ui_text("Programm:", colors::kSecondaryText, FontRole::Small);
        ui_text(view.requester, colors::kMainText, FontRole::Lead);
        if (!view.executable.empty()) ui_text("Datei: " + view.executable, colors::kSecondaryText, FontRole::Small);
        space(6);
        // With several logins each gets its own allow button, and the click names the login. With
        // one login, or a field request, a single "Einmal erlauben" below suffices and picked
        // stays empty.
        if (git && view.candidates.size() > 1) {
            ui_text("möchte einen dieser Logins:");
            for (std::size_t i = 0; i < view.candidates.size(); ++i) {
                const std::string label = "Einmal erlauben: " + view.items[i] + "##cli-login-" + std::to_string(i);
                // The label uses the row number, but what is handed on is the entry's position in
                // the vault. Row 0 may stand for entry 7.
                if (ui_button(label.c_str())) picked = view.candidates[i];
            }
        } else {
            ui_text(git ? "möchte Benutzername und Passwort von:" : "möchte:");
            for (const auto& item : view.items) ui_text(item, colors::kMainText);
        }
        space(6);
        ui_text("Nur erlauben, wenn du diesen Befehl gerade selbst gestartet hast.", colors::kSecondaryText,
                FontRole::Small);
        space(8);
        if (ui_button("Ablehnen")) denied = true;
        // Mirrors the condition above, so the general allow button is missing exactly when the
        // login buttons are shown.
        if (!(git && view.candidates.size() > 1)) {
            ImGui::SameLine();
            if (ui_button("Einmal erlauben")) allowed = true;
        }
    }
    ImGui::End();
    // A refusal is tested first. An allow without a pick lets the controller take the first
    // candidate for git, and a field request ignores the pick.
    if (denied)
        answer_cli_approval(app, false);
    else if (allowed || picked)
        answer_cli_approval(app, true, picked);
}

void draw_bridge_section(SessionController& app) {
    ui_text("KI-Agenten-Schnittstelle (MCP)", colors::kMainText, FontRole::Lead);
    BridgeState& bridge = app.bridge;
    bool changed = ui_checkbox("MCP für diese entsperrte Sitzung aktivieren", &bridge.mcp_access);
    // The non-short-circuit |= matters: with || the second checkbox would not be drawn in the
    // frame in which the first one changes.
    changed |= ui_checkbox("Browser-Autofill für diese Sitzung aktivieren", &bridge.browser_autofill);
    if (changed) apply_bridge_switches(app);
    // The folder of this very program, so a build folder and the installed package each name their own.
    static const std::vector<std::string> help = [] {
        // Runs once, at the first drawing, and the result is kept for the life of the process.
        // With the error code, canonical returns an empty path on failure instead of throwing in
        // the middle of a frame.
        std::error_code error;
        return browser_extension_help(std::filesystem::canonical("/proc/self/exe", error));
    }();
    for (const auto& paragraph : help) ui_text_wrapped(paragraph);
    if (bridge.running())
        ui_text("● aktiv auf 127.0.0.1:" + std::to_string(bridge.server->port()), colors::kMainText);
    else
        ui_text("○ inaktiv", colors::kSecondaryText);
    ui_text_wrapped("Agenten und kelvara-cli lesen Metadaten frei; Passwörter nur nach Klick-Freigabe. Private SSH-Schlüssel werden "
                    "nicht über MCP ausgegeben.");
}

// Picks one window by the request's method; whatever is neither a browser nor a command-line
// request gets the password window. The branches exclude each other because a click inside one may
// already have ended the approval.
void draw_bridge_windows(SessionController& app) {
    if (!app.bridge.approval) return;
    if (app.bridge.approval->method == "browser_fill")
        draw_browser_window(app);
    else if (is_cli_request(*app.bridge.approval))
        draw_cli_approval_window(app);
    else
        draw_password_window(app);
}

}  // namespace kelvara
