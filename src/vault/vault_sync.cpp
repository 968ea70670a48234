/*
 * Folds other versions of the vault into the open session with three-way merges against
 * `vault.base`. sync_from_disk takes the vault file first, if it is not the version last seen,
 * then the conflict copies beside it, saves, and deletes merged copies only after that save
 * succeeded. sync_with_new_password opens a file sealed with another key, merges it, switches the
 * session to the new key and then hands over to sync_from_disk. Both report through a SyncOutcome,
 * which describe_sync turns into the status text.
 */
#include "vault/vault_sync.hpp"

#include "platform/files.hpp"
#include "platform/local_files.hpp"

namespace kelvara {
namespace {

std::filesystem::path real_file(const std::filesystem::path& vault_path) {
    auto target = platform::resolve_link_target(vault_path);
    return target ? *target : vault_path;
}

// Merges `version` into the session; the base stays unless the version is the vault file.
Status merge_in(UnlockedVault& vault, const VaultData& version, std::int64_t now, SyncOutcome& outcome) {
    auto merged = merge_vaults(vault.base, vault.data, version, now);
    if (!merged) return fail(merged.error());
    vault.data = std::move(merged->data);
    outcome.report.add(merged->report);
    return {};
}

}  // namespace

bool is_conflict_copy_name(std::string_view vault_name, std::string_view name) {
    const std::filesystem::path vault(vault_name);
    const std::string stem = vault.stem().string(), ext = vault.extension().string();
    // Requiring a name longer than the vault's own means prefix and suffix cannot overlap, so the
    // subtraction below cannot wrap. For "vault.klv", the name "vault.sync-conflict-1.klv" leaves
    // the middle ".sync-conflict-1"; "vault.klv" itself is refused.
    if (name.size() <= vault_name.size() || !name.starts_with(stem) || !name.ends_with(ext)) return false;
    const std::string_view middle = name.substr(stem.size(), name.size() - stem.size() - ext.size());
    if (middle.starts_with(".sync-conflict-")) return true;
    return middle.starts_with(" (") && middle.ends_with(")") && middle.find("conflicted copy") != std::string_view::npos;
}

std::vector<std::filesystem::path> find_conflict_copies(const std::filesystem::path& vault_file) {
    const auto file = real_file(vault_file);
    auto folder = file.parent_path();
    // A bare file name has an empty parent path; the listing needs a folder, so the current one is
    // named.
    if (folder.empty()) folder = ".";
    std::vector<std::filesystem::path> copies;
    auto listing = platform::list_local_folder(folder);
    if (!listing) return copies;
    const std::string vault_name = file.filename().string();
    for (const auto& entry : *listing)
        if (!entry.is_folder && !entry.is_link && is_conflict_copy_name(vault_name, entry.name))
            copies.push_back(entry.path);
    return copies;
}

SyncOutcome sync_from_disk(UnlockedVault& vault, std::int64_t now) {
    SyncOutcome outcome;
    const auto file = real_file(vault.path);
    bool must_save = false;
    auto same = file_is_seen_version(file, vault.seen);
    if (!same) {
        outcome.error = same.error().text();
        return outcome;
    }
    if (!*same) {
        outcome.checked_file = true;
        auto version = open_version_with_key(file, vault);
        if (!version) {
            if (version.error().kind == VaultErrorKind::KeyChanged)
                outcome.needs_password = true;
            else
                outcome.error = version.error().text();
            return outcome;
        }
        if (auto ok = merge_in(vault, version->data, now, outcome); !ok) {
            outcome.error = ok.error();
            return outcome;
        }
        must_save = outcome.report.changed_theirs;
        // The base moves only after the merge, which had to compare both sides with the old one:
        // with base 1, file 2 and session 1, the file's change wins, whereas a base of 2 would
        // make the session's 1 look like an edit.
        vault.base = MergeBase::of(version->data);
        vault.seen = std::move(version->seen);
    }
    std::vector<std::filesystem::path> merged_copies;
    for (const auto& copy : find_conflict_copies(vault.path)) {
        auto version = open_version_with_key(copy, vault);
        if (!version) {
            outcome.unreadable_copies.push_back(copy.filename().string());
            continue;
        }
        if (auto ok = merge_in(vault, version->data, now, outcome); !ok) {
            outcome.unreadable_copies.push_back(copy.filename().string());
            continue;
        }
        // A merged copy is deleted below, so its content must reach the vault file first, even
        // when the merge report shows no difference.
        must_save = true;
        merged_copies.push_back(copy);
    }
    if (must_save) {
        // The save itself merges once more if the file changed again meanwhile.
        if (auto saved = save_merged_vault(vault); !saved) {
            if (saved.error().kind == VaultErrorKind::KeyChanged)
                outcome.needs_password = true;
            else
                outcome.error = "Zusammengeführter Tresor konnte nicht gespeichert werden: " + saved.error().text();
            return outcome;
        }
        // Picks up what the save itself merged in, then clears it so that the same changes are not
        // reported a second time.
        outcome.report.add(vault.unreported_merge);
        vault.unreported_merge = {};
    }
    // Only once their content is safely in the vault file.
    for (const auto& copy : merged_copies)
        if (auto removed = platform::remove_file(copy); !removed)
            outcome.unreadable_copies.push_back(copy.filename().string());
    return outcome;
}

Result<SyncOutcome> sync_with_new_password(UnlockedVault& vault, std::string_view password, std::int64_t now) {
    const auto file = real_file(vault.path);
    auto opened = open_vault_rekeyed(file, password, vault.key_file_key ? &*vault.key_file_key : nullptr);
    if (!opened) return fail(opened.error().text());
    SyncOutcome outcome;
    outcome.checked_file = true;
    // Merging comes before the key switch, so a failed merge leaves the session's key, salt,
    // parameters and base as they were.
    if (auto ok = merge_in(vault, opened->version.data, now, outcome); !ok) return fail(ok.error());
    vault.key = std::move(opened->key);
    vault.salt = opened->salt;
    vault.params = opened->params;
    vault.base = MergeBase::of(opened->version.data);
    vault.seen = std::move(opened->version.seen);
    // Conflict copies sealed with the new key, and the merged result, follow as usual.
    SyncOutcome rest = sync_from_disk(vault, now);
    rest.report.add(outcome.report);
    rest.checked_file = true;
    // The file already counts as seen here, so sync_from_disk need not have saved what the first
    // merge added to it; this save writes it with the new key.
    if (outcome.report.changed_theirs && !rest.error && !rest.needs_password)
        if (auto saved = save_merged_vault(vault); !saved) rest.error = saved.error().text();
    return rest;
}

std::string describe_sync(const SyncOutcome& outcome) {
    if (outcome.error) return "Abgleich mit der Tresordatei fehlgeschlagen: " + *outcome.error;
    if (outcome.needs_password)
        return VaultError::of(VaultErrorKind::KeyChanged).text();
    std::string text = describe_merge(outcome.report);
    if (!outcome.unreadable_copies.empty()) {
        std::string names;
        for (const auto& name : outcome.unreadable_copies) names += (names.empty() ? "" : ", ") + name;
        text += (text.empty() ? "" : " · ") + std::string("Konfliktkopie nicht lesbar, bleibt liegen: ") + names;
    }
    return text;
}

}  // namespace kelvara
