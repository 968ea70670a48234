#pragma once
// What the bridge answers: the methods an AI client may call and the logins a browser page may
// be offered. Run on the interface thread, which alone reads the vault.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"
#include "vault/vault.hpp"

namespace kelvara {

inline constexpr std::string_view kMcpOffText = "MCP ist für diese Sitzung aus";
inline constexpr std::string_view kBridgeVaultLockedText = "Tresor gesperrt";
inline constexpr std::string_view kNoFillCandidateText = "Kein passender Login oder Browser-Autofill ist aus";
inline constexpr std::string_view kDeniedText = "Vom Nutzer abgelehnt";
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

}  // namespace kelvara
