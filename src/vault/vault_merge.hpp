#pragma once
// Joins two copies of one vault that were changed apart (two computers behind a file-sync tool,
// or a sync tool's conflict copy) so that no edit is lost.
//
// Entries and projects are matched by id and the later `updated` wins. A deletion is kept as a
// tombstone and beats an entry only when the entry was not changed after it. The base, the
// version this process last read or wrote, tells a real conflict (both sides changed the entry
// after the base: the losing version stays as a copy "<Titel> (Konflikt <Datum>)") from a merely
// older copy (no conflict); where the winner records the version it was edited from, that
// decides instead. Pinned server identities are merged as sets against the base; two
// keys for one host stay both, so that the connection refuses them until the user decides. The
// assistant settings and the second factor take the side that changed them, and the newer
// whole state when both did.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault/vault.hpp"

namespace kelvara {

struct MergeReport {
    std::size_t entries_taken = 0;   // new or newer entries from the other copy
    std::size_t entries_removed = 0; // our entries deleted on the other side
    std::size_t conflicts = 0;       // conflict copies made here
    std::size_t projects_taken = 0;
    std::vector<std::string> contradicting_hosts;  // "host:port" with two pinned keys
    bool changed_ours = false;    // the result differs from our copy
    bool changed_theirs = false;  // the result differs from the other copy: it must be saved

    void add(const MergeReport& other);
    bool anything_new() const { return entries_taken || entries_removed || conflicts || projects_taken; }
};

// What a merge needs of the base: when each entry was last changed in it, and the settings that
// follow the whole state. Far lighter than a copy of the data, which every open of a large vault
// would otherwise pay for: the ids lie one after another in one string.
struct MergeBase {
    struct EntryStamp {
        std::uint32_t id_at = 0, id_size = 0;  // in entry_ids
        std::int64_t updated = 0;
    };
    std::string entry_ids;
    std::vector<EntryStamp> entries;  // in vault order
    std::vector<TrustedHost> trusted_hosts;
    std::string ai_model;
    ProtectedSecret ai_api_key;
    std::optional<MfaState> mfa;

    static MergeBase of(const VaultData& data);
    std::string_view entry_id(std::size_t i) const {
        return std::string_view(entry_ids).substr(entries[i].id_at, entries[i].id_size);
    }
};

struct MergeResult {
    VaultData data;
    MergeReport report;
};

// `now` prunes tombstones older than kTombstoneLifetime. The result satisfies validate_for_save
// when both inputs do.
Result<MergeResult> merge_vaults(const MergeBase& base, const VaultData& ours, const VaultData& theirs,
                                 std::int64_t now);

// Before a save: every entry changed since `base` records the version it was edited from.
void stamp_edits(VaultData& data, const MergeBase& base);

// "3 Einträge von einem anderen Gerät übernommen, 1 Konflikt"; empty when nothing came in.
std::string describe_merge(const MergeReport& report);

// The copy that keeps a losing version beside the winner: every computer that makes it gives it
// the same id, so copies made on two sides meet as one entry.
Entry conflict_copy(const Entry& loser);

// The title of the copy that keeps a losing version: "<Titel> (Konflikt 14.12.2026)", the date
// (UTC) of that version's last change.
std::string conflict_title(const std::string& title, std::int64_t updated);

}  // namespace kelvara
