/*
 * Draws a complete application frame with ImGui's immediate-mode calls. draw_application_frame
 * opens a root window over the whole viewport and fills it with either the workspace or the unlock
 * page, depending on whether app.vault is set, then submits the dialogs and the toast. In the
 * workspace, the navigation panel writes app.nav, and the header and content panels drawn after it
 * in the same frame read it, so a click shows its new screen at once. A session can be locked in
 * the middle of a frame, so app.vault is tested again between the steps. Only the logo texture is
 * kept here between frames.
 */
#include "app/shell/shell_ui.hpp"

#include <algorithm>
#include <string>

#include <imgui_internal.h>

#include "app/shell/window_art.hpp"
#include "app/tools/assistant_ui.hpp"
#include "app/approvals/bridge_control.hpp"
#include "app/vault_screen/entry_ui.hpp"
#include "app/widgets/icons.hpp"
#include "app/settings/mfa_control.hpp"
#include "app/tools/tools_ui.hpp"
#include "app/vault_screen/projects_control.hpp"
#include "app/widgets/secret_field.hpp"
#include "app/settings/settings_ui.hpp"
#include "app/widgets/ui_recorder.hpp"
#include "app/vault_screen/unlock_ui.hpp"
#include "app/settings/updates_ui.hpp"
#include "app/widgets/widgets.hpp"
#include "util/text.hpp"

namespace kelvara {
namespace {

// Written by set_shell_textures and read by draw_brand, which leaves the logo's space blank while
// header_logo is null.
ShellTextures g_textures;

// ImGui ignores WindowPadding for a borderless child unless AlwaysUseWindowPadding is set, so the
// margin of begin_panel depends on that flag.
constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysUseWindowPadding;

// A child region with its own fill and inner margin.
bool begin_panel(const char* id, ImVec2 size, std::uint32_t fill, float margin, ImGuiWindowFlags extra = 0) {
    ImGui::PushStyleColor(ImGuiCol_ChildBg, rgb(fill));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {margin, margin});
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 0.0f);
    // The caller must call ImGui::EndChild whatever this returns; false only means that the
    // contents are clipped and may be skipped.
    const bool visible = ImGui::BeginChild(id, size, false, kPanelFlags | extra);
    // BeginChild has already taken over the pushed values, so they are popped here and don't leak
    // into the widgets or nested children of the panel. The count must match the three
    // PushStyleVar calls above.
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor();
    return visible;
}

// An entry dropped on the last item goes to `target`; the plus button opens the editor instead.
void entry_drop_target(SessionController& app, const ProjectFilter& target, bool new_project = false) {
    // ImGui attaches the target to the item submitted last, so this function has to be called
    // directly after the button it belongs to. EndDragDropTarget may only follow a Begin that
    // returned true, hence the early return.
    if (!ImGui::BeginDragDropTarget()) return;
    if (const ImGuiPayload* payload = ImGui::AcceptDragDropPayload(kEntryDragPayload)) {
        // The payload is raw bytes with a length, so the id is built from both and needs no
        // terminator.
        const std::string entry_id(static_cast<const char*>(payload->Data), static_cast<std::size_t>(payload->DataSize));
        if (new_project)
            open_new_project_editor(app, entry_id);
        else
            drop_entry_on(app, entry_id, target);
    }
    ImGui::EndDragDropTarget();
}

// The user picks a list: another filter hides the old selection (an open editor keeps its entry).
void show_filter(SessionController& app, const ProjectFilter& filter) {
    // The comparison has to come before the assignment below, or the filters would always be
    // equal. Picking the current filter again, for example when returning from the settings, keeps
    // the selected entry.
    if (app.nav.filter != filter && !app.entry_view.editor) app.nav.selected_entry.reset();
    app.nav.filter = filter;
    app.nav.screen = Screen::Vault;
}

// Both parts must match for a row to be highlighted: the filter survives a change of screen, so
// without the screen test a project would stay marked while another screen is shown.
bool on_vault_with(const SessionController& app, const ProjectFilter& filter) {
    return app.nav.screen == Screen::Vault && app.nav.filter == filter;
}

// Needs an open vault, since it dereferences app.vault without a test; draw_navigation checks that
// first.
void draw_project_section(SessionController& app) {
    const ProjectOverview overview = project_overview(app.vault->data);
    const float row_width = ImGui::GetContentRegionAvail().x;

    // "PROJEKTE" with the add button right-aligned.
    const float row_top = ImGui::GetCursorPosY();
    // The caption sits 9 units below the row's top, while the button goes back to row_top and
    // starts 24 units before the right edge.
    ImGui::SetCursorPosY(row_top + 9);
    caption_label("PROJEKTE");
    ImGui::SameLine();
    ImGui::SetCursorPos({ImGui::GetCursorStartPos().x + row_width - 24, row_top});
    if (IconButton(kIconPlus, "Projekt hinzufügen oder Eintrag hierher ziehen")) open_new_project_editor(app);
    entry_drop_target(app, ProjectFilter::all(), true);

    if (NavButton(kIconVault, "Alle Einträge", on_vault_with(app, ProjectFilter::all()), overview.all))
        show_filter(app, ProjectFilter::all());
    entry_drop_target(app, ProjectFilter::all());
    if (NavButton(kIconFolder, "Ohne Projekt", on_vault_with(app, ProjectFilter::without_project()),
                  overview.without_project))
        show_filter(app, ProjectFilter::without_project());
    entry_drop_target(app, ProjectFilter::without_project());

    const float spacing = 4.0f;
    // A row takes 38 + 4 = 42 units. With 400 units left, max_height is 314 clamped to 220: three
    // projects give a list 126 high, ten would need 420 and scroll within 220. With only 100 left,
    // 14 is raised to 56.
    const float content_height = static_cast<float>(overview.rows.size()) * (38.0f + spacing);
    const float max_height = std::clamp(ImGui::GetContentRegionAvail().y - 86.0f, 56.0f, 220.0f);
    const float height = std::min(content_height, max_height);
    // Without projects the height is 0, which BeginChild would take as "use the remaining space",
    // so the child is skipped altogether.
    if (height > 0 && ImGui::BeginChild("project-list", {0, height}, false, ImGuiWindowFlags_NoSavedSettings)) {
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {spacing, spacing});
        // Leaves 28 units beside the row for the spacing and the edit button; the lower bound
        // keeps the width positive in a very narrow panel.
        const float width = std::max(1.0f, ImGui::GetContentRegionAvail().x - 28.0f);
        ImGuiListClipper clipper;
        // Only rows in the scrolled view are submitted. The clipper computes their positions from
        // this height, so it must stay equal to the button's 38 units plus the ItemSpacing pushed
        // above.
        clipper.Begin(static_cast<int>(overview.rows.size()), 38.0f + spacing);
        while (clipper.Step()) {
            for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
                const ProjectRow& row = overview.rows[static_cast<std::size_t>(i)];
                const ProjectFilter target = ProjectFilter::project(row.id);
                // The edit buttons share one label and projects may share a name, so the project's
                // id is what keeps the widget ids of the rows apart.
                ImGui::PushID(row.id.c_str());
                if (NavButton(kIconFolder, row.name, on_vault_with(app, target), row.count, {width, 38.0f}))
                    show_filter(app, target);
                // Must stay before the edit button, otherwise that button would become the drop
                // target instead of the row.
                entry_drop_target(app, target);
                ImGui::SameLine(0.0f, spacing);
                ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 4.0f);
                if (IconButton(kIconEdit, "Projekt bearbeiten")) {
                    // The overview row carries an id, not the project itself, so the project is
                    // looked up in the vault; if it isn't found, the click does nothing.
                    if (auto index = find_project(app.vault->data, row.id))
                        open_project_editor(app, app.vault->data.projects[*index]);
                }
                ImGui::PopID();
            }
        }
        ImGui::PopStyleVar();
    }
    // EndChild is due even when BeginChild returned false, so it stands outside the block and
    // repeats only the height condition.
    if (height > 0) ImGui::EndChild();
}

// The start position is saved first because the two text lines move the cursor; the lock button is
// then placed from it, flush with the right edge. Pressing the button can clear app.vault, so
// callers must test it again afterwards.
void draw_header(SessionController& app) {
    const float width = ImGui::GetContentRegionAvail().x;
    const ImVec2 start = ImGui::GetCursorPos();
    ui_text(screen_title(app.nav.screen), colors::kMainText, FontRole::HeaderTitle);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - 6);
    ui_text(screen_subtitle(app.nav.screen), colors::kSecondaryText, FontRole::Subtitle);
    const float button = action_button_width("Sperren");
    ImGui::SetCursorPos({start.x + width - button, start.y + 8});
    if (ActionButton(kIconLock, "Sperren", false)) app.lock_session();
}

void draw_content(SessionController& app) {
    const ImVec2 area = ImGui::GetContentRegionAvail();
    switch (app.nav.screen) {
        case Screen::Vault: {
            const float width = std::clamp(app.nav.credential_list_width, 260.0f, 360.0f);
            if (begin_panel("credential-list", {width, area.y}, colors::kHoverFill, 16)) draw_entry_list(app);
            ImGui::EndChild();
            // The panel's right edge can be dragged.
            ImGui::SameLine(0, 0);
            // A strip 4 units wide serves as the handle. It stays active while the mouse button is
            // held, even when the pointer leaves it. The list is already drawn at this point, so
            // the new width shows in the next frame; at 350, a move of 20 stops at 360.
            ImGui::InvisibleButton("credential-list-resize", {4, area.y});
            if (ImGui::IsItemHovered() || ImGui::IsItemActive()) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
            if (ImGui::IsItemActive())
                app.nav.credential_list_width = std::clamp(width + ImGui::GetIO().MouseDelta.x, 260.0f, 360.0f);
            ImGui::SameLine(0, 0);
            if (begin_panel("central_panel", {0, area.y}, colors::kPageBackground, 24)) draw_entry_central(app);
            ImGui::EndChild();
            break;
        }
        case Screen::Assistant: {
            // Reserves the 96 units of the input panel and the item spacing ImGui puts between the
            // two: with a height of 600 and a spacing of 8, the chat gets 496.
            const float chat_height = area.y - 96 - ImGui::GetStyle().ItemSpacing.y;
            if (begin_panel("central_panel", {0, chat_height}, colors::kPageBackground, 24)) draw_assistant_chat(app);
            ImGui::EndChild();
            if (begin_panel("chat_input", {0, 96}, colors::kHoverFill, 24)) draw_assistant_input(app);
            ImGui::EndChild();
            break;
        }
        case Screen::Remote:
            if (begin_panel("central_panel", area, colors::kPageBackground, 20)) draw_remote_screen(app);
            ImGui::EndChild();
            break;
        case Screen::Settings:
            if (begin_panel("central_panel", area, colors::kPageBackground, 24)) draw_settings(app);
            ImGui::EndChild();
            break;
        case Screen::SecurityCheck:
            // Unlike the screens above, this one and the generator submit their contents even if
            // the panel reports itself clipped.
            begin_panel("central_panel", area, colors::kPageBackground, 24);
            draw_security_check_screen(app);
            ImGui::EndChild();
            break;
        case Screen::Generator:
            begin_panel("central_panel", area, colors::kPageBackground, 24);
            draw_generator_screen(app);
            ImGui::EndChild();
            break;
    }
}

}  // namespace

void set_shell_textures(const ShellTextures& textures) { g_textures = textures; }

void draw_brand(float logo_size) {
    const ImVec2 start = ImGui::GetCursorPos();
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // Reserves the logo's square in the layout, because AddImage only paints and doesn't move the
    // cursor.
    ImGui::Dummy({logo_size, logo_size});
    if (g_textures.header_logo) {
        // One coverage mask per colour, each in its quadrant of the texture.
        ImDrawList* list = ImGui::GetWindowDrawList();
        for (std::size_t layer = 0; layer < kHeaderLogoColors.size(); ++layer) {
            // Layers 0, 1 and 2 map to the offsets (0, 0), (0.5, 0) and (0, 0.5), the same
            // arrangement header_logo_masks writes. Layer 0 is the square, so it has to be painted
            // before the lock's two parts.
            const ImVec2 uv{0.5f * static_cast<float>(layer % 2), 0.5f * static_cast<float>(layer / 2)};
            list->AddImage(g_textures.header_logo, at, {at.x + logo_size, at.y + logo_size}, uv,
                           {uv.x + 0.5f, uv.y + 0.5f}, rgb(kHeaderLogoColors[layer]));
        }
    }
    ImGui::SameLine(0, 10);
    // Centres the two text lines beside the logo: for a size of 40 the offset is (40 - 33) / 2 - 1
    // = 2.5.
    ImGui::SetCursorPosY(start.y + (logo_size - 19 - 12 - 2) / 2 - 1);
    ImGui::BeginGroup();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {0, 0});
    ui_text("Norlan", colors::kMainText, FontRole::BrandName);
    ui_text("Kelvara", colors::kSecondaryText, FontRole::Small);
    ImGui::PopStyleVar();
    ImGui::EndGroup();
    // Continues below whichever ends lower, the text or the logo.
    ImGui::SetCursorPosY(std::max(ImGui::GetCursorPosY(), start.y + logo_size + ImGui::GetStyle().ItemSpacing.y));
}

void draw_navigation(SessionController& app) {
    space(8);
    draw_brand(40);
    space(24);
    caption_label("ARBEITSBEREICH");
    space(4);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {10, 5});
    static constexpr struct {
        int icon;
        Screen screen;
    } kItems[] = {{kIconVault, Screen::Vault},           {kIconTerminal, Screen::Remote},
                  {kIconSecurityCheck, Screen::SecurityCheck}, {kIconGenerator, Screen::Generator},
                  {kIconAssistant, Screen::Assistant},   {kIconSettings, Screen::Settings}};
    for (const auto& item : kItems) {
        if (NavButton(item.icon, screen_navigation_label(item.screen), app.nav.screen == item.screen))
            app.nav.screen = item.screen;
    }
    space(22);
    if (app.vault) draw_project_section(app);

    // The filler pushes the footer to the bottom by leaving 70 units for it: 300 units left give a
    // filler of 230. When the panel is nearly full it still keeps a gap of 12, and the panel
    // scrolls.
    const float rest = std::max(12.0f, ImGui::GetContentRegionAvail().y - 70.0f);
    ImGui::Dummy({0, rest});
    separator();
    const ImVec2 dot = ImGui::GetCursorScreenPos();
    ImFont* small = font(FontRole::Small);
    // The dot is only painted and takes no layout space, so the cursor is moved 12 units to the
    // right below to keep the text clear of it.
    ImGui::GetWindowDrawList()->AddCircleFilled({dot.x + 3, dot.y + small->FontSize / 2 + 1}, 3.0f,
                                                rgb(colors::kStatusDot));
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + 12);
    ui_text("Lokaler Tresor", colors::kSecondaryText, FontRole::Small);
    ui_text("Orvens Kelvara · 1.4.0", colors::kSecondaryText, FontRole::Tiny);
    ImGui::PopStyleVar();
}

void draw_workspace(SessionController& app) {
    const ImVec2 area = ImGui::GetContentRegionAvail();
    // Remembered because draw_navigation may change the screen; the comparison below then calls
    // leave_settings once, in the frame of the switch and before the new screen is drawn.
    const Screen screen_before = app.nav.screen;
    if (begin_panel("app-navigation", {208, area.y}, colors::kNavigationFill, 16)) draw_navigation(app);
    ImGui::EndChild();
    // EndChild makes the panel the last item, so its rectangle must be read before anything else
    // is submitted.
    const ImVec2 edge = ImGui::GetItemRectMax();
    ImGui::GetWindowDrawList()->AddLine({edge.x - 1, ImGui::GetItemRectMin().y}, {edge.x - 1, edge.y},
                                        rgb(colors::kBorder));
    if (screen_before == Screen::Settings && app.nav.screen != Screen::Settings) leave_settings(app);
    if (!app.vault) return;  // "Sperren" in the navigation's frame locked the session

    ImGui::SameLine(0, 0);
    ImGui::BeginGroup();
    begin_panel("workspace-header", {0, 100}, colors::kPageBackground, 22);
    draw_header(app);
    ImGui::EndChild();
    // Takes back the item spacing added after the header, so that header and content meet without
    // a gap.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y);
    // Tested again because the header's lock button may just have ended the session; draw_content
    // relies on an open vault.
    if (app.vault) draw_content(app);
    ImGui::EndGroup();
    if (app.nav.project_editor) draw_project_editor(app);
}

// Buttons only record a decision while the window is being built. It is carried out after
// ImGui::End, because closing destroys the object that `editor` refers to.
void draw_project_editor(SessionController& app) {
    if (!app.vault || !app.nav.project_editor) return;
    ProjectEditor& editor = *app.nav.project_editor;
    const bool existing = editor.project_id.has_value();
    // ImGui derives the window's id from the part after ###, so both titles denote the same
    // window.
    const char* title = existing ? "Projekt bearbeiten###project-editor" : "Projekt hinzufügen###project-editor";
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos({display.x / 2, display.y / 2}, ImGuiCond_Appearing, {0.5f, 0.5f});
    bool open = true;
    enum class Action { None, Save, Remove } action = Action::None;
    bool cancelled = false;
    if (ImGui::Begin(title, &open, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoCollapse |
                                       ImGuiWindowFlags_NoSavedSettings)) {
        record_last_item(ItemKind::Window, existing ? "Projekt bearbeiten" : "Projekt hinzufügen");
        if (editor.waiting_entry)
            ui_text("Der gezogene Eintrag wird nach dem Speichern in dieses Projekt verschoben.", colors::kSecondaryText);
        ui_text("Projektname");
        // Applies to the next widget, so it must precede the input field. Limiting it to the
        // appearing frame lets the user move the focus elsewhere later.
        if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
        ui_input_text("##project-name", editor.name, "z. B. Kunde Müller oder Heimserver", 320, 100);
        if (editor.error) ui_text(*editor.error, colors::kErrorText);
        if (ui_button("Abbrechen")) cancelled = true;
        ImGui::SameLine();
        if (ui_button("Speichern", !trim(editor.name).empty())) action = Action::Save;
        if (existing) {
            separator();
            // Removal takes two steps: this flag lives in the editor state, so the second button
            // stays visible in later frames until the editor is closed.
            if (ui_button("Projekt entfernen …")) editor.confirm_remove = true;
            if (editor.confirm_remove) {
                ui_text("Die Einträge bleiben erhalten und werden unter „Ohne Projekt“ abgelegt.", colors::kSecondaryText);
                if (ui_button("Projekt jetzt entfernen")) action = Action::Remove;
            }
        }
    }
    ImGui::End();
    // Cancelling is handled first and returns, so neither saving nor removing can run on a closed
    // editor.
    if (!open || cancelled) {
        app.nav.project_editor.reset();
        return;
    }
    if (action == Action::Save) save_project_editor(app);
    if (action == Action::Remove) remove_project_from_editor(app);
}

void draw_status_toast(SessionController& app) {
    if (!app.status) return;
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    // The pivot (1, 1) pins the lower right corner 24 units from the display's edges, so a longer
    // message grows up and to the left. On a 1240 by 780 display that corner is at (1216, 756).
    ImGui::SetNextWindowPos({display.x - 24, display.y - 24}, ImGuiCond_Always, {1.0f, 1.0f});
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {14, 10});
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 10.0f);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, rgb(colors::kHoverFill));
    constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
                                       ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoFocusOnAppearing |
                                       ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoSavedSettings;
    if (ImGui::Begin("status-toast", nullptr, flags)) {
        const float width = ImGui::CalcTextSize(app.status->text.c_str()).x;
        // An auto-sized window has no fixed width to wrap at, so the text supplies it: a message
        // 180 wide stays on one line, one of 900 wraps at 420.
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::min(width, 420.0f));
        ui_text_wrapped(app.status->text, colors::kMainText);
        ImGui::PopTextWrapPos();
    }
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(2);
}

// Meant to be called after a frame, when Active marks the windows submitted in it and WasActive
// those of the frame before. Windows in neither are skipped, so stale state of a closed dialog
// can't keep requesting frames.
bool windows_settling() {
    for (const ImGuiWindow* window : GImGui->Windows) {
        if (!window->WasActive && !window->Active) continue;
        if ((window->Active && window->Hidden) || window->HiddenFramesCanSkipItems > 0 ||
            window->HiddenFramesCannotSkipItems > 0 || window->AutoFitFramesX > 0 || window->AutoFitFramesY > 0)
            return true;
    }
    return false;
}

void draw_application_frame(SessionController& app, const FrameInput& input) {
    app.begin_frame(input);
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->Pos);
    ImGui::SetNextWindowSize(viewport->Size);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    // The page colour is the colour the frame is cleared with: painting it again over the whole
    // window would only cost the software renderer a full-window blend per frame.
    constexpr ImGuiWindowFlags root_flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                            ImGuiWindowFlags_NoSavedSettings |
                                            ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoBackground;
    // The root must not come to the front when clicked, or it would cover the dialogs submitted
    // below. The three style values are popped right after Begin, so they apply to this window and
    // not to its contents.
    ImGui::Begin("kelvara-root", nullptr, root_flags);
    ImGui::PopStyleVar(3);
    if (app.vault) {
        draw_workspace(app);
        // Also runs when the session was locked during draw_workspace, so it can't assume that
        // app.vault is still set.
        app.after_workspace();
    } else {
        draw_unlock_page(app);
    }
    ImGui::End();
    // These windows are submitted after the root has ended and whether or not the vault is open,
    // so each call has to cope with a locked session.
    draw_bridge_windows(app);
    draw_remote_windows(app);
    draw_ssh_agent_window(app);
    draw_update_window(app);
    draw_file_picker(app.unlock.key_file_picker);
    draw_file_picker(app.unlock.location_picker);
    draw_settings_windows(app);
    draw_file_sync_window(app);
    draw_status_toast(app);
    app.end_frame();
    // Has to follow all drawing, since only then has each secret field of this frame had its
    // chance to be submitted.
    wipe_inactive_secret_field_state();
}

}  // namespace kelvara
