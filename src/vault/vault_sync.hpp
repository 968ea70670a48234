#pragma once
// Brings changes made elsewhere into an open vault: the vault file replaced by a sync tool, and
// the conflict copies such tools leave beside it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vault/vault_store.hpp"

namespace kelvara {

// Whether `name` is a sync tool's conflict copy of the vault file `vault_name`: Syncthing's
// "vault.sync-conflict-20261214-101500-ABCDEFG.klv", Nextcloud's "vault (conflicted copy
// 2026-12-14 101500).klv", Dropbox's "vault (Laptop's conflicted copy 2026-12-14).klv".
bool is_conflict_copy_name(std::string_view vault_name, std::string_view name);
// Conflict copies beside the vault's real file, by name.
std::vector<std::filesystem::path> find_conflict_copies(const std::filesystem::path& vault_file);

struct SyncOutcome {
    MergeReport report;
    std::vector<std::string> unreadable_copies;  // conflict copies left in place, by file name
    bool needs_password = false;  // the file was sealed with another master password
    std::optional<std::string> error;  // the user's text
    bool checked_file = false;  // the vault file had changed and was read
};

// Merges the vault file, when it is no longer the version this process last saw, and every
// conflict copy that opens with the session's key, then saves the result when it differs from
// the file and removes the merged copies.
SyncOutcome sync_from_disk(UnlockedVault& vault, std::int64_t now);

// After another computer changed the master password: opens the file with that password,
// merges, and from then on uses its key. The error is the user's text.
Result<SyncOutcome> sync_with_new_password(UnlockedVault& vault, std::string_view password, std::int64_t now);

// The status line for an outcome; empty when nothing is worth saying.
std::string describe_sync(const SyncOutcome& outcome);

}  // namespace kelvara
