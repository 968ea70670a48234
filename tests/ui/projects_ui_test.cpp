// Navigation projects: the editor window through headless frames, moves and rollbacks.
#include <gtest/gtest.h>

#include "app/vault_screen/projects_control.hpp"
#include "harness.hpp"
#include "test_support.hpp"

namespace kelvara {
namespace {

using test::UiHarness;

// Checks how projects are listed, named, removed and given entries, partly by clicks in drawn
// frames and partly by direct calls to the control functions. Every test starts from one saved
// vault: entries e1 and e2 belong to project p-server, e3 to none, and p-home is empty. Changes
// are checked in memory and, through reopened(), in the file. break_saving() makes later saves
// fail, which shows whether a change is rolled back.
class ProjectsTest : public ::testing::Test {
protected:
    test::TempDir dir;
    test::FakeClock clock;
    UiHarness ui{clock, dir / "vault.klv", test::kFastKdf};

    void SetUp() override {
        test::create_vault_through_inputs(ui.app);
        ASSERT_TRUE(ui.app.vault);
        VaultData& data = ui.app.vault->data;
        // Stored in the opposite of the sorted order, so a list drawn in storage order would be
        // noticed.
        data.projects = {{"p-server", "server"}, {"p-home", "Heimnetz"}};
        data.entries.push_back(test::make_entry("e1", "Router"));
        data.entries.push_back(test::make_entry("e2", "NAS"));
        data.entries.push_back(test::make_entry("e3", "Mail"));
        data.entries[0].project_id = "p-server";
        data.entries[1].project_id = "p-server";
        ASSERT_TRUE(save_vault(*ui.app.vault));
        // click() looks among the items of the last frame, so the new projects and entries must be
        // drawn before a test starts.
        ui.frames(2);
    }

    // What the file on disk holds now.
    VaultData reopened() {
        // Reads a second copy from disk with the password the vault was created with; the open
        // vault is left alone. If opening fails, the test is marked failed and an empty VaultData
        // lets the caller go on.
        auto opened = open_vault(ui.app.vault_path(), "richtig-lang", std::nullopt, std::nullopt);
        EXPECT_TRUE(opened);
        return opened ? std::move(opened->data) : VaultData{};
    }
    // No folder can be created under /proc, so saving fails with an I/O error while the vault in
    // memory stays usable.
    void break_saving() { ui.app.vault->path = "/proc/kelvara-kein-ordner/vault.klv"; }
};

// Names that only an older lower-casing kept apart are renamed on opening; the status line says
// which, so the user is not left wondering where "server (2)" came from.
TEST_F(ProjectsTest, RenamingOnOpenIsToldInTheStatusLine) {
    // Moving the content out leaves ui.app.vault set, so it is reset as well and complete_unlock()
    // starts from a locked controller.
    UnlockedVault opened = std::move(*ui.app.vault);
    ui.app.vault.reset();
    opened.renamed_projects = {"„ⴀ“ → „ⴀ (2)“", "„B“ → „b (2)“"};
    ui.app.complete_unlock(std::move(opened));
    ASSERT_TRUE(ui.app.status);
    EXPECT_EQ(ui.app.status->text, "Tresor entsperrt · gleichnamige Projekte umbenannt: „ⴀ“ → „ⴀ (2)“, „B“ → „b (2)“");
}

TEST_F(ProjectsTest, NavigationListsProjectsSortedWithCounts) {
    const ProjectOverview overview = project_overview(ui.app.vault->data);
    EXPECT_EQ(overview.all, 3u);
    // Of the three entries only e3 has no project; e1 and e2 make up the count of 2 for "server".
    EXPECT_EQ(overview.without_project, 1u);
    ASSERT_EQ(overview.rows.size(), 2u);
    EXPECT_EQ(overview.rows[0].name, "Heimnetz");
    EXPECT_EQ(overview.rows[1].name, "server");
    EXPECT_EQ(overview.rows[1].count, 2u);
    ui.click("server");
    EXPECT_EQ(ui.app.nav.filter, ProjectFilter::project("p-server"));
    ui.click("Ohne Projekt");
    EXPECT_EQ(ui.app.nav.filter, ProjectFilter::without_project());
}

TEST_F(ProjectsTest, NewProjectNameRules) {
    ui.click("Projekt hinzufügen oder Eintrag hierher ziehen");
    ASSERT_TRUE(ui.app.nav.project_editor);
    ASSERT_TRUE(ui.find("Projekt hinzufügen", ItemKind::Window));
    EXPECT_FALSE(ui.find("Speichern", ItemKind::Button)->enabled);  // empty name

    // Without its outer spaces and regardless of case, this equals the existing "server", so
    // nothing is added and the editor stays open.
    ASSERT_TRUE(ui.type_into("project-name", " Server "));
    ui.click("Speichern");
    EXPECT_TRUE(ui.shows("Ein Projekt mit diesem Namen existiert bereits"));
    EXPECT_EQ(ui.app.vault->data.projects.size(), 2u);

    // The field takes at most 100 characters; longer names or control characters are refused.
    ui.app.nav.project_editor->name.clear();
    ASSERT_TRUE(ui.type_into("project-name", std::string(101, 'a')));
    EXPECT_EQ(ui.app.nav.project_editor->name.size(), 100u);
    // While a field is being edited ImGui keeps its own copy of the text and would write it back
    // over a name set from here.
    ui.release_focus();
    const std::string bad_names[] = {std::string(101, 'a'), "Kunde\tA"};
    for (const auto& bad : bad_names) {
        // Setting the name directly goes around the field's length limit, so this reaches the
        // check made on saving: 101 characters are one too many, and the tab is a control
        // character.
        ui.app.nav.project_editor->name = bad;
        ui.click("Speichern");
        EXPECT_TRUE(ui.shows("Projektname muss 1 bis 100 Zeichen ohne Steuerzeichen enthalten"));
    }

    ui.release_focus();
    ui.app.nav.project_editor->name = "  Kunde Müller ";
    ui.click("Speichern");
    EXPECT_FALSE(ui.app.nav.project_editor);
    ASSERT_EQ(ui.app.vault->data.projects.size(), 3u);
    // New projects are appended, so the last one is the one just saved, with its outer spaces
    // removed.
    const Project& added = ui.app.vault->data.projects.back();
    EXPECT_EQ(added.name, "Kunde Müller");
    EXPECT_EQ(added.id.size(), 36u);
    EXPECT_EQ(ui.app.nav.filter, ProjectFilter::project(added.id));
    EXPECT_TRUE(ui.shows("Projekt gespeichert"));
    EXPECT_EQ(reopened().projects.size(), 3u);
}

TEST_F(ProjectsTest, RemoveProjectMovesEntriesAndSwitchesFilter) {
    ui.click("server");
    ASSERT_EQ(ui.app.nav.filter, ProjectFilter::project("p-server"));
    // The pencil beside "server": rows are sorted, so it is the second one.
    std::vector<const RecordedItem*> pencils;
    // Both pencils carry the same label, so a click by label could not choose between them. They
    // are collected in drawing order and the mouse is moved by hand.
    for (const auto& item : ui.items())
        if (item.label == "Projekt bearbeiten") pencils.push_back(&item);
    ASSERT_EQ(pencils.size(), 2u);
    // The pointers refer to items that the next frame replaces, so the position is worked out
    // before any frame is drawn.
    ImGui::GetIO().MousePos = {(pencils[1]->min.x + pencils[1]->max.x) / 2, (pencils[1]->min.y + pencils[1]->max.y) / 2};
    // Hovering, pressing and releasing each need a frame of their own, because ImGui compares the
    // mouse state from one frame to the next. The last extra frame draws the editor.
    ui.frame();
    ImGui::GetIO().MouseDown[0] = true;
    ui.frame();
    ImGui::GetIO().MouseDown[0] = false;
    ui.frames(2);
    ASSERT_TRUE(ui.app.nav.project_editor);
    EXPECT_EQ(ui.app.nav.project_editor->project_id, "p-server");

    // The first button just asks for confirmation; the second one removes the project.
    ui.click("Projekt entfernen …");
    EXPECT_TRUE(ui.shows("Die Einträge bleiben erhalten und werden unter „Ohne Projekt“ abgelegt."));
    ui.click("Projekt jetzt entfernen");
    EXPECT_FALSE(ui.app.nav.project_editor);
    EXPECT_EQ(ui.app.nav.filter, ProjectFilter::without_project());
    EXPECT_TRUE(ui.shows("Projekt entfernt; Einträge bleiben erhalten"));
    const VaultData stored = reopened();
    ASSERT_EQ(stored.projects.size(), 1u);
    for (const auto& entry : stored.entries) EXPECT_FALSE(entry.project_id) << entry.title;
    // The clock starts at one hour, so the stamp is 1700000000 + 3600 = 1700003600, later than the
    // 1700000000 the entry began with.
    EXPECT_EQ(stored.entries[0].updated, clock.unix_now());
}

TEST_F(ProjectsTest, FailedSavesPutEverythingBack) {
    break_saving();
    ui.app.nav.project_editor = ProjectEditor{"p-server", "server", {}, {}, false};
    remove_project_from_editor(ui.app);
    ASSERT_TRUE(ui.app.nav.project_editor);
    // The rest of the message comes from the system, so just its beginning is compared.
    EXPECT_TRUE(ui.app.nav.project_editor->error->starts_with("E/A-Fehler: "));
    const VaultData& data = ui.app.vault->data;
    ASSERT_EQ(data.projects.size(), 2u);
    // The project is back in its old first place, not appended behind p-home.
    EXPECT_EQ(data.projects[0].id, "p-server");
    EXPECT_EQ(data.entries[0].project_id, "p-server");
    // The time stamp is rolled back too; a kept change would read 1700003600.
    EXPECT_EQ(data.entries[0].updated, 1700000000);

    // The editor still carries the id p-server, so this save is a rename. The empty editor further
    // down has no id and stands for a new project.
    ui.app.nav.project_editor->name = "Server neu";
    save_project_editor(ui.app);
    EXPECT_EQ(data.projects[0].name, "server");

    ui.app.nav.project_editor = ProjectEditor{};
    ui.app.nav.project_editor->name = "Neu";
    save_project_editor(ui.app);
    EXPECT_EQ(data.projects.size(), 2u);
    EXPECT_TRUE(ui.app.nav.project_editor->error);

    // A drop has no editor to show an error in, so its failure goes to the status line.
    drop_entry_on(ui.app, "e3", ProjectFilter::project("p-home"));
    EXPECT_FALSE(data.entries[2].project_id);
    EXPECT_TRUE(ui.app.status->text.starts_with("Verschieben fehlgeschlagen: E/A-Fehler: "));
}

TEST_F(ProjectsTest, DroppingEntries) {
    struct Case {
        const char* entry;
        ProjectFilter target;
        const char* status;  // nullptr: none
        std::optional<std::string> project_after;
    } cases[] = {
        {"e3", ProjectFilter::all(), nullptr, std::nullopt},
        {"e1", ProjectFilter::project("p-server"), "Projektzuordnung gespeichert", "p-server"},
        {"e3", ProjectFilter::project("p-home"), "Projektzuordnung gespeichert", "p-home"},
        {"e1", ProjectFilter::without_project(), "Projektzuordnung gespeichert", std::nullopt},
        {"fehlt", ProjectFilter::all(), "Verschieben fehlgeschlagen: Eintrag nicht gefunden", std::nullopt},
        {"e2", ProjectFilter::project("weg"), "Verschieben fehlgeschlagen: Projekt nicht gefunden", "p-server"},
    };
    // The cases share one vault and build on each other. At the end e1 has no project, e2 is still
    // in p-server and e3 is in p-home. Dropping e1 on the project it already has counts as saved,
    // while dropping on the list of all entries changes no project and gives no message.
    for (const auto& c : cases) {
        ui.app.status.reset();
        // Starts on another screen, so that the switch to the vault screen after a successful drop
        // can be seen.
        ui.app.nav.screen = Screen::Settings;
        drop_entry_on(ui.app, c.entry, c.target);
        if (c.status) {
            ASSERT_TRUE(ui.app.status) << c.entry;
            EXPECT_EQ(ui.app.status->text, c.status);
        } else {
            EXPECT_FALSE(ui.app.status) << c.entry;
        }
        // The unknown entry "fehlt" has no index, so for it just the status is checked.
        if (auto index = find_entry(ui.app.vault->data, c.entry)) {
            EXPECT_EQ(ui.app.vault->data.entries[*index].project_id, c.project_after) << c.entry;
            // A missing status becomes an empty string, since a string_view must not be built from
            // nullptr; that case therefore counts as a success.
            if (!std::string_view(c.status ? c.status : "").starts_with("Verschieben")) {
                EXPECT_EQ(ui.app.nav.filter, c.target);
                EXPECT_EQ(ui.app.nav.screen, Screen::Vault);
                EXPECT_EQ(ui.app.nav.selected_entry, c.entry);
            }
        }
    }
    EXPECT_EQ(reopened().entries[2].project_id, "p-home");
}

// With the mouse, through real frames: the moved entry stays selected on its new project.
TEST_F(ProjectsTest, DraggedEntryEndsSelectedOnItsProject) {
    ui.click("Alle Einträge");
    ui.click("Mail");
    ASSERT_TRUE(ui.drag("Mail", "Heimnetz"));
    EXPECT_EQ(ui.app.vault->data.entries[2].project_id, "p-home");
    EXPECT_EQ(ui.app.nav.filter, ProjectFilter::project("p-home"));
    // The drop changed the filter, and these frames would clear the selection if that were taken
    // for a choice of list by hand.
    ui.frames(2);
    EXPECT_EQ(ui.app.nav.selected_entry, "e3");
    ASSERT_TRUE(ui.drag("Mail", "Ohne Projekt"));
    ui.frames(2);
    EXPECT_EQ(ui.app.nav.filter, ProjectFilter::without_project());
    EXPECT_EQ(ui.app.nav.selected_entry, "e3");
    // Choosing another list by hand clears the selection.
    ui.click("server");
    EXPECT_FALSE(ui.app.nav.selected_entry);
}

TEST_F(ProjectsTest, DroppedEntryWaitsForTheNewProject) {
    open_new_project_editor(ui.app, "e3");
    ui.frames(2);
    EXPECT_TRUE(ui.shows("Der gezogene Eintrag wird nach dem Speichern in dieses Projekt verschoben."));
    ui.release_focus();  // the name field takes the focus when the editor opens
    ui.app.nav.project_editor->name = "Büro";
    ui.click("Speichern");
    EXPECT_FALSE(ui.app.nav.project_editor);
    // The project's id is made while saving, so the waiting entry can be assigned only after that.
    EXPECT_EQ(ui.app.vault->data.entries[2].project_id, ui.app.vault->data.projects.back().id);
    EXPECT_EQ(ui.app.status->text, "Projekt erstellt und Eintrag verschoben");

    open_new_project_editor(ui.app, "fehlt");
    // No frame has drawn this editor yet, so no field holds the focus and the name can be set at
    // once.
    ui.app.nav.project_editor->name = "Labor";
    save_project_editor(ui.app);
    ASSERT_TRUE(ui.app.nav.project_editor);
    EXPECT_EQ(ui.app.nav.project_editor->error, "Projekt gespeichert, Eintrag noch nicht verschoben: Eintrag nicht gefunden");
    // The project was created although the move failed. The editor now carries its id and no
    // waiting entry, so saving again would edit this project and not add a second one.
    EXPECT_EQ(ui.app.nav.project_editor->project_id, ui.app.vault->data.projects.back().id);
    EXPECT_FALSE(ui.app.nav.project_editor->waiting_entry);
}

}  // namespace
}  // namespace kelvara
