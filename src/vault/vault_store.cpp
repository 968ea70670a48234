/*
 * Keeps an unlocked vault and its file in step: creating, saving, moving, re-keying, backing up
 * and importing. Paths are resolved through links first, then the data is sealed in memory and
 * written atomically, and the session's own fields change after the write has succeeded. Ordinary
 * saves all run through seal_and_write, which compares the file with vault.seen and, if it is
 * another version, merges it in with vault.base as the common ancestor. After a save, base and
 * seen must therefore describe exactly what was written.
 */
#include "vault/vault_store.hpp"

#include <sodium.h>

#include <cstring>
#include <map>
#include <unordered_set>

#include "platform/paths.hpp"
#include "platform/random.hpp"
#include "util/text.hpp"
#include "platform/uuid.hpp"
#include "totp/totp.hpp"

namespace kelvara {
namespace {

// Only a view: the text must stay alive and unchanged until the write has finished.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Writes to the path exactly as given, without resolving a link; backups use it directly, the
// vault itself goes through write_to_vault_path.
VaultResult<void> write_vault_file(const std::filesystem::path& path, std::string_view bytes, platform::Replace replace) {
    if (auto ok = platform::write_file_atomically(path, as_bytes(bytes), replace); !ok)
        return std::unexpected(VaultError::io(ok.error()));
    return {};
}

// The file a vault path stands for: a vault linked into a synced folder is written beside the
// link's target, so the link survives the save and the target keeps receiving changes.
VaultResult<std::filesystem::path> vault_file_target(const std::filesystem::path& path) {
    auto target = platform::resolve_link_target(path);
    if (!target) return std::unexpected(VaultError::io(target.error()));
    return std::move(*target);
}

VaultResult<void> write_to_vault_path(const std::filesystem::path& path, std::string_view bytes, platform::Replace replace) {
    auto target = vault_file_target(path);
    if (!target) return std::unexpected(target.error());
    return write_vault_file(*target, bytes, replace);
}

VaultResult<Salt> fresh_salt() {
    Salt salt{};
    if (auto ok = platform::fill_random(salt); !ok) return std::unexpected(VaultError::io(ok.error()));
    return salt;
}

}  // namespace

std::filesystem::path lock_file_path(const std::filesystem::path& vault_file) {
    auto lock = vault_file;
    // Replaces the last extension, so vault.klv becomes vault.klv.lock. Files in one folder that
    // differ only in their extension share a lock.
    lock.replace_extension("klv.lock");
    return lock;
}

namespace {
std::optional<std::filesystem::path> location_file() {
    const auto state = platform::state_folder();
    if (!state) return std::nullopt;
    return *state / "vault-location";
}
}  // namespace

std::optional<std::filesystem::path> remembered_vault_folder() {
    const auto file = location_file();
    if (!file) return std::nullopt;
    auto text = read_secret_file(*file, 4096);
    if (!text) return std::nullopt;
    const std::string_view folder = trim(text->view());
    // Only an absolute path counts. A relative one would depend on the directory the program was
    // started from, and an empty file must not lead anywhere; both are treated as if nothing were
    // remembered.
    if (folder.empty() || folder.front() != '/') return std::nullopt;
    return std::filesystem::path(std::string(folder));
}

Status remember_vault_folder(const std::filesystem::path& folder) {
    const auto file = location_file();
    if (!file) return fail("Kein Ordner für Einstellungen gefunden (HOME oder XDG_STATE_HOME fehlt).");
    // The newline is taken off again by the trim in remembered_vault_folder.
    const std::string text = folder.string() + "\n";
    if (auto ok = platform::write_file_atomically(*file, as_bytes(text), platform::Replace::Yes); !ok)
        return fail("Speicherort konnte nicht gemerkt werden: " + ok.error());
    return {};
}

VaultLocations vault_locations() {
    std::optional<std::filesystem::path> folder = remembered_vault_folder();
    if (!folder) folder = platform::data_folder();
    // With neither a remembered nor a default folder, the vault is looked for in the current
    // directory.
    const auto vault = folder ? *folder / "vault.klv" : std::filesystem::path("vault.klv");
    return {vault, lock_file_path(vault)};
}

// The session holds on to its old path and lock until the new file is written, so any failure
// leaves it working where it was. The key and salt stay the same, hence the password too. The file
// at the old place is not removed here, and one already at the new place is not overwritten.
VaultResult<void> move_vault_to(UnlockedVault& vault, const std::filesystem::path& path) {
    auto lock = acquire_vault_lock(path);
    if (!lock) return std::unexpected(lock.error());
    auto bytes = seal_vault(vault.data, vault.key, vault.salt, vault.params, vault.format());
    if (!bytes) return std::unexpected(bytes.error());
    if (auto written = write_to_vault_path(path, *bytes, platform::Replace::No); !written)
        return std::unexpected(written.error());
    vault.path = path;
    vault.lock = std::move(*lock);
    vault.base = MergeBase::of(vault.data);
    // What was known about the old file says nothing about the new one. If the stamp cannot be
    // read it stays empty, and the next save recognises the file by its nonce instead.
    vault.seen = {};
    if (auto target = vault_file_target(path))
        if (auto stamp = platform::file_stamp(*target)) vault.seen.stamp = *stamp;
    if (auto envelope = parse_vault_envelope(*bytes)) vault.seen.nonce = envelope->nonce;
    return {};
}

VaultResult<platform::FileLock> acquire_vault_lock(const std::filesystem::path& vault_file) {
    // Beside the real file, so that opening through the link and through the target share one lock.
    auto target = vault_file_target(vault_file);
    if (!target) return std::unexpected(target.error());
    // The lock file lies in the vault's folder, so that must exist first. A bare file name has no
    // parent and nothing is created.
    if (auto parent = target->parent_path(); !parent.empty())
        if (auto ok = platform::create_folders(parent); !ok) return std::unexpected(VaultError::io(ok.error()));
    auto lock = platform::lock_file_exclusive(lock_file_path(*target));
    if (!lock) {
        auto error = VaultError::io(lock.error().text);
        // Lets the caller tell a lock held elsewhere from a real input or output error.
        error.would_block = lock.error().kind == platform::LockFailure::WouldBlock;
        return std::unexpected(error);
    }
    return std::move(*lock);
}

VaultResult<bool> file_is_seen_version(const std::filesystem::path& file, const SeenFile& seen) {
    auto stamp = platform::file_stamp(file);
    if (!stamp) return std::unexpected(VaultError::io(stamp.error()));
    if (!*stamp) return true;  // gone: writing it anew loses nothing
    // The cheap test first: with an equal stamp the file need not be opened. A different stamp
    // proves nothing yet, so the nonce decides.
    if (seen.stamp && **stamp == *seen.stamp) return true;
    // Touched or copied back without a change keeps the nonce of the version read here.
    auto nonce = read_vault_nonce(file);
    if (!nonce) return std::unexpected(nonce.error());
    return *nonce == seen.nonce;
}

namespace {

// Seals the session's data under `key` and replaces the file, but never a version of it that
// this process has not seen: such a file is merged in first (opened with the session's key) and
// the merged data is written instead. Nothing of `vault` changes unless the write succeeds.
VaultResult<void> seal_and_write(UnlockedVault& vault, const LockedKey& key, const Salt& salt, std::uint32_t format,
                                 bool record_edits = true) {
    auto target = vault_file_target(vault.path);
    if (!target) return std::unexpected(target.error());
    // Done before sealing, so that the stamps are part of what is written. save_merged_vault turns
    // it off.
    if (record_edits) stamp_edits(vault.data, vault.base);
    std::optional<VaultData> merged;
    std::optional<MergeBase> newer_base;
    // A working copy that moves forward with every version merged in; vault.seen itself is only
    // replaced after a successful write.
    SeenFile expected = vault.seen;
    MergeReport report;
    // A sync tool replacing the file again and again while we merge gives up after a few rounds.
    for (int round = 0; round < 5; ++round) {
        // Round 0 seals the session's data as it stands; after a conflict the following rounds
        // seal the merge result instead.
        const VaultData& data = merged ? *merged : vault.data;
        auto bytes = seal_vault(data, key, salt, vault.params, format);
        if (!bytes) return std::unexpected(bytes.error());
        // These tell the reasons for a failed write apart: check_error means the file on disk
        // could not be examined, changed means it is another version and a merge is due, and
        // neither means the write itself failed.
        bool changed = false;
        std::optional<platform::FileStamp> written_stamp;
        std::optional<VaultError> check_error;
        auto written = platform::write_file_atomically(
            *target, as_bytes(*bytes), platform::Replace::Yes, [&](const platform::FileStamp& stamp) -> Status {
                // The check belongs inside the write, as close to the replacement as possible.
                // Made before sealing, it would miss a version that arrived in the meantime.
                auto same = file_is_seen_version(*target, expected);
                if (!same) {
                    check_error = same.error();
                    return fail(same.error().text());
                }
                if (!*same) {
                    changed = true;
                    return fail("Tresordatei wurde inzwischen geändert");
                }
                written_stamp = stamp;
                return {};
            });
        if (written) {
            auto envelope = parse_vault_envelope(*bytes);
            // The merged data has to move in before base is taken from vault.data, or the next
            // save would take the entries merged in for edits of this session.
            if (merged) vault.data = std::move(*merged);
            vault.base = MergeBase::of(vault.data);
            vault.seen = SeenFile{written_stamp, envelope ? envelope->nonce : std::string()};
            vault.unreported_merge.add(report);
            return {};
        }
        if (check_error) return std::unexpected(*check_error);
        if (!changed) return std::unexpected(VaultError::io(written.error()));
        // Opened with the key still held in the vault, not with the key parameter: during a
        // password change the file on disk is still sealed with the old one.
        auto version = open_version_with_key(*target, vault);
        if (!version) return std::unexpected(version.error());
        auto now = unix_time_now();
        if (!now) return std::unexpected(VaultError::io(now.error()));
        // The ancestor moves along with the rounds. If the file became B, the first merge uses
        // vault.base; if it then becomes C, the data already contains B, so B is the ancestor for
        // the second. Keeping the old base would count the changes from B as made here.
        auto joined = merge_vaults(newer_base ? *newer_base : vault.base, data, version->data,
                                   static_cast<std::int64_t>(*now));
        if (!joined) return std::unexpected(VaultError::format(joined.error()));
        report.add(joined->report);
        merged = std::move(joined->data);
        newer_base = MergeBase::of(version->data);
        // The next round then accepts the file if it is still the version just merged.
        expected = std::move(version->seen);
    }
    return std::unexpected(VaultError::io("Die Tresordatei wird gerade laufend von außen geändert. Bitte später erneut versuchen."));
}

}  // namespace

VaultResult<void> save_vault(UnlockedVault& vault) { return seal_and_write(vault, vault.key, vault.salt, vault.format()); }

VaultResult<void> save_merged_vault(UnlockedVault& vault) {
    return seal_and_write(vault, vault.key, vault.salt, vault.format(), false);
}

VaultResult<UnlockedVault> create_vault(const std::filesystem::path& path, std::string_view master_password,
                                        const KdfParams& params) {
    auto lock = acquire_vault_lock(path);
    if (!lock) return std::unexpected(lock.error());
    auto salt = fresh_salt();
    if (!salt) return std::unexpected(salt.error());
    auto key = derive_key(master_password, *salt, params, nullptr);
    if (!key) return std::unexpected(key.error());
    UnlockedVault vault{std::move(*key), std::move(*lock), VaultData{}, std::nullopt, path, *salt, params};
    // Format 1 goes with a key derived from the password alone; activate_key_file switches to 2.
    auto bytes = seal_vault(vault.data, vault.key, vault.salt, vault.params, 1);
    if (!bytes) return std::unexpected(bytes.error());
    // Never over an existing file: a vault that appeared meanwhile is not ours to replace.
    if (auto written = write_to_vault_path(path, *bytes, platform::Replace::No); !written)
        return std::unexpected(written.error());
    // Recorded so that the first save recognises this file as its own and does not try to merge
    // it.
    if (auto target = vault_file_target(path))
        if (auto stamp = platform::file_stamp(*target)) vault.seen.stamp = *stamp;
    if (auto envelope = parse_vault_envelope(*bytes)) vault.seen.nonce = envelope->nonce;
    return vault;
}

// Takes a new salt and keeps the KDF parameters and, if there is one, the key file's part. Backups
// exported earlier are not touched and still open with the old password.
VaultResult<void> change_master_password(UnlockedVault& vault, std::string_view new_password) {
    auto salt = fresh_salt();
    if (!salt) return std::unexpected(salt.error());
    auto key = derive_key(new_password, *salt, vault.params, vault.key_file_key ? &*vault.key_file_key : nullptr);
    if (!key) return std::unexpected(key.error());
    if (auto written = seal_and_write(vault, *key, *salt, vault.format()); !written) return written;
    // Only after the write: seal_and_write may need the old key to open a version that changed on
    // disk, and after a failure the session must still match the file.
    vault.key = std::move(*key);
    vault.salt = *salt;
    return {};
}

// The order protects against lockout: check the password, write the key file, read it back, write
// a backup, open that backup with password and key file, and only then replace the vault. A
// failure before the last write leaves the vault as it was, though the key file or backup may
// remain on disk.
Status activate_key_file(UnlockedVault& vault, std::string_view current_password,
                         const std::filesystem::path& key_file_path, const std::filesystem::path& backup_path) {
    if (vault.key_file_key) return fail("Schlüsseldatei ist bereits aktiviert.");
    // The vault's folder is where its real file lies, not where a link to it sits.
    auto vault_file = vault_file_target(vault.path);
    if (!vault_file) return fail(vault_file.error().text());
    std::filesystem::path folders[3];
    const std::filesystem::path* paths[3] = {&key_file_path, &backup_path, &*vault_file};
    for (int i = 0; i < 3; ++i) {
        auto folder = platform::canonical_parent(*paths[i]);
        if (!folder) return fail(VaultError::io(folder.error()).text());
        folders[i] = std::move(*folder);
    }
    // Only the key file has to lie apart; backup and vault may share a folder.
    if (folders[0] == folders[1] || folders[0] == folders[2])
        return fail("Wähle für die Schlüsseldatei einen anderen Ordner als für Tresor und Backup.");
    {
        // Derived with the present salt and no key file, which must reproduce the session's key if
        // the password is right. Without this a mistyped password would become the new one. The
        // block ends the life of this extra key before the next steps.
        auto current = derive_key(current_password, vault.salt, vault.params, nullptr);
        if (!current) return fail(current.error().text());
        if (sodium_memcmp(current->bytes().data(), vault.key.bytes().data(), LockedKey::kSize) != 0)
            return fail(VaultError::of(VaultErrorKind::WrongPassword).text());
    }

    const auto unchanged = [](const VaultError& error) {
        return fail("Tresor unverändert. Schlüsseldatei oder Backup wurden eventuell schon erstellt. " + error.text());
    };
    std::array<std::uint8_t, 32> random_key{};
    if (auto ok = platform::fill_random(random_key); !ok) return unchanged(VaultError::io(ok.error()));
    auto key_file = key_file_bytes(random_key);
    // The raw bytes are no longer needed once they are encoded in key_file, so they do not stay on
    // the stack.
    wipe(random_key.data(), random_key.size());
    if (auto ok = platform::write_file_atomically(key_file_path, key_file.bytes(), platform::Replace::No); !ok)
        return unchanged(VaultError::io(ok.error()));
    key_file.clear();

    // The key is taken from the file on disk rather than from memory, so a file that was not
    // written properly shows up before anything depends on it.
    auto key_file_key = read_key_file(key_file_path);
    if (!key_file_key) return unchanged(key_file_key.error());
    auto salt = fresh_salt();
    if (!salt) return unchanged(salt.error());
    auto key = derive_key(current_password, *salt, vault.params, &*key_file_key);
    if (!key) return unchanged(key.error());
    // The same sealed bytes go to the backup and then to the vault, so opening the backup below
    // also proves that the vault's new content can be opened.
    auto bytes = seal_vault(vault.data, *key, *salt, vault.params, 2);
    if (!bytes) return unchanged(bytes.error());
    if (auto written = write_vault_file(backup_path, *bytes, platform::Replace::No); !written)
        return unchanged(written.error());
    // The backup must open with what the user now holds before the vault itself is switched.
    if (auto check = open_vault(backup_path, current_password, key_file_path, std::nullopt); !check)
        return unchanged(check.error());
    if (auto written = write_to_vault_path(vault.path, *bytes, platform::Replace::Yes); !written)
        return unchanged(written.error());

    // The three belong together: a later save derives nothing anew and seals with this key and
    // salt.
    vault.key = std::move(*key);
    vault.salt = *salt;
    vault.key_file_key = std::move(*key_file_key);
    return {};
}

// Sealed with the session's own key and salt, so the backup opens with the same password and, if
// one is active, the same key file. An existing file is not overwritten.
VaultResult<void> export_backup(const UnlockedVault& vault, const std::filesystem::path& path) {
    auto bytes = seal_vault(vault.data, vault.key, vault.salt, vault.params, vault.format());
    if (!bytes) return std::unexpected(bytes.error());
    return write_vault_file(path, *bytes, platform::Replace::No);
}

Result<BackupPreview> preview_backup(const std::filesystem::path& path, std::string_view password,
                                     const std::optional<std::filesystem::path>& key_file,
                                     const SecondFactorInput& second_factor) {
    auto now = unix_time_now();
    if (!now) return fail(now.error());
    auto backup = open_vault(path, password, key_file, std::nullopt);
    if (!backup) return fail(backup.error().text());
    if (backup->data.mfa) {
        // A separate error for the missing code lets a caller ask for it and try again; a wrong
        // code is reported by the check below.
        if (second_factor.code.empty()) return fail(VaultError::of(VaultErrorKind::BackupNeedsSecondFactor).text());
        // Checked on a copy: a backup is only read, its codes stay usable in it.
        MfaState copy = *backup->data.mfa;
        if (auto ok = verify_second_factor(copy, second_factor, *now); !ok) return fail(ok.error());
    }
    // Only entries and projects are handed on; the backup's other data, such as its second factor
    // and trusted hosts, is dropped with it.
    return BackupPreview{std::move(backup->data.entries), std::move(backup->data.projects)};
}

std::string describe_backup_preview(const BackupPreview& preview) {
    std::string text = std::to_string(preview.entries.size()) + " Einträge und " +
                       std::to_string(preview.projects.size()) +
                       " Projekte werden übernommen. Vorhandene Einträge bleiben erhalten.";
    // With 11 entries, 8 titles are listed and the last line counts the other 3; with 8 or fewer
    // that line is left out.
    const std::size_t shown = std::min<std::size_t>(preview.entries.size(), 8);
    for (std::size_t i = 0; i < shown; ++i) text += "\n" + preview.entries[i].title;
    if (preview.entries.size() > shown)
        text += "\n… und " + std::to_string(preview.entries.size() - shown) + " weitere";
    return text;
}

// Adds the backup's projects and entries to the vault and saves once at the end. Projects are
// joined by name, while entries are always added as new ones, so importing the same backup twice
// gives each entry twice. Any failure takes everything back out, and nothing has been written by
// then.
VaultResult<std::size_t> import_backup(UnlockedVault& vault, const BackupPreview& preview) {
    if (auto valid = validate_project_list(preview.projects); !valid)
        return std::unexpected(VaultError::format(valid.error()));

    std::unordered_set<std::string> project_ids, entry_ids;
    std::map<std::string, std::string> project_by_name;
    for (const auto& p : vault.data.projects) {
        project_ids.insert(p.id);
        // Lowercase, trimmed names are the key, so Work and work count as one project. If two
        // share a key, emplace keeps the first.
        project_by_name.emplace(unicode_lower(trim(p.name)), p.id);
    }
    for (const auto& e : vault.data.entries) entry_ids.insert(e.id);

    // Keeps the wanted id when it is free and otherwise draws new ones until one is. The id is
    // marked as used at once, so repeats within the backup are caught as well.
    auto free_id = [](std::unordered_set<std::string>& used, const std::string& wanted) -> VaultResult<std::string> {
        std::string id = wanted;
        while (used.contains(id)) {
            auto fresh = new_uuid();
            if (!fresh) return std::unexpected(VaultError::io(fresh.error()));
            id = std::move(*fresh);
        }
        used.insert(id);
        return id;
    };

    // Cutting back to these sizes undoes the import only because new elements are appended at the
    // end and existing ones are left alone. It also holds after a failed save, since
    // seal_and_write puts merged data into the vault only on success.
    const std::size_t entries_before = vault.data.entries.size();
    const std::size_t projects_before = vault.data.projects.size();
    auto roll_back = [&] {
        vault.data.entries.resize(entries_before);
        vault.data.projects.resize(projects_before);
    };

    std::map<std::string, std::string> project_map;
    for (const auto& p : preview.projects) {
        auto name = validate_project_name(p.name);
        if (!name) {
            roll_back();
            return std::unexpected(VaultError::format(name.error()));
        }
        const std::string lowered = unicode_lower(*name);
        if (auto existing = project_by_name.find(lowered); existing != project_by_name.end()) {
            // The existing project stays as it is; the backup's id is simply pointed at it.
            project_map[p.id] = existing->second;
            continue;
        }
        auto id = free_id(project_ids, p.id);
        if (!id) {
            roll_back();
            return std::unexpected(id.error());
        }
        vault.data.projects.push_back(Project{*id, *name, p.updated});
        project_by_name.emplace(lowered, *id);
        project_map[p.id] = *id;
    }
    for (const auto& source : preview.entries) {
        auto id = free_id(entry_ids, source.id);
        if (!id) {
            roll_back();
            return std::unexpected(id.error());
        }
        Entry entry = source;
        entry.id = *id;
        if (entry.project_id) {
            auto mapped = project_map.find(*entry.project_id);
            // An entry whose project is not in the backup's own list is imported without one,
            // rather than with an id that leads nowhere here.
            entry.project_id = mapped == project_map.end() ? std::nullopt : std::optional(mapped->second);
        }
        vault.data.entries.push_back(std::move(entry));
    }
    if (auto saved = save_vault(vault); !saved) {
        roll_back();
        return std::unexpected(saved.error());
    }
    return preview.entries.size();
}

Status move_entry_to_project(UnlockedVault& vault, std::string_view entry_id, const ProjectFilter& target,
                             std::int64_t now) {
    auto index = find_entry(vault.data, entry_id);
    if (!index) return fail(index.error());
    // Both fields are kept, since restoring the project alone would leave the entry with the time
    // of a change that was not saved.
    const auto previous = vault.data.entries[*index].project_id;
    const auto previous_updated = vault.data.entries[*index].updated;
    auto changed = assign_entry_project(vault.data, entry_id, target, now);
    if (!changed) return fail(changed.error());
    // Nothing changed, so the file is not written again.
    if (!*changed) return {};
    if (auto saved = save_vault(vault); !saved) {
        // The index is still valid here: a failed save does not replace the entry list, whereas a
        // successful one may have merged it.
        vault.data.entries[*index].project_id = previous;
        vault.data.entries[*index].updated = previous_updated;
        return fail(saved.error().text());
    }
    return {};
}

}  // namespace kelvara
