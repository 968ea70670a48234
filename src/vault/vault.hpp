#pragma once
// What an unlocked vault holds: entries, projects, assistant settings, pinned server
// identities and the second factor; the rules every stored vault satisfies and the lookups
// other parts use.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "secrets/secret_memory.hpp"
#include "totp/totp.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "vault/vault_mfa.hpp"

namespace kelvara {

enum class EntryKind { Login, Server, SshKey, ApiKey, Totp };
inline constexpr EntryKind kAllEntryKinds[] = {EntryKind::Login, EntryKind::Server, EntryKind::SshKey,
                                               EntryKind::ApiKey, EntryKind::Totp};

std::string_view entry_kind_name(EntryKind kind);          // "Login", "SshKey", … as stored
std::string_view entry_kind_display_name(EntryKind kind);  // "Login", "SSH-Schlüssel", …
std::optional<EntryKind> parse_entry_kind(std::string_view name);

struct Entry {
    std::string id;
    std::string title;
    EntryKind kind = EntryKind::Login;
    std::string username;
    ProtectedSecret password;  // password, API key or Base32 TOTP key, by kind
    std::string url;
    ProtectedSecret notes;
    std::vector<std::string> tags;
    std::optional<std::string> project_id;  // none: "Ohne Projekt"
    TotpSettings totp;
    std::string host;
    std::uint16_t port = 0;
    std::string ssh_public_key;
    ProtectedSecret ssh_private_key;
    std::string ssh_key_type;
    std::string ssh_fingerprint;
    std::int64_t created = 0;
    std::int64_t updated = 0;
    // The `updated` of the version this one was edited from (0: unknown, or new). A merge tells
    // by it whether the other side had seen a version before changing it.
    std::int64_t based_on = 0;
};

struct Project {
    std::string id;
    std::string name;
    std::int64_t updated = 0;  // created or renamed; 0 in files written before it was stored
};

// A removed entry or project, remembered so that a merge with another copy of the vault does
// not bring it back; kept for kTombstoneLifetime.
struct Tombstone {
    std::string id;
    std::int64_t at = 0;
};
inline constexpr std::int64_t kTombstoneLifetime = 180LL * 24 * 3600;

struct TrustedHost {
    std::string host;
    std::uint16_t port = 0;
    std::string key;  // Base64 of the host key in SSH wire encoding
};

inline constexpr std::string_view kDefaultAiModel = "claude-sonnet-4-6";

struct VaultData {
    std::vector<Entry> entries;  // vault order: the user's order, kept on every save
    std::vector<Project> projects;
    ProtectedSecret ai_api_key;
    std::string ai_model;
    std::vector<TrustedHost> trusted_hosts;
    std::optional<MfaState> mfa;
    std::vector<Tombstone> deleted{};
};

// Remembers the removal of an entry or project (the later time when it was removed before).
void record_deletion(VaultData& vault, std::string_view id, std::int64_t now);

// Which entries a list shows, and where an entry can be moved.
struct ProjectFilter {
    enum class Kind { All, WithoutProject, Project };
    Kind kind = Kind::All;
    std::string project_id;

    static ProjectFilter all() { return {}; }
    static ProjectFilter without_project() { return {Kind::WithoutProject, {}}; }
    static ProjectFilter project(std::string id) { return {Kind::Project, std::move(id)}; }
    bool operator==(const ProjectFilter&) const = default;
};

// Lookups; errors are the texts the user or a bridge client sees.
Result<std::size_t> find_entry(const VaultData& vault, std::string_view id);
Result<std::size_t> find_entry_for_request(const VaultData& vault, const json& params);
Result<std::size_t> find_project(const VaultData& vault, std::string_view id);

// Trimmed name of 1 to 100 characters without control characters.
Result<std::string> validate_project_name(std::string_view text);
// A project (other than `editing_id`) with the same trimmed, lower-cased name is an error.
Status check_project_name_unique(const VaultData& vault, std::string_view name, std::string_view editing_id = {});
Status validate_project_list(const std::vector<Project>& projects);

Status check_references(const VaultData& vault);
void clean_references(VaultData& vault);
// Everything checked before a save: project list, second factor, references.
Status validate_for_save(const VaultData& vault);
// Everything checked after a decryption; dangling project references are cleaned silently and
// a project whose name equals an earlier one's gets a numbered suffix instead of refusing the
// vault. Gives each such renaming as the user reads it: „Server“ → „server (2)“.
Result<std::vector<std::string>> validate_after_read(VaultData& vault);

// Sets the entry's project (none for WithoutProject) and stamps `updated`. Returns whether
// anything changed: the All filter and the project the entry already has change nothing.
Result<bool> assign_entry_project(VaultData& vault, std::string_view entry_id, const ProjectFilter& target,
                                  std::int64_t now);

// The secret-free view of entries used by the assistant and the bridge, in vault order.
json entry_metadata(const Entry& entry);
json list_metadata(const VaultData& vault, std::optional<std::string_view> query = std::nullopt);

}  // namespace kelvara
