#pragma once
// Where the vault lives, the lock that keeps a second process out, and every operation that
// rewrites a vault file: create, save, new master password, key file, backups.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "vault/vault_file.hpp"

namespace kelvara {

struct VaultLocations {
    std::filesystem::path vault_file;  // "vault.klv" in the data folder, or relative when there is none
    std::filesystem::path lock_file;   // "vault.klv.lock" beside it
};
VaultLocations vault_locations();
// The folder the user chose for the vault ("Speicherort"), remembered on this computer outside
// the vault, in the state folder; none: the data folder.
std::optional<std::filesystem::path> remembered_vault_folder();
Status remember_vault_folder(const std::filesystem::path& folder);
// Writes the open vault as a new file at `path` (never over an existing one), takes the lock
// beside it and continues there; the previous file stays untouched.
VaultResult<void> move_vault_to(UnlockedVault& vault, const std::filesystem::path& path);
std::filesystem::path lock_file_path(const std::filesystem::path& vault_file);

// The lock file lies beside the vault's real file: a symbolic link at the vault path is followed.
VaultResult<platform::FileLock> acquire_vault_lock(const std::filesystem::path& vault_file);

// Writes beside the real file when the vault path is a symbolic link, so the link stays one.
// A file changed on disk since this process last read or wrote it (another computer, through
// a sync tool) is merged in first; what came in is added to `vault.unreported_merge`. A file
// sealed with another password fails with KeyChanged and stays untouched.
VaultResult<void> save_vault(UnlockedVault& vault);
// The same after a merge: what differs from the base came from the other side, not from an
// edit here, so no entry records a version it was edited from.
VaultResult<void> save_merged_vault(UnlockedVault& vault);
// Whether the vault file at `file` (the real file, not a link) is still the version `seen`.
VaultResult<bool> file_is_seen_version(const std::filesystem::path& file, const SeenFile& seen);

// Runs `change` on the vault data and saves; when the save fails, the data is put back exactly
// as it was before `change`.
template <class Change>
VaultResult<void> change_and_save(UnlockedVault& vault, Change&& change);

VaultResult<UnlockedVault> create_vault(const std::filesystem::path& path, std::string_view master_password,
                                        const KdfParams& params = {});
VaultResult<void> change_master_password(UnlockedVault& vault, std::string_view new_password);
// Returns the text the user sees on failure.
Status activate_key_file(UnlockedVault& vault, std::string_view current_password,
                         const std::filesystem::path& key_file_path, const std::filesystem::path& backup_path);
VaultResult<void> export_backup(const UnlockedVault& vault, const std::filesystem::path& path);

struct BackupPreview {
    std::vector<Entry> entries;
    std::vector<Project> projects;
};
// Opens a backup without a lock and without writing anything; a backup with a second factor
// needs a code, which is checked against the backup's own state. The error is the user's text.
Result<BackupPreview> preview_backup(const std::filesystem::path& path, std::string_view password,
                                     const std::optional<std::filesystem::path>& key_file,
                                     const SecondFactorInput& second_factor);
// The text shown above an import: counts and the first titles.
std::string describe_backup_preview(const BackupPreview& preview);
// Merges the backup's projects (by name) and entries into the vault and saves; returns the
// number of imported entries.
VaultResult<std::size_t> import_backup(UnlockedVault& vault, const BackupPreview& preview);

// Moves an entry and saves; the error is the text the user sees.
Status move_entry_to_project(UnlockedVault& vault, std::string_view entry_id, const ProjectFilter& target,
                             std::int64_t now);

template <class Change>
VaultResult<void> change_and_save(UnlockedVault& vault, Change&& change) {
    VaultData before = vault.data;
    change(vault.data);
    auto saved = save_vault(vault);
    if (!saved) vault.data = std::move(before);
    return saved;
}

}  // namespace kelvara
