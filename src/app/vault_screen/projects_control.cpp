/*
 * Counts entries per project for the navigation and carries out the project changes: create,
 * rename, remove and move an entry. The open functions fill app.nav.project_editor, the save and
 * remove functions act on it, and resetting it closes the editor. Create, rename and remove change
 * vault.data first, then call save_vault, and put the old values back if that fails. Filter,
 * selection and an open entry editor are adjusted only after success, so a failed action leaves
 * the view as it was.
 */
#include "app/vault_screen/projects_control.hpp"

#include <algorithm>
#include <cstdint>

#include "util/text.hpp"
#include "platform/uuid.hpp"

namespace kelvara {

ProjectOverview project_overview(const VaultData& vault) {
    ProjectOverview overview;
    overview.all = vault.entries.size();
    // The keys point into the project ids of the vault, which is not changed while the map is in
    // use.
    std::unordered_map<std::string_view, std::size_t> counts;
    counts.reserve(vault.projects.size());
    // Starting each project at 0 keeps empty projects in the list and lets the loop below
    // recognise ids that belong to no project. Such entries count only in the total: with 5
    // entries, 2 in a project, 1 without and 2 with an unknown id, the total is 5, the project has
    // 2 and without_project is 1.
    for (const auto& project : vault.projects) counts.emplace(project.id, 0);
    for (const auto& entry : vault.entries) {
        if (!entry.project_id) {
            ++overview.without_project;
        } else if (auto it = counts.find(*entry.project_id); it != counts.end()) {
            ++it->second;
        }
    }
    std::vector<std::pair<std::string, std::size_t>> keyed;  // lower-cased name, vault index
    keyed.reserve(vault.projects.size());
    // Names are lower-cased once here, not in each comparison of the sort. The index leads back to
    // the project with its original spelling.
    for (std::size_t i = 0; i < vault.projects.size(); ++i) keyed.emplace_back(unicode_lower(vault.projects[i].name), i);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    overview.rows.reserve(keyed.size());
    for (const auto& [key, index] : keyed) {
        const Project& project = vault.projects[index];
        overview.rows.push_back({project.id, project.name, counts[project.id]});
    }
    return overview;
}

void open_new_project_editor(SessionController& app, std::optional<std::string> waiting_entry) {
    if (!app.vault) return;
    // A fresh editor replaces one that may still be open, so no old text, error or waiting entry
    // carries over.
    app.nav.project_editor = ProjectEditor{};
    app.nav.project_editor->waiting_entry = std::move(waiting_entry);
}

void open_project_editor(SessionController& app, const Project& project) {
    if (!app.vault) return;
    app.nav.project_editor = ProjectEditor{};
    app.nav.project_editor->project_id = project.id;
    app.nav.project_editor->name = project.name;
}

namespace {

// What a successful move changes besides the vault.
void after_move(SessionController& app, std::string_view entry_id, const ProjectFilter& target) {
    // The view switches to the target so that the moved entry is in the list the user sees next.
    app.nav.filter = target;
    app.nav.screen = Screen::Vault;
    // An open editor of this entry follows the move; with no editor the entry gets selected.
    if (auto& editor = app.entry_view.editor) {
        // Without this the edit buffer would still name the old project. A target of kind All
        // names no project, so the buffer keeps its own; a target without a project clears it.
        if (editor->entry_id == entry_id && target.kind != ProjectFilter::Kind::All)
            editor->project_id = target.kind == ProjectFilter::Kind::Project ? std::optional(target.project_id) : std::nullopt;
    } else {
        app.nav.selected_entry = std::string(entry_id);
    }
}

}  // namespace

void drop_entry_on(SessionController& app, std::string_view entry_id, const ProjectFilter& target) {
    if (!app.vault) return;
    auto moved = move_entry_to_project(*app.vault, entry_id, target, app.clock().unix_now());
    if (!moved) {
        app.set_status("Verschieben fehlgeschlagen: " + moved.error());
        return;
    }
    after_move(app, entry_id, target);
    if (target.kind != ProjectFilter::Kind::All) app.set_status("Projektzuordnung gespeichert");
}

void save_project_editor(SessionController& app) {
    if (!app.vault || !app.nav.project_editor) return;
    UnlockedVault& vault = *app.vault;
    ProjectEditor& editor = *app.nav.project_editor;
    // The name that validation returns is the one checked and stored, not the raw text from the
    // editor.
    auto name = validate_project_name(editor.name);
    if (!name) {
        editor.error = name.error();
        return;
    }
    if (editor.project_id) {
        // Looked up again by id, because the project may have gone since the editor opened, for
        // example through a merge.
        auto index = find_project(vault.data, *editor.project_id);
        if (!index) {
            editor.error = index.error();
            return;
        }
        // The project's own id goes along so that saving it under its present name does not count
        // as a clash with itself.
        if (auto unique = check_project_name_unique(vault.data, *name, *editor.project_id); !unique) {
            editor.error = unique.error();
            return;
        }
        // exchange sets the new value and keeps the old one for the rollback below.
        std::string old_name = std::exchange(vault.data.projects[*index].name, *name);
        const std::int64_t old_updated = std::exchange(vault.data.projects[*index].updated, app.clock().unix_now());
        if (auto saved = save_vault(vault); !saved) {
            vault.data.projects[*index].name = std::move(old_name);
            vault.data.projects[*index].updated = old_updated;
            editor.error = saved.error().text();
            return;
        }
        app.nav.filter = ProjectFilter::project(*editor.project_id);
        app.set_status("Projekt gespeichert");
        // editor refers to the object inside this optional, so it must not be used after the
        // reset; the id is read before it.
        app.nav.project_editor.reset();
        return;
    }

    if (auto unique = check_project_name_unique(vault.data, *name); !unique) {
        editor.error = unique.error();
        return;
    }
    auto id = new_uuid();
    if (!id) {
        editor.error = id.error();
        return;
    }
    // The new project goes to the end, which is why pop_back is enough to undo it.
    vault.data.projects.push_back({*id, *name, app.clock().unix_now()});
    if (auto saved = save_vault(vault); !saved) {
        vault.data.projects.pop_back();
        editor.error = saved.error().text();
        return;
    }
    const ProjectFilter target = ProjectFilter::project(*id);
    if (!editor.waiting_entry) {
        app.nav.filter = target;
        app.set_status("Projekt gespeichert");
        app.nav.project_editor.reset();
        return;
    }
    // Copied out because the string belongs to the editor, which is cleared further down while the
    // id is still in use.
    const std::string entry_id = *editor.waiting_entry;
    auto moved = move_entry_to_project(vault, entry_id, target, app.clock().unix_now());
    if (!moved) {
        // The project exists now; the editor stays open on it.
        editor.project_id = *id;
        editor.waiting_entry.reset();
        editor.error = "Projekt gespeichert, Eintrag noch nicht verschoben: " + moved.error();
        return;
    }
    after_move(app, entry_id, target);
    app.set_status("Projekt erstellt und Eintrag verschoben");
    app.nav.project_editor.reset();
}

void remove_project_from_editor(SessionController& app) {
    if (!app.vault || !app.nav.project_editor || !app.nav.project_editor->project_id) return;
    UnlockedVault& vault = *app.vault;
    ProjectEditor& editor = *app.nav.project_editor;
    const std::string project_id = *editor.project_id;
    auto index = find_project(vault.data, project_id);
    if (!index) {
        editor.error = index.error();
        return;
    }
    struct Changed {
        std::size_t index;
        std::int64_t updated;
    };
    // Remembers position and old time of each entry that is changed. No entries are added or
    // removed here, so the positions still fit in the rollback.
    std::vector<Changed> changed;
    const std::int64_t now = app.clock().unix_now();
    Project removed = std::move(vault.data.projects[*index]);
    vault.data.projects.erase(vault.data.projects.begin() + static_cast<std::ptrdiff_t>(*index));
    // The whole list is copied, so the rollback does not depend on what record_deletion does to
    // it.
    const auto tombstones_before = vault.data.deleted;
    // The deletion is recorded along with the removal, under the same time that the affected
    // entries get.
    record_deletion(vault.data, project_id, now);
    for (std::size_t i = 0; i < vault.data.entries.size(); ++i) {
        Entry& entry = vault.data.entries[i];
        if (entry.project_id != project_id) continue;
        changed.push_back({i, entry.updated});
        entry.project_id.reset();
        // The entries count as changed too, since they lose their project. An entry last changed
        // at 100 and detached at 500 now carries 500; if saving fails it goes back to 100.
        entry.updated = now;
    }
    if (auto saved = save_vault(vault); !saved) {
        for (const auto& undo : changed) {
            vault.data.entries[undo.index].project_id = project_id;
            vault.data.entries[undo.index].updated = undo.updated;
        }
        // Put back at its old index so that the vault order, which decides between equal names in
        // the overview, stays the same.
        vault.data.projects.insert(vault.data.projects.begin() + static_cast<std::ptrdiff_t>(*index),
                                   std::move(removed));
        vault.data.deleted = tombstones_before;
        editor.error = saved.error().text();
        return;
    }
    // A filter on the removed project would match nothing, so the view moves to where its entries
    // are now.
    if (app.nav.filter == ProjectFilter::project(project_id)) app.nav.filter = ProjectFilter::without_project();
    // An entry editor open on one of these entries would otherwise keep the id of a project that
    // is gone.
    if (app.entry_view.editor && app.entry_view.editor->project_id == project_id) app.entry_view.editor->project_id.reset();
    app.set_status("Projekt entfernt; Einträge bleiben erhalten");
    app.nav.project_editor.reset();
}

}  // namespace kelvara
