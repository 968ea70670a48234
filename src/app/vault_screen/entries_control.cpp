/*
 * Carries out what the entry screen asks for, without drawing: it filters and sorts the list,
 * fills and saves the editor, and deletes, moves and copies from entries. The editor holds secrets
 * in readable form while the vault holds them protected, so the code here wipes an editor before
 * dropping it. Saving and deleting change the vault in memory first, then write it with save_vault
 * and undo the change if that fails. Indices and pointers into the vault hold only until its lists
 * change, so selection and editor remember ids instead. Outcomes are mostly reported through the
 * status line.
 */
#include "app/vault_screen/entries_control.hpp"

#include <algorithm>
#include <charconv>

#include "passwords/generator.hpp"
#include "platform/process.hpp"
#include "util/url.hpp"
#include "util/text.hpp"
#include "platform/uuid.hpp"

namespace kelvara {

// Empties the fields with secrets and drops a running key import. Title, user name, tags and the
// other plain fields stay, so callers that close the editor also reset it.
void EntryEditor::wipe() {
    password.clear();
    notes.clear();
    totp_input.clear();
    ssh_private_key.clear();
    ssh_passphrase.clear();
    ssh_import.reset();  // a result still coming is dropped, and wiped, on its thread
}

void EntryViewState::close_all() {
    // Wiping must come before the reset, after which the editor can no longer be reached.
    if (editor) editor->wipe();
    editor.reset();
    ssh_picker.cancel();
    public_key_export.reset();
    deployment.reset();
    reveal = false;
    delete_target.reset();
    // The cached indices belong to the entries of the vault being left. The search text is not
    // touched.
    list_cache = {};
}

bool entry_passes_filter(const Entry& entry, const ProjectFilter& filter) {
    switch (filter.kind) {
        case ProjectFilter::Kind::All: return true;
        case ProjectFilter::Kind::WithoutProject: return !entry.project_id;
        // An entry without a project has no value here and so never equals the filter's project.
        case ProjectFilter::Kind::Project: return entry.project_id == filter.project_id;
    }
    // Reached only with a kind outside the enumeration.
    return true;
}

namespace {

// The search text must already be in lower case. The fields are joined into one text, so a search
// can run across two of them: "mail anna" finds the title "Mail" with the user name "Anna". The
// caller lends the buffer so that its memory is reused from entry to entry.
bool entry_matches_search(const Entry& entry, std::string_view lowered_search, std::string& haystack) {
    haystack.clear();
    haystack += entry.title;
    haystack += ' ';
    haystack += entry.username;
    haystack += ' ';
    haystack += entry.url;
    haystack += ' ';
    haystack += entry.host;
    haystack += ' ';
    for (std::size_t i = 0; i < entry.tags.size(); ++i) {
        if (i) haystack += ' ';
        haystack += entry.tags[i];
    }
    return unicode_lower(haystack).find(lowered_search) != std::string::npos;
}

}  // namespace

std::vector<std::size_t> matching_entries(const VaultData& vault, const ProjectFilter& filter, std::string_view search) {
    // Lowered once for the whole pass; an empty search lets every entry that passes the filter
    // through.
    const std::string lowered = unicode_lower(search);
    std::vector<std::size_t> indices;
    std::string haystack;
    for (std::size_t i = 0; i < vault.entries.size(); ++i) {
        const Entry& entry = vault.entries[i];
        if (!entry_passes_filter(entry, filter)) continue;
        if (!lowered.empty() && !entry_matches_search(entry, lowered, haystack)) continue;
        indices.push_back(i);
    }
    // The keys are placed by entry index, so the comparison can use the sorted indices directly
    // and lowers no title twice. Entries that were filtered out keep an empty key that is never
    // read.
    std::vector<std::string> keys(vault.entries.size());
    for (const std::size_t i : indices) keys[i] = unicode_lower(vault.entries[i].title);
    // Equal titles keep their order in the vault: "beta", "Alpha", "alpha" gives the indices 1, 2,
    // 0.
    std::stable_sort(indices.begin(), indices.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    return indices;
}

namespace {

// Everything the list's filter, search and order read, hashed (FNV-1a) without allocating.
std::uint64_t list_fingerprint(const VaultData& vault) {
    std::uint64_t hash = 1469598103934665603ull;
    auto mix = [&](std::string_view text) {
        for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
        // The byte 0xFF does not occur in UTF-8, so moving text between fields changes the input:
        // "ab" and "c" are not hashed like "a" and "bc".
        hash = (hash ^ 0xFF) * 1099511628211ull;  // field separator
    };
    for (const Entry& e : vault.entries) {
        mix(e.id), mix(e.title), mix(e.username), mix(e.url), mix(e.host);
        // The mark for no project keeps it apart from a project id that is empty.
        mix(e.project_id ? *e.project_id : std::string_view("\x01"));
        for (const auto& tag : e.tags) mix(tag);
        // Ends the entry, since the number of tags varies and the next entry's id could otherwise
        // pass for one more tag.
        mix("\x02");
    }
    return hash;
}

}  // namespace

// The fingerprint is computed on every call, so code that changes entries need not reset the
// cache. Filtering and sorting run again only when the fingerprint, the filter or the search
// differs. The returned reference points into the cache: a later call may overwrite it, and its
// indices fit the vault only as it was at this call.
const std::vector<std::size_t>& EntryViewState::visible_entries(const VaultData& vault, const ProjectFilter& filter) {
    const std::uint64_t fingerprint = list_fingerprint(vault);
    EntryListCache& cache = list_cache;
    if (!cache.valid || cache.fingerprint != fingerprint || cache.filter != filter || cache.search != search) {
        cache.indices = matching_entries(vault, filter, search);
        cache.fingerprint = fingerprint;
        cache.filter = filter;
        cache.search = search;
        cache.valid = true;
    }
    return cache.indices;
}

std::string entry_list_heading(const VaultData& vault, const ProjectFilter& filter) {
    switch (filter.kind) {
        case ProjectFilter::Kind::All: return "Alle Einträge";
        case ProjectFilter::Kind::WithoutProject: return "Ohne Projekt";
        case ProjectFilter::Kind::Project:
            if (auto index = find_project(vault, filter.project_id)) return vault.projects[*index].name;
            // The filter may still name a project that is no longer in the vault.
            return "Projekt";
    }
    return "Alle Einträge";
}

std::string entry_subtitle(const Entry& entry) {
    // Servers show their host, other kinds the user name; if that is empty, the name of the kind
    // takes its place.
    const std::string& text = entry.kind == EntryKind::Server ? entry.host : entry.username;
    return text.empty() ? std::string(entry_kind_display_name(entry.kind)) : text;
}

// The pointers refer to the vault's own projects and become invalid when that list grows, shrinks
// or is replaced.
std::vector<const Project*> sorted_projects(const VaultData& vault) {
    std::vector<const Project*> projects;
    for (const auto& project : vault.projects) projects.push_back(&project);
    std::stable_sort(projects.begin(), projects.end(),
                     [](const Project* a, const Project* b) { return unicode_lower(a->name) < unicode_lower(b->name); });
    return projects;
}

std::string project_label(const VaultData& vault, const std::optional<std::string>& project_id) {
    if (!project_id) return "Ohne Projekt";
    if (auto index = find_project(vault, *project_id)) return vault.projects[*index].name;
    // An id that matches no project is shown like an entry without one.
    return "Ohne Projekt";
}

std::vector<std::string> split_tags(std::string_view text) {
    std::vector<std::string> tags;
    std::size_t start = 0;
    // The last part has no comma after it, so its end is the text's size and start then moves one
    // past that, which ends the loop. "a, ,b" gives "a" and "b"; the blank part in the middle is
    // dropped. Repeated tags are kept.
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string_view part = trim(text.substr(start, comma - start));
        if (!part.empty()) tags.emplace_back(part);
        start = comma + 1;
    }
    return tags;
}

// Text that is not a port becomes 0, which the editor shows as an empty field.
std::uint16_t parse_port(std::string_view text) { return parse_port_number(text).value_or(0); }

// Null when no vault is open, nothing is selected or the selected id is no longer there. The
// pointer must not be kept across a change to the entries.
const Entry* selected_entry(const SessionController& app) {
    if (!app.vault || !app.nav.selected_entry) return nullptr;
    auto index = find_entry(app.vault->data, *app.nav.selected_entry);
    return index ? &app.vault->data.entries[*index] : nullptr;
}

// Unsaved input in an open editor is discarded. Revealing is switched off so that the newly
// selected entry does not start with its secret in view.
void select_entry(SessionController& app, const std::string& id) {
    app.nav.selected_entry = id;
    if (app.entry_view.editor) app.entry_view.editor->wipe();
    app.entry_view.editor.reset();
    app.entry_view.reveal = false;
}

void open_new_entry_editor(SessionController& app, EntryKind kind) {
    if (!app.vault) return;
    EntryViewState& view = app.entry_view;
    if (view.editor) view.editor->wipe();
    // The new editor has no entry_id, and by that save_entry_editor knows to add an entry instead
    // of replacing one.
    view.editor.emplace();
    view.editor->kind = kind;
    // A new entry starts in the project the list is filtered by.
    if (app.nav.filter.kind == ProjectFilter::Kind::Project) view.editor->project_id = app.nav.filter.project_id;
    view.editor->ssh_key_type = "ed25519";
    app.nav.selected_entry.reset();
    view.reveal = false;
}

void open_entry_editor(SessionController& app, const Entry& entry) {
    // Filled as a local, so if a secret cannot be read, an editor already open stays as it is.
    EntryEditor editor;
    editor.entry_id = entry.id;
    // The time stamp of the version being edited; saving compares it to notice that the entry has
    // changed meanwhile.
    editor.started_from = entry.updated;
    editor.kind = entry.kind;
    editor.title = entry.title;
    editor.project_id = entry.project_id;
    editor.username = entry.username;
    editor.url = entry.url;
    editor.host = entry.host;
    editor.port = entry.port == 0 ? std::string() : std::to_string(entry.port);
    // Joined in the form split_tags takes apart again: "a" and "b" become "a, b".
    for (std::size_t i = 0; i < entry.tags.size(); ++i) editor.tags += (i ? ", " : "") + entry.tags[i];
    editor.totp = entry.totp;
    editor.ssh_public_key = entry.ssh_public_key;
    editor.ssh_key_type = entry.ssh_key_type.empty() ? "ed25519" : entry.ssh_key_type;
    editor.ssh_fingerprint = entry.ssh_fingerprint;
    auto password = entry.password.reveal();
    // Each secret is read only if the one before succeeded. The empty error merely passes the
    // failure on, so the message below must look at the results in the same order to find the real
    // one.
    auto notes = password ? entry.notes.reveal() : Result<WipedBuffer>(std::unexpected(std::string()));
    auto private_key = notes ? entry.ssh_private_key.reveal() : Result<WipedBuffer>(std::unexpected(std::string()));
    if (!password || !notes || !private_key) {
        const std::string& error = !password ? password.error() : !notes ? notes.error() : private_key.error();
        app.set_status("Eintrag konnte nicht geöffnet werden: " + error);
        return;
    }
    // An authenticator's key is edited in its set-up field.
    (entry.kind == EntryKind::Totp ? editor.totp_input : editor.password).assign(password->view());
    editor.notes.assign(notes->view());
    editor.ssh_private_key.assign(private_key->view());
    if (app.entry_view.editor) app.entry_view.editor->wipe();
    app.entry_view.editor = std::move(editor);
}

// The selection is left alone, so an entry that was being edited stays selected.
void cancel_entry_editor(SessionController& app) {
    if (app.entry_view.editor) app.entry_view.editor->wipe();
    app.entry_view.editor.reset();
}

// An empty list means the entry may be saved; save_entry_editor relies on the same test. A title
// of blanks counts as missing, while the secrets are only tested for being empty. Logins and
// servers need nothing but the title.
std::vector<std::string> editor_findings(const EntryEditor& editor) {
    std::vector<std::string> findings;
    if (trim(editor.title).empty()) findings.emplace_back("Titel ist erforderlich.");
    switch (editor.kind) {
        case EntryKind::Totp:
            if (editor.totp_input.empty()) findings.emplace_back("Einrichtungsschlüssel des Anbieters einfügen.");
            break;
        case EntryKind::ApiKey:
            if (editor.password.empty()) findings.emplace_back("API-Key vom Anbieter einfügen.");
            break;
        case EntryKind::SshKey:
            if (editor.ssh_private_key.empty()) findings.emplace_back("Zuerst einen Schlüssel importieren oder erzeugen.");
            break;
        case EntryKind::Login:
        case EntryKind::Server: break;
    }
    return findings;
}

namespace {

// On success the bool is what the callers store in totp_short_secret.
Result<bool> apply_totp(EntryEditor& editor) {
    auto setup = parse_totp_input(editor.totp_input.view(), editor.totp);
    if (!setup) return std::unexpected(setup.error());
    return apply_totp_setup(*setup, {editor.totp_input, editor.totp, editor.username, editor.title});
}

}  // namespace

void apply_editor_totp_input(EntryEditor& editor) {
    auto applied = apply_totp(editor);
    if (!applied) {
        editor.totp_error = applied.error();
        // The flag described earlier input and does not apply to input that failed.
        editor.totp_short_secret = false;
        return;
    }
    editor.totp_error.reset();
    editor.totp_short_secret = *applied;
}

void generate_editor_password(SessionController& app) {
    // The password is made with the character options of the generator screen, even if that screen
    // is set to passphrases.
    if (!app.entry_view.editor) return;
    // SecretText's move assignment wipes the password it replaces.
    app.entry_view.editor->password = random_password(app.generator.password);
}

// The steps that can fail before writing, such as checking the input, protecting the secrets and
// getting an id, come before the first change to the vault. After that only save_vault can fail,
// and its failure is undone. The editor is wiped only once the entry is stored, so after an error
// the input is still there for another try.
void save_entry_editor(SessionController& app) {
    if (!app.vault || !app.entry_view.editor) return;
    EntryEditor& editor = *app.entry_view.editor;
    // While a key import is running, its result is not yet in the fields, so saving waits.
    if (!editor_findings(editor).empty() || editor.ssh_import) return;
    if (editor.kind == EntryKind::Totp) {
        // Parsed again here because the field may hold input that apply_editor_totp_input has not
        // handled.
        auto applied = apply_totp(editor);
        if (!applied) {
            app.set_status(applied.error());
            return;
        }
        editor.totp_error.reset();
        editor.totp_short_secret = *applied;
    }
    VaultData& data = app.vault->data;
    // The project may have been removed while the editor was open.
    if (editor.project_id && !find_project(data, *editor.project_id)) {
        app.set_status("Das ausgewählte Projekt existiert nicht mehr.");
        return;
    }
    // An authenticator's key is stored in the entry's password field, where current_totp reads it.
    const SecretText& secret = editor.kind == EntryKind::Totp ? editor.totp_input : editor.password;
    auto password = ProtectedSecret::protect(secret.view());
    // A failure is handed on through the chain, so nothing more is protected after it and the
    // first error is the one reported.
    auto notes = password ? ProtectedSecret::protect(editor.notes.view()) : password;
    auto private_key = notes ? ProtectedSecret::protect(editor.ssh_private_key.view()) : notes;
    if (!password || !notes || !private_key) {
        const std::string& error = !password ? password.error() : !notes ? notes.error() : private_key.error();
        app.set_status("Eintrag konnte nicht geschützt werden: " + error);
        return;
    }

    // Taken once, so a new entry has the same time for created and updated.
    const std::int64_t now = app.clock().unix_now();
    Entry entry;
    entry.title = editor.title;
    entry.kind = editor.kind;
    entry.username = editor.username;
    entry.password = std::move(*password);
    entry.url = editor.url;
    entry.notes = std::move(*notes);
    entry.tags = split_tags(editor.tags);
    entry.project_id = editor.project_id;
    entry.totp = editor.totp;
    entry.host = editor.host;
    entry.port = parse_port(editor.port);
    entry.ssh_public_key = editor.ssh_public_key;
    entry.ssh_private_key = std::move(*private_key);
    entry.ssh_key_type = editor.ssh_key_type;
    entry.ssh_fingerprint = editor.ssh_fingerprint;
    entry.updated = now;

    // Stays empty for a new entry; it later decides between replacing and appending, and how to
    // undo.
    std::optional<std::size_t> replaced;
    if (editor.entry_id) {
        auto index = find_entry(data, *editor.entry_id);
        if (!index) {
            app.set_status("Eintrag zum Bearbeiten wurde nicht gefunden");
            return;
        }
        replaced = *index;
        // The id and the creation time come from the stored entry, so an edit keeps its identity.
        entry.id = data.entries[*index].id;
        entry.created = data.entries[*index].created;
    } else {
        auto id = new_uuid();
        if (!id) {
            app.set_status("Speichern fehlgeschlagen: " + id.error());
            return;
        }
        entry.id = std::move(*id);
        entry.created = now;
    }

    // Changed while the editor was open (merged in from another computer): that version stays
    // beside this one as a conflict copy, as a merge would keep it.
    std::optional<Entry> kept;
    // If the editor was opened at time stamp 100 and the entry now carries 120, the stored version
    // is kept as a copy.
    if (replaced && data.entries[*replaced].updated != editor.started_from) {
        kept = conflict_copy(data.entries[*replaced]);
        // A copy with this id is already in the vault, so a second one is not added.
        if (find_entry(data, kept->id)) kept.reset();
    }
    // Copied now, because the entry itself is moved into the vault next.
    const std::string saved_id = entry.id;
    std::optional<Entry> previous;
    if (replaced) {
        // The former version is held back until the save has succeeded.
        previous = std::exchange(data.entries[*replaced], std::move(entry));
    } else {
        data.entries.push_back(std::move(entry));
    }
    // Appended after the replacement, which leaves the index in `replaced` valid.
    if (kept) data.entries.push_back(*kept);
    if (auto saved = save_vault(*app.vault); !saved) {
        // The copy was added last and so is removed first. A new entry never comes with a copy, so
        // the last element is then the entry itself.
        if (kept) data.entries.pop_back();
        if (replaced)
            data.entries[*replaced] = std::move(*previous);
        else
            data.entries.pop_back();
        app.set_status("Speichern fehlgeschlagen: " + saved.error().text());
        return;
    }
    // Found again by id: a save may have merged changes from another computer first.
    const auto stored_at = find_entry(data, saved_id);
    if (!stored_at) return;
    const Entry& stored = data.entries[*stored_at];
    // Findings of an earlier check may no longer hold.
    app.security_check.discard();
    // `editor` refers to the object inside the view's optional, so it must not be used after the
    // reset on the next line.
    editor.wipe();
    app.entry_view.editor.reset();
    app.nav.selected_entry = saved_id;
    app.entry_view.reveal = false;
    // The list shows the entry just saved: with the filter on one project and the entry saved in
    // another, the filter goes back to all entries.
    if (!entry_passes_filter(stored, app.nav.filter)) app.nav.filter = ProjectFilter::all();
    app.set_status(kept ? "Gespeichert – die inzwischen auf einem anderen Gerät geänderte Fassung bleibt als "
                          "Konfliktkopie erhalten"
                        : "Gespeichert");
}

// The id may be a reference to the string in delete_target or in the selection, so both are reset
// only after its last use.
void delete_entry(SessionController& app, const std::string& id) {
    if (!app.vault) return;
    VaultData& data = app.vault->data;
    auto index = find_entry(data, id);
    if (!index) {
        // The entry is already gone, so only the pending deletion is dropped.
        app.entry_view.delete_target.reset();
        return;
    }
    const auto at = data.entries.begin() + static_cast<std::ptrdiff_t>(*index);
    // Moved out before the erase, so that a failed save can put it back.
    Entry removed = std::move(*at);
    data.entries.erase(at);
    // Remembered, so that a copy of the vault on another computer does not bring it back.
    const auto tombstones_before = data.deleted;
    // The list of deletions was copied just before, because a failed save must take this mark back
    // as well.
    record_deletion(data, id, app.clock().unix_now());
    if (auto saved = save_vault(*app.vault); !saved) {
        // Put back at its old index, which restores the order of the entries. The deletion stays
        // pending, since delete_target is not reset on this path.
        data.entries.insert(data.entries.begin() + static_cast<std::ptrdiff_t>(*index), std::move(removed));
        data.deleted = tombstones_before;
        app.set_status("Löschen fehlgeschlagen: " + saved.error().text());
        return;
    }
    app.security_check.discard();
    app.entry_view.delete_target.reset();
    app.nav.selected_entry.reset();
    app.entry_view.reveal = false;
    app.set_status("Eintrag gelöscht");
}

// No project id means that the entry is taken out of its project.
void set_entry_project(SessionController& app, const std::string& entry_id, const std::optional<std::string>& project_id) {
    if (!app.vault) return;
    const ProjectFilter target = project_id ? ProjectFilter::project(*project_id) : ProjectFilter::without_project();
    auto moved = move_entry_to_project(*app.vault, entry_id, target, app.clock().unix_now());
    app.set_status(moved ? std::string("Projektzuordnung gespeichert") : "Projektzuordnung fehlgeschlagen: " + moved.error());
}

void copy_entry_secret(SessionController& app, const ProtectedSecret& secret) {
    // The secret is made readable only for this call and is passed on as a view, so the buffer
    // must outlive the copying.
    auto revealed = secret.reveal();
    if (!revealed) {
        app.set_status("Kopieren fehlgeschlagen: " + revealed.error());
        return;
    }
    app.copy_secret_with_status(revealed->view());
}

void open_entry_url(SessionController& app, std::string_view url) {
    const auto address = openable_link_url(url);
    // An address that openable_link_url does not accept is ignored without a message.
    if (!address) return;
    // If open_url is set, it takes the place of xdg-open. Both receive the address returned by the
    // check, not the text of the entry.
    if (app.entry_view.open_url)
        app.entry_view.open_url(*address);
    else
        platform::spawn_detached({"xdg-open", *address});
}

// Fills exactly one of the two members: the error or the code.
TotpView current_totp(const Entry& entry, std::int64_t now) {
    // Must precede the conversion to unsigned, where -1 would become the largest 64-bit number.
    if (now < 0) return {"Systemzeit liegt vor dem Unix-Zeitbeginn. Bitte die Uhr prüfen.", std::nullopt};
    auto code = compute_totp_code(entry.password, entry.totp, static_cast<std::uint64_t>(now));
    if (!code) return {code.error(), std::nullopt};
    return {std::nullopt, std::move(*code)};
}

// The clipboard is cleared when the code expires or after the configured time, whichever comes
// first, but not before one second. With 12 seconds left and 30 configured it is 12; with 25 left
// and 0 configured it is 1.
std::int64_t totp_clear_delay(std::uint64_t remaining, int configured_seconds) {
    const std::int64_t smaller = std::min<std::int64_t>(static_cast<std::int64_t>(remaining), configured_seconds);
    return std::max<std::int64_t>(smaller, 1);
}

void copy_totp_code(SessionController& app, const TotpCode& code) {
    // Uses copy_secret with its own delay, because a one-time code can expire before the usual
    // clearing time.
    auto copied = app.copy_secret(code.code, totp_clear_delay(code.remaining, app.clipboard_clear_seconds));
    app.set_status(copied ? "Einmalcode kopiert" : "Einmalcode konnte nicht kopiert werden");
}

}  // namespace kelvara
