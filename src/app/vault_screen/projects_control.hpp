#pragma once
// Projects in the navigation: counts, the sorted list, dropping an entry on a project, and the
// project editor's actions. Every change saves at once and is undone in memory when the save
// fails.
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/session/session_controller.hpp"

namespace kelvara {

struct ProjectRow {
    std::string id;
    std::string name;
    std::size_t count = 0;
};

struct ProjectOverview {
    std::size_t all = 0;
    std::size_t without_project = 0;
    std::vector<ProjectRow> rows;  // sorted by lower-cased name, ties in vault order
};
ProjectOverview project_overview(const VaultData& vault);

void open_new_project_editor(SessionController& app, std::optional<std::string> waiting_entry = std::nullopt);
void open_project_editor(SessionController& app, const Project& project);

// The drop of an entry on a navigation target.
void drop_entry_on(SessionController& app, std::string_view entry_id, const ProjectFilter& target);

// The editor's buttons; each leaves the editor open with its error when it fails.
void save_project_editor(SessionController& app);
void remove_project_from_editor(SessionController& app);

}  // namespace kelvara

namespace kelvara {
// Drag-and-drop payload of an entry: its id as bytes. The entry list is the drag source.
inline constexpr const char* kEntryDragPayload = "klv-entry";
}  // namespace kelvara
