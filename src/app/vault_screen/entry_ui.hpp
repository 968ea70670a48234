#pragma once
// The Vault screen's two columns: the entry list panel and the central panel with the empty
// state, the detail view or the editor.
#include "app/session/session_controller.hpp"

namespace kelvara {

void draw_entry_list(SessionController& app);
void draw_entry_central(SessionController& app);

// Parts shared by the detail view and the editor.
namespace entry_ui {
int kind_icon(EntryKind kind);
// A project drop-down: "Ohne Projekt" and the projects sorted by name. True when changed.
bool project_combo(const char* id, const VaultData& vault, std::optional<std::string>& project_id, float width);
// Bar of the quick strength check with "Schnellprüfung: " and its label.
void strength_bar(const QuickStrength& strength);
// A frameless button with an icon and a label.
bool small_button(int icon, const char* label);

// SSH keys: the editor's key section; the detail view's key rows.
void draw_ssh_key_editor_section(SessionController& app, EntryEditor& editor);
void draw_ssh_key_detail(SessionController& app, const Entry& entry);
// "SSH-Schlüssel ausrollen", while the detail view opened it.
void draw_key_deployment_window(SessionController& app);

}  // namespace entry_ui

}  // namespace kelvara
