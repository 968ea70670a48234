#pragma once
// What the bridge answers: the methods an AI client may call and the logins a browser page may
// be offered. Run on the interface thread, which alone reads the vault.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "secrets/bridge_protocol.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "vault/vault.hpp"

namespace kelvara {

inline constexpr std::string_view kNoFillCandidateText = "Kein passender Login oder Browser-Autofill ist aus";
inline constexpr std::string_view kRevealFailedText = "Passwort konnte nicht geöffnet werden";

// Every method except browser_fill. `vault` is null while no vault is unlocked.
Result<json> dispatch_bridge_method(const VaultData* vault, bool mcp_access, std::string_view method,
                                    const json& params);

// 20 unless `length` is a non-negative integer, which is clamped to 6…128.
std::size_t generated_password_length(const json& params);

// "https://host[:port]" of an entry's web address, read as a link is opened (missing scheme
// means https); nothing for other schemes, credentials or text that is no address.
std::optional<std::string> https_origin_of(std::string_view entry_url);

// Logins with a password whose address has exactly the requested origin, in vault order. Empty
// unless autofill is on, a vault is unlocked and `params` names an https origin.
std::vector<std::size_t> fill_candidates(const VaultData* vault, bool autofill_on, const json& params);

// {"password", "username"} of the entry, or kRevealFailedText.
Result<json> fill_login(const Entry& entry);

// One value a kelvara-cli request asks for.
struct RevealItem {
    std::size_t entry = 0;   // position in vault order
    std::string field;       // one of kCliFieldNames
};

// The items of a reveal_fields request, checked against the vault before the window asks: at
// most kRevealFieldLimit, every entry there, every field one the entry holds.
Result<std::vector<RevealItem>> reveal_items(const VaultData& vault, const json& params);
// {"values": [...]} in request order; a one-time code is computed for `unix_time`.
Result<json> reveal_values(const VaultData& vault, const std::vector<RevealItem>& items, std::uint64_t unix_time);
// "Passwort", "Benutzername", … for the approval window.
std::string_view cli_field_display_name(std::string_view field);

// "https://host[:port]" of a git_credential request; git over anything but HTTPS gets nothing.
Result<std::string> git_request_origin(const json& params);
// Logins with a password for the request's origin (and user name, when git names one), by
// the same origin rule as the browser fill.
std::vector<std::size_t> git_candidates(const VaultData& vault, const json& params);
// {"values": [username, password]}.
Result<json> git_login(const Entry& entry);

}  // namespace kelvara
