/*
 * Looks up, checks, repairs and describes the entries and projects of a vault held in memory.
 * Saving is strict: validate_for_save changes nothing and refuses what does not hold. Reading is
 * lenient where it can be: validate_after_read renames clashing projects and drops dangling
 * project references before the vault is used. The JSON for lists carries flags and a strength
 * label in place of the password itself.
 */
#include "vault/vault.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "util/text.hpp"

namespace kelvara {

// parse_entry_kind reads these names back, so each kind needs a name of its own; wording for
// people belongs in entry_kind_display_name.
std::string_view entry_kind_name(EntryKind kind) {
    switch (kind) {
        case EntryKind::Login: return "Login";
        case EntryKind::Server: return "Server";
        case EntryKind::SshKey: return "SshKey";
        case EntryKind::ApiKey: return "ApiKey";
        case EntryKind::Totp: return "Totp";
    }
    // Reached only by a value outside the listed kinds. With no default in the switch, compilers
    // can warn about a kind that was forgotten.
    return "Login";
}

std::string_view entry_kind_display_name(EntryKind kind) {
    switch (kind) {
        case EntryKind::Login: return "Login";
        case EntryKind::Server: return "Server";
        case EntryKind::SshKey: return "SSH-Schlüssel";
        case EntryKind::ApiKey: return "API-Key";
        case EntryKind::Totp: return "Authenticator";
    }
    return "Login";
}

// Searches through entry_kind_name, so both directions share one table. The match is exact, case
// included, and a kind absent from kAllEntryKinds is not found.
std::optional<EntryKind> parse_entry_kind(std::string_view name) {
    for (auto kind : kAllEntryKinds)
        if (entry_kind_name(kind) == name) return kind;
    return std::nullopt;
}

// Gives an index, which holds only until entries are removed or reordered.
Result<std::size_t> find_entry(const VaultData& vault, std::string_view id) {
    for (std::size_t i = 0; i < vault.entries.size(); ++i)
        if (vault.entries[i].id == id) return i;
    return fail("Eintrag nicht gefunden");
}

Result<std::size_t> find_entry_for_request(const VaultData& vault, const json& params) {
    const auto id = params.is_object() ? params.find("id") : params.end();
    // The order of the tests matters: the iterator is dereferenced only once it is known to point
    // at a member of an object.
    if (!params.is_object() || id == params.end() || !id->is_string()) return fail("Parameter 'id' fehlt");
    return find_entry(vault, id->get_ref<const std::string&>());
}

Result<std::size_t> find_project(const VaultData& vault, std::string_view id) {
    for (std::size_t i = 0; i < vault.projects.size(); ++i)
        if (vault.projects[i].id == id) return i;
    return fail("Projekt nicht gefunden");
}

Result<std::string> validate_project_name(std::string_view text) {
    const std::string_view name = trim(text);
    // Counted after trimming, so a name of nothing but spaces has length 0 and is refused.
    const std::size_t length = utf8_length(name);
    if (length < 1 || length > 100 || has_control_character(name))
        return fail("Projektname muss 1 bis 100 Zeichen ohne Steuerzeichen enthalten");
    return std::string(name);
}

Status check_project_name_unique(const VaultData& vault, std::string_view name, std::string_view editing_id) {
    // Only the stored names are trimmed below, so `name` should come in the form
    // validate_project_name returns.
    const std::string wanted = unicode_lower(name);
    for (const auto& project : vault.projects) {
        // The project being edited may keep its own name or change just its case. An empty
        // editing_id, as for a new project, compares with all of them.
        if (!editing_id.empty() && project.id == editing_id) continue;
        if (unicode_lower(trim(project.name)) == wanted) return fail("Ein Projekt mit diesem Namen existiert bereits");
    }
    return {};
}

Status validate_project_list(const std::vector<Project>& projects) {
    // The ids are views into `projects`, which stays unchanged here; the lower-cased names are
    // temporaries, so their set owns its strings.
    std::unordered_set<std::string_view> ids;
    std::set<std::string> names;
    for (const auto& project : projects) {
        if (project.id.empty() || project.id.size() > 128 || has_control_character(project.id) ||
            !ids.insert(project.id).second)
            return fail("Ungültige oder doppelte Projekt-ID");
        auto name = validate_project_name(project.name);
        if (!name) return fail(name.error());
        // The trimmed, lower-cased form is compared, so "Work" and " work " count as the same
        // name.
        if (!names.insert(unicode_lower(*name)).second) return fail("Doppelter Projektname");
    }
    return {};
}

Status check_references(const VaultData& vault) {
    std::unordered_set<std::string_view> ids;
    for (const auto& project : vault.projects) ids.insert(project.id);
    for (const auto& entry : vault.entries)
        if (entry.project_id && !ids.contains(*entry.project_id))
            return fail("Eintrag verweist auf ein unbekanntes Projekt");
    return {};
}

// The forgiving counterpart of check_references: an entry whose project is gone stays in the vault
// and merely loses the reference.
void clean_references(VaultData& vault) {
    std::unordered_set<std::string_view> ids;
    for (const auto& project : vault.projects) ids.insert(project.id);
    for (auto& entry : vault.entries)
        if (entry.project_id && !ids.contains(*entry.project_id)) entry.project_id.reset();
}

Status validate_for_save(const VaultData& vault) {
    if (auto ok = validate_project_list(vault.projects); !ok) return ok;
    if (vault.mfa)
        if (auto ok = validate_mfa(*vault.mfa); !ok) return ok;
    return check_references(vault);
}

namespace {

// Names that an older, locale-dependent lower-casing kept apart may now be equal. Such a vault
// was saved by the program and must still open: a later duplicate gets " (2)", " (3)" … so both
// projects and all their entries stay, and the next save stores names that are unique for good.
std::vector<std::string> rename_duplicate_project_names(std::vector<Project>& projects) {
    std::vector<std::string> renamed;
    // Holds all valid names before the first renaming, so a suffix cannot land on a name further
    // down. With "A", "a" and "a (2)", the second becomes "a (3)" and the third stays.
    std::set<std::string> taken;
    for (const auto& project : projects)
        if (auto name = validate_project_name(project.name)) taken.insert(unicode_lower(*name));
    std::set<std::string> seen;
    for (auto& project : projects) {
        auto name = validate_project_name(project.name);
        // The first bearer of a name keeps it. Invalid names are passed over and left for
        // validate_project_list to refuse.
        if (!name || seen.insert(unicode_lower(*name)).second) continue;
        // Ends without a bound on n, because each n gives a new candidate while the taken names
        // are finite in number.
        for (int n = 2;; ++n) {
            const std::string suffix = " (" + std::to_string(n) + ")";
            // Shortens the name so that it fits the 100 characters with its suffix: " (2)" leaves
            // room for 96, " (10)" for 95. Trimming again removes a space the cut may have left at
            // the end.
            const std::size_t keep = utf8_offset(*name, 100 - utf8_length(suffix));
            std::string candidate = std::string(trim(std::string_view(*name).substr(0, keep))) + suffix;
            // Never the name of another project, original or renamed.
            if (taken.insert(unicode_lower(candidate)).second) {
                // The message needs the old name and the candidate, so it is built before the move
                // replaces the one and gives up the other.
                renamed.push_back("„" + project.name + "“ → „" + candidate + "“");
                project.name = std::move(candidate);
                break;
            }
        }
    }
    return renamed;
}

}  // namespace

Result<std::vector<std::string>> validate_after_read(VaultData& vault) {
    // Must run before validate_project_list, which refuses duplicate names. Ids are not touched,
    // so entries still point at their projects.
    std::vector<std::string> renamed = rename_duplicate_project_names(vault.projects);
    if (auto ok = validate_project_list(vault.projects); !ok) return fail(ok.error());
    if (vault.mfa)
        if (auto ok = validate_mfa(*vault.mfa); !ok) return fail(ok.error());
    clean_references(vault);
    return renamed;
}

Result<bool> assign_entry_project(VaultData& vault, std::string_view entry_id, const ProjectFilter& target,
                                  std::int64_t now) {
    auto index = find_entry(vault, entry_id);
    if (!index) return fail(index.error());
    std::optional<std::string> project;
    switch (target.kind) {
        // Not a place an entry can be moved to, so nothing changes; false means "no change", not
        // an error.
        case ProjectFilter::Kind::All: return false;
        case ProjectFilter::Kind::WithoutProject: break;
        case ProjectFilter::Kind::Project:
            // Looked up first, so that the entry cannot get a reference check_references would
            // refuse at the next save.
            if (auto found = find_project(vault, target.project_id); !found) return fail(found.error());
            project = target.project_id;
            break;
    }
    Entry& entry = vault.entries[*index];
    // Moving an entry to where it already is leaves its `updated` time alone.
    if (entry.project_id == project) return false;
    entry.project_id = std::move(project);
    entry.updated = now;
    return true;
}

void record_deletion(VaultData& vault, std::string_view id, std::int64_t now) {
    for (auto& tombstone : vault.deleted)
        if (tombstone.id == id) {
            // Keeps one tombstone per id with the latest time, so a clock set back cannot make a
            // deletion look older: 200 stays 200 when now is 150.
            tombstone.at = std::max(tombstone.at, now);
            return;
        }
    vault.deleted.push_back(Tombstone{std::string(id), now});
}

json entry_metadata(const Entry& entry) {
    const bool has_secret = !entry.password.empty();
    const bool password_kind = entry.kind == EntryKind::Login || entry.kind == EntryKind::Server;
    // Stays null for other kinds, for an empty password and when quick_strength gives no result.
    json strength = nullptr;
    if (password_kind && has_secret)
        if (auto quick = entry.password.quick_strength()) strength = std::string(quick->label);
    return json{
        {"id", entry.id},
        {"title", entry.title},
        {"kind", std::string(entry_kind_display_name(entry.kind))},
        {"username", entry.username},
        {"host", entry.host},
        {"port", entry.port},
        {"tags", entry.tags},
        {"has_password", password_kind && has_secret},
        {"has_api_key", entry.kind == EntryKind::ApiKey && has_secret},
        {"has_authenticator", entry.kind == EntryKind::Totp && has_secret},
        {"password_strength", strength},
        {"ssh_key_type", entry.ssh_key_type},
        {"ssh_fingerprint", entry.ssh_fingerprint},
    };
}

json list_metadata(const VaultData& vault, std::optional<std::string_view> query) {
    json list = json::array();
    // A missing query and an empty one both list everything.
    const std::string needle = query ? unicode_lower(*query) : std::string();
    for (const auto& entry : vault.entries) {
        if (!needle.empty()) {
            // Title, username, host and tags are searched as one text. The spaces between them
            // keep a word from matching across two fields: "Mail" and "anna" do not match "ilan".
            std::string haystack = entry.title + ' ' + entry.username + ' ' + entry.host + ' ';
            for (std::size_t i = 0; i < entry.tags.size(); ++i) haystack += (i ? " " : "") + entry.tags[i];
            if (unicode_lower(haystack).find(needle) == std::string::npos) continue;
        }
        list.push_back(entry_metadata(entry));
    }
    return list;
}

}  // namespace kelvara
