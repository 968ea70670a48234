// The system text of an assistant request: what the vault holds, described by metadata only.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ai/ai.hpp"
#include "platform/random.hpp"
#include "util/siphash.hpp"
#include "vault/vault.hpp"

namespace kelvara {
namespace {

bool has_checked_password(const Entry& entry) {
    // Empty passwords are left out, or all entries without one would be reported as sharing the
    // same password.
    return (entry.kind == EntryKind::Login || entry.kind == EntryKind::Server) && !entry.password.empty();
}

}  // namespace

Result<std::string> build_vault_context(const VaultData& vault) {
    // Reuse is found through a hash under a key made for this request alone and wiped with it,
    // so nothing here can be compared with another request or leaves the program.
    WipedBuffer key(kSipHashKeySize);
    key.resize(kSipHashKeySize);
    if (!platform::fill_random(key.bytes())) return fail(std::string(kAssistantNotStarted));
    const SipHashKey hash_key(key.data(), kSipHashKeySize);

    // Runs parallel to vault.entries; a position stays empty when its entry has no password to
    // compare.
    std::vector<std::optional<std::uint64_t>> hashes(vault.entries.size());
    std::unordered_map<std::uint64_t, std::size_t> shared;
    for (std::size_t i = 0; i < vault.entries.size(); ++i) {
        const Entry& entry = vault.entries[i];
        if (!has_checked_password(entry)) continue;
        auto plain = entry.password.reveal();
        // One password that cannot be opened fails the whole context, rather than leaving a
        // description with gaps in its reuse groups.
        if (!plain) return fail(std::string(kAssistantNotStarted));
        hashes[i] = siphash_1_3(hash_key, plain->view());
        ++shared[*hashes[i]];
    }

    std::unordered_map<std::uint64_t, int> group_numbers;
    std::string text(kVaultContextPreamble);
    // A second pass is needed because the first entry of a group can only be marked once all later
    // entries have been counted.
    for (std::size_t i = 0; i < vault.entries.size(); ++i) {
        const Entry& entry = vault.entries[i];
        text += "- [";
        text += entry_kind_display_name(entry.kind);
        text += "] \"" + entry.title + "\"";
        if (!entry.username.empty()) text += " | Benutzer: " + entry.username;
        // Port 0 is written as 22, so host "db" with port 0 gives "db:22".
        if (!entry.host.empty()) text += " | Host: " + entry.host + ":" + std::to_string(entry.port == 0 ? 22 : entry.port);
        if (!entry.tags.empty()) {
            text += " | Tags: ";
            for (std::size_t t = 0; t < entry.tags.size(); ++t) text += (t ? "," : "") + entry.tags[t];
        }
        if (entry.kind == EntryKind::Login || entry.kind == EntryKind::Server) {
            if (const auto strength = entry.password.quick_strength()) {
                text += " | Schnellprüfung: ";
                text += strength->label;
            }
            // The lookup adds nothing to `shared`, since each hash stored in `hashes` was counted
            // above.
            if (hashes[i] && shared[*hashes[i]] > 1) {
                // Groups are numbered by first appearance, and a hash already known keeps its
                // number. Passwords A, B, A, B, C give groups 1, 2, 1, 2 and no mark for C. The
                // text thus shows which entries belong together without containing a hash.
                const auto [group, added] =
                    group_numbers.try_emplace(*hashes[i], static_cast<int>(group_numbers.size()) + 1);
                text += " | mehrfach verwendet (Gruppe " + std::to_string(group->second) + ")";
            }
        }
        if (entry.kind == EntryKind::SshKey) {
            if (!entry.ssh_key_type.empty()) text += " | Typ: " + entry.ssh_key_type;
            if (!entry.ssh_fingerprint.empty()) text += " | Fingerprint: " + entry.ssh_fingerprint;
        }
        text += '\n';
    }
    return text;
}

}  // namespace kelvara
