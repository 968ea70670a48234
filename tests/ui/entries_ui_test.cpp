// The Vault screen's entries through headless frames: create, find, view, edit, copy, delete,
// the one-time code block, and the rollbacks of failed saves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "app/vault_screen/entries_control.hpp"
#include "harness.hpp"
#include "test_support.hpp"

namespace kelvara {
namespace {

using test::UiHarness;

// Works the entry list, detail view and editor through headless frames: tests click and type by
// visible label or field id, and the harness records what each frame drew. Results are checked in
// three places: the drawn items, the controller's state, and the vault file, which reopened()
// reads back from disk. Some tests set editor fields directly and call save_entry_editor() when
// the typing itself is not the point. Failed saves are provoked by pointing the open vault at a
// path that cannot be written, then restoring the path for the retry.
class EntriesTest : public ::testing::Test {
protected:
    test::TempDir dir;
    test::FakeClock clock;
    UiHarness ui{clock, dir / "vault.klv", test::kFastKdf};
    // Addresses the view asked to open, recorded by the replacement installed in SetUp() so that
    // no browser starts.
    std::vector<std::string> opened;

    void SetUp() override {
        test::create_vault_through_inputs(ui.app);
        ASSERT_TRUE(ui.app.vault);
        // Saved at once so that the file and the open vault agree before a test begins.
        ui.app.vault->data.projects = {{"p-web", "Web"}, {"p-home", "Heimnetz"}};
        ASSERT_TRUE(save_vault(*ui.app.vault));
        ui.app.entry_view.open_url = [this](const std::string& url) {
            opened.push_back(url);
            return true;
        };
        ui.frames(2);
    }

    // Proves what reached the disk rather than what is in memory. If opening fails, the test is
    // marked failed and empty data is returned, so a caller's at(0) throws instead of reading a
    // missing entry.
    VaultData reopened() {
        auto opened_vault = open_vault(ui.app.vault_path(), "richtig-lang", std::nullopt, std::nullopt);
        EXPECT_TRUE(opened_vault) << opened_vault.error().text();
        return opened_vault ? std::move(opened_vault->data) : VaultData{};
    }
    // Nothing can create a folder under /proc, so saving fails there even for root, where a
    // permission change would not stop it.
    void break_saving() { ui.app.vault->path = "/proc/kelvara-kein-ordner/vault.klv"; }
    void fix_saving() { ui.app.vault->path = dir / "vault.klv"; }
    // The reference points into the entries vector and is valid only until that vector grows or
    // shrinks. The save happens before it is returned, so a caller that changes the entry through
    // it must save again.
    Entry& add(Entry entry) {
        ui.app.vault->data.entries.push_back(std::move(entry));
        EXPECT_TRUE(save_vault(*ui.app.vault));
        ui.frame();
        return ui.app.vault->data.entries.back();
    }
    // The assertion ends this helper only; a test goes on even if no editor opened.
    void new_entry(const char* kind) {
        ui.click("+  Neuer Eintrag");
        ui.click(kind);
        ASSERT_TRUE(ui.app.entry_view.editor);
    }
};

TEST_F(EntriesTest, CreateEachKindViewAndEdit) {
    EXPECT_TRUE(ui.shows("Alles Wichtige an einem Ort."));
    EXPECT_TRUE(ui.shows("0 Einträge"));

    new_entry("Login");
    EXPECT_TRUE(ui.shows("Neuer Eintrag · Login"));
    EXPECT_TRUE(ui.shows("Titel ist erforderlich."));
    EXPECT_FALSE(ui.find("Speichern", ItemKind::Button)->enabled);
    ui.type_into("title", "Mail");
    ui.type_into("username", "alice");
    ui.type_into("url", "mail.example.com");
    // Parts are split at commas and trimmed, and blank ones dropped: this input yields "a" and
    // "b".
    ui.type_into("tags", " a, ,b ,");
    ui.release_focus();
    EXPECT_TRUE(ui.find("Speichern", ItemKind::Button)->enabled);  // a login needs no password
    ui.click("Speichern");
    ASSERT_FALSE(ui.app.entry_view.editor);
    EXPECT_TRUE(ui.shows("Gespeichert"));
    EXPECT_TRUE(ui.shows("1 Einträge"));
    const Entry stored = reopened().entries.at(0);
    EXPECT_EQ(stored.title, "Mail");
    EXPECT_EQ(stored.tags, (std::vector<std::string>{"a", "b"}));
    // A freshly saved entry becomes the selection, so its detail view is what the next clicks act
    // on.
    EXPECT_EQ(ui.app.nav.selected_entry, stored.id);
    EXPECT_EQ(stored.created, clock.unix_now());

    // The link opens as https; the user name copies as plain text.
    ui.click("mail.example.com");
    // The stored address has no scheme; https and the root path's slash are added on opening.
    EXPECT_EQ(opened, (std::vector<std::string>{"https://mail.example.com/"}));
    ui.click("Kopieren");
    EXPECT_TRUE(ui.shows("Benutzername kopiert"));

    ui.click("Eintrag bearbeiten");
    ASSERT_TRUE(ui.app.entry_view.editor);
    EXPECT_TRUE(ui.shows("Bearbeiten · Login"));
    // The stored list is joined back into one comma-separated text for editing.
    EXPECT_EQ(ui.app.entry_view.editor->tags, "a, b");
    ui.click("Generieren");
    EXPECT_EQ(ui.app.entry_view.editor->password.size(), 20u);
    ui.click("Speichern");
    const VaultData after = reopened();
    ASSERT_EQ(after.entries.size(), 1u);
    EXPECT_EQ(test::reveal(after.entries[0].password).size(), 20u);
    // Editing replaces the entry under its old id; together with the count of one this rules out a
    // second copy.
    EXPECT_EQ(after.entries[0].id, stored.id);

    // Server: the port is a 16-bit number or 0; the list shows the host.
    new_entry("Server");
    ui.type_into("title", "Router");
    ui.type_into("host", "10.0.0.1");
    ui.type_into("port", "70000");
    ui.release_focus();
    ui.click("Speichern");
    // 70000 exceeds 65535 and becomes 0. Cutting it to 16 bits would have silently stored 4464.
    EXPECT_EQ(ui.app.vault->data.entries.back().port, 0);
    EXPECT_TRUE(ui.shows("10.0.0.1"));

    // An API key cannot be saved without its key.
    new_entry("API-Key");
    ui.type_into("title", "Anbieter");
    ui.release_focus();
    EXPECT_TRUE(ui.shows("API-Key vom Anbieter einfügen."));
    EXPECT_FALSE(ui.find("Speichern", ItemKind::Button)->enabled);
    ui.type_into("password", "sk-123");
    ui.release_focus();
    ui.click("Speichern");
    EXPECT_EQ(ui.app.vault->data.entries.back().kind, EntryKind::ApiKey);

    // An SSH key entry waits for its key; cancelling wipes and closes the editor.
    new_entry("SSH-Schlüssel");
    EXPECT_TRUE(ui.shows("Zuerst einen Schlüssel importieren oder erzeugen."));
    ui.click("Abbrechen");
    EXPECT_FALSE(ui.app.entry_view.editor);

    new_entry("Authenticator");
    ui.type_into("totp-input", "otpauth://totp/ACME:alice?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&digits=8");
    ui.release_focus();
    ui.click("Einrichtungsdaten übernehmen");
    // The part of the link's label before the colon fills the title, and the part after it the
    // user name.
    EXPECT_EQ(ui.app.entry_view.editor->title, "ACME");
    EXPECT_EQ(ui.app.entry_view.editor->username, "alice");
    ui.click("Speichern");
    EXPECT_TRUE(ui.shows("AKTUELLER EINMALCODE"));
    // Login, server, API key and authenticator; the cancelled SSH key left nothing behind.
    EXPECT_EQ(reopened().entries.size(), 4u);
}

TEST_F(EntriesTest, TotpInputErrorsChangeNothing) {
    new_entry("Authenticator");
    ui.type_into("title", "Bank");
    // A different scheme type is refused as a whole: the title must stay "Bank" and not take
    // anything from the link.
    ui.type_into("totp-input", "otpauth://hotp/x?secret=AAAA");
    ui.release_focus();
    ui.click("Einrichtungsdaten übernehmen");
    EXPECT_TRUE(ui.shows("Nur otpauth://totp-Links werden unterstützt; HOTP und andere Verfahren sind nicht zulässig."));
    EXPECT_EQ(ui.app.entry_view.editor->title, "Bank");
    ui.click("Speichern");  // the input is applied again and refused
    EXPECT_TRUE(ui.app.entry_view.editor);
    EXPECT_TRUE(ui.app.vault->data.entries.empty());
}

TEST_F(EntriesTest, SearchFilterAndOrder) {
    Entry web = test::make_entry("e1", "zeta");
    // The tag is the only place where "web" occurs, so a hit proves that tags are searched.
    web.tags = {"Webserver"};
    add(std::move(web));
    add(test::make_entry("e2", "Alpha"));
    add(test::make_entry("e3", "alpha")).project_id = "p-home";
    // add() saved before the project was set through its reference, so the file needs this second
    // save.
    ASSERT_TRUE(save_vault(*ui.app.vault));

    const auto titles = [&](const ProjectFilter& filter, std::string_view search) {
        std::vector<std::string> out;
        for (auto i : matching_entries(ui.app.vault->data, filter, search)) out.push_back(ui.app.vault->data.entries[i].title);
        return out;
    };
    // Sorting ignores case: plain byte order would put "alpha" behind "Alpha" only by its capital,
    // yet here both stand together ahead of "zeta", which was added first.
    EXPECT_EQ(titles(ProjectFilter::all(), ""), (std::vector<std::string>{"Alpha", "alpha", "zeta"}));
    EXPECT_EQ(titles(ProjectFilter::all(), "web"), (std::vector<std::string>{"zeta"}));
    EXPECT_EQ(titles(ProjectFilter::all(), "WEB"), (std::vector<std::string>{"zeta"}));
    // "alpha" matches the search too but belongs to a project, so the filter removes it; "zeta"
    // matches by its last letter.
    EXPECT_EQ(titles(ProjectFilter::without_project(), "a"), (std::vector<std::string>{"Alpha", "zeta"}));

    ui.type_into("entry-search", "web");
    EXPECT_TRUE(ui.shows("1 Einträge"));
    EXPECT_TRUE(ui.has_button("zeta"));
    EXPECT_FALSE(ui.has_button("Alpha"));
    ui.app.entry_view.search = "nichts";
    // While a text field is active, ImGui works from its own copy of the text. The field has to be
    // left before a value set from outside shows.
    ui.release_focus();
    ui.frames(2);
    EXPECT_TRUE(ui.shows("Hier sind noch keine passenden Einträge."));

    // The list is kept between frames and follows every change of the entries.
    ui.app.entry_view.search.clear();
    // The result holds indexes into the entries, not entries, and refers to a list the view keeps.
    const auto& shown = ui.app.entry_view.visible_entries(ui.app.vault->data, ProjectFilter::all());
    EXPECT_EQ(ui.app.vault->data.entries[shown.front()].title, "Alpha");
    // Changed in place, with no save and no notice to the view. Entry 1 is "Alpha", so the order
    // must become alpha, omega, zeta.
    ui.app.vault->data.entries[1].title = "omega";
    // Ask again after a change instead of reading the earlier reference, whose list may have been
    // rebuilt.
    const auto& renamed = ui.app.entry_view.visible_entries(ui.app.vault->data, ProjectFilter::all());
    EXPECT_EQ(ui.app.vault->data.entries[renamed.front()].title, "alpha");
    EXPECT_EQ(ui.app.vault->data.entries[renamed.back()].title, "zeta");
}

TEST_F(EntriesTest, NewEntryUnderAnotherProjectSwitchesToAll) {
    ui.click("Web");
    ASSERT_EQ(ui.app.nav.filter, ProjectFilter::project("p-web"));
    new_entry("Login");
    // A new entry starts in the project the list is filtered by.
    EXPECT_EQ(ui.app.entry_view.editor->project_id, "p-web");
    ui.app.entry_view.editor->title = "Heimrouter";
    ui.app.entry_view.editor->project_id = "p-home";
    save_entry_editor(ui.app);
    // Under the filter "Web" the entry just saved to "Heimnetz" would be selected but not listed,
    // so the filter opens up to all.
    EXPECT_EQ(ui.app.nav.filter, ProjectFilter::all());
    EXPECT_EQ(ui.app.nav.selected_entry, ui.app.vault->data.entries.back().id);

    // A project that vanished meanwhile is refused.
    new_entry("Login");
    ui.app.entry_view.editor->title = "Weg";
    ui.app.entry_view.editor->project_id = "p-gone";
    save_entry_editor(ui.app);
    EXPECT_EQ(ui.app.status->text, "Das ausgewählte Projekt existiert nicht mehr.");
    // The refused entry was not added; the one counted is the router saved above.
    EXPECT_EQ(ui.app.vault->data.entries.size(), 1u);
}

TEST_F(EntriesTest, FailedSavesAndDeletesPutEverythingBack) {
    add(test::make_entry("e1", "Erster"));
    add(test::make_entry("e2", "Zweiter"));
    break_saving();

    new_entry("Login");
    ui.app.entry_view.editor->title = "Neu";
    save_entry_editor(ui.app);
    EXPECT_TRUE(ui.app.status->text.starts_with("Speichern fehlgeschlagen: "));
    // The new entry is taken out of memory again when its save fails, so memory does not run ahead
    // of the file.
    EXPECT_EQ(ui.app.vault->data.entries.size(), 2u);
    // The editor stays open with its text, so a failed save loses no typing.
    ASSERT_TRUE(ui.app.entry_view.editor);
    EXPECT_EQ(ui.app.entry_view.editor->title, "Neu");
    ui.click("Abbrechen");

    ui.click("Erster");
    ui.click("Eintrag löschen");
    ASSERT_TRUE(ui.find("Eintrag löschen?", ItemKind::Window));
    EXPECT_TRUE(ui.shows("\"Erster\" wirklich löschen?"));
    ui.click("Löschen");
    EXPECT_TRUE(ui.app.status->text.starts_with("Löschen fehlgeschlagen: "));
    // The entry returns to its old place at the front, not to the end of the list.
    EXPECT_EQ(ui.app.vault->data.entries.front().id, "e1");
    // The question stays open after the failure, which lets the next click on the same button
    // serve as the retry.
    EXPECT_TRUE(ui.find("Eintrag löschen?", ItemKind::Window));

    fix_saving();
    ui.click("Löschen");
    EXPECT_TRUE(ui.shows("Eintrag gelöscht"));
    // Called directly, past the question, to empty the vault and bring back the start text.
    delete_entry(ui.app, "e2");
    ui.frames(2);
    EXPECT_TRUE(ui.shows("Alles Wichtige an einem Ort."));
    EXPECT_TRUE(reopened().entries.empty());
}

// Another computer's version merged in while the editor was open is not overwritten: it stays as
// a conflict copy, and a failed save takes that copy back out with the edit.
TEST_F(EntriesTest, AnEditorSavedOverAVersionFromElsewhereKeepsItAsACopy) {
    add(test::make_entry("e1", "Erster"));
    open_entry_editor(ui.app, ui.app.vault->data.entries.at(0));
    ASSERT_TRUE(ui.app.entry_view.editor);
    Entry& merged = ui.app.vault->data.entries.at(0);  // as a merge from the other computer leaves it
    merged.title = "Von dort";
    // The entry now differs from the one the editor was opened on in both title and update time.
    merged.updated += 50;
    ui.app.entry_view.editor->title = "Von hier";

    break_saving();
    save_entry_editor(ui.app);
    // One entry means the conflict copy was removed, and its title shows that the edit was undone
    // as well.
    ASSERT_EQ(ui.app.vault->data.entries.size(), 1u);
    EXPECT_EQ(ui.app.vault->data.entries.at(0).title, "Von dort");

    fix_saving();
    // The same open editor saves again, so the failed attempt must not have made it forget that
    // the entry changed underneath it.
    save_entry_editor(ui.app);
    EXPECT_TRUE(ui.app.status->text.starts_with("Gespeichert – die inzwischen auf einem anderen Gerät"));
    std::vector<std::string> titles;
    for (const auto& e : reopened().entries) titles.push_back(e.title);
    // The order of edit and copy in the file does not matter here; sorted, "Von dort" comes before
    // "Von hier".
    std::ranges::sort(titles);
    ASSERT_EQ(titles.size(), 2u);
    EXPECT_EQ(titles[1], "Von hier");
    // The copy's title continues with a variable part, so only its start is compared.
    EXPECT_TRUE(titles[0].starts_with("Von dort (Konflikt ")) << titles[0];
}

TEST_F(EntriesTest, DetailCopiesRevealAndLinks) {
    Entry login = test::make_entry("e1", "Shop", "geheim-123");
    login.username = "";
    login.url = "https://user:pw@shop.example";
    login.notes = *ProtectedSecret::protect("Zeile eins\nZeile zwei");
    add(std::move(login));
    ui.click("Shop");
    EXPECT_EQ(entry_subtitle(ui.app.vault->data.entries[0]), "Login");  // stands in for the empty user name
    ui.click("Notizen", ItemKind::Section);
    const auto* notes = ui.find("Zeile eins\nZeile zwei", ItemKind::Text);
    ASSERT_TRUE(notes);
    EXPECT_TRUE(notes->secret);  // glyph by glyph, never one string in ImGui's layout
    EXPECT_TRUE(ui.shows("••••••••••••"));
    EXPECT_FALSE(ui.shows("geheim-123"));
    ui.click("Anzeigen");
    EXPECT_TRUE(ui.shows("geheim-123"));
    ui.click("Verbergen");
    EXPECT_FALSE(ui.shows("geheim-123"));

    ui.click("https://user:pw@shop.example");  // credentials in the address: not opened
    EXPECT_TRUE(opened.empty());

    // No X display here: the secret copy reports the clipboard's error.
    const char* display = std::getenv("DISPLAY");
    // Copied into a string because the pointer from getenv may no longer be valid once the
    // environment changes.
    const std::string saved_display = display ? display : "";
    unsetenv("DISPLAY");
    ui.click("Kopieren");
    EXPECT_TRUE(ui.app.status->text.starts_with("Kopieren fehlgeschlagen: ")) << ui.app.status->text;
    // From here the pointer only tells whether the variable was set; the value comes from the
    // copy.
    if (display) setenv("DISPLAY", saved_display.c_str(), 1);

    // Selecting another row hides the secret again.
    ui.click("Anzeigen");
    add(test::make_entry("e2", "Zweiter"));
    ui.frame();
    ui.click("Zweiter");
    EXPECT_FALSE(ui.app.entry_view.reveal);
}

TEST_F(EntriesTest, TotpCodeFollowsTheClock) {
    // An authenticator keeps its Base32 key in the password field, which is where the code below
    // is computed from.
    Entry totp = test::make_entry("t1", "Bank", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
    totp.kind = EntryKind::Totp;
    totp.totp.digits = 8;
    add(std::move(totp));
    ui.click("Bank");
    // RFC 6238's SHA-1 key at the fake clock's time.
    const std::int64_t now = clock.unix_now();
    auto expected = compute_totp_code(ui.app.vault->data.entries[0].password, ui.app.vault->data.entries[0].totp,
                                      static_cast<std::uint64_t>(now));
    ASSERT_TRUE(expected);
    EXPECT_TRUE(ui.shows(expected->code));
    // The countdown runs from 30 down to 1: 10 s into a period it shows 20, and at a new period's
    // start 30 instead of 0.
    EXPECT_TRUE(ui.shows(std::to_string(30 - now % 30) + " s"));
    // The countdown is redrawn when its next second starts, and not before.
    clock.advance(std::chrono::milliseconds(300));
    ui.app.take_repaint_deadline();
    ui.frame();
    EXPECT_EQ(*ui.app.take_repaint_deadline(), clock.now() + std::chrono::milliseconds(700));

    // A full period later the clock is sure to be in the next one, wherever in the period the test
    // began.
    clock.advance(std::chrono::seconds(30));
    ui.frame();
    EXPECT_FALSE(ui.shows(expected->code));

    // The delay is the time the code has left, limited by the second argument and never under one
    // second: 3 stays 3, 29 is cut to 20, and 0 is raised to 1.
    EXPECT_EQ(totp_clear_delay(3, 20), 3);
    EXPECT_EQ(totp_clear_delay(29, 20), 20);
    EXPECT_EQ(totp_clear_delay(0, 20), 1);

    ui.app.vault->data.entries[0].password = test::secret("kein base32!");
    ui.frame();
    EXPECT_TRUE(ui.shows("TOTP-Schlüssel muss gültiges Base32 enthalten (A–Z und 2–7)."));
    // Times before 1970 are reported as an error, since the code computation takes an unsigned
    // time.
    EXPECT_EQ(current_totp(ui.app.vault->data.entries[0], -1).error,
              "Systemzeit liegt vor dem Unix-Zeitbeginn. Bitte die Uhr prüfen.");
}

TEST_F(EntriesTest, LockClosesEverything) {
    add(test::make_entry("e1", "Erster"));
    ui.click("Erster");
    ui.click("Eintrag bearbeiten");
    ASSERT_TRUE(ui.app.entry_view.editor);
    ui.app.entry_view.search = "bleibt";
    ui.app.lock_session();
    EXPECT_FALSE(ui.app.entry_view.editor);
    EXPECT_FALSE(ui.app.nav.selected_entry);
    EXPECT_FALSE(ui.app.entry_view.delete_target);
    // The search text is not treated as a secret and outlives the lock.
    EXPECT_EQ(ui.app.entry_view.search, "bleibt");
}

}  // namespace
}  // namespace kelvara
