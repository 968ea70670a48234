#pragma once
// What both ends of the bridge must agree on beyond the wire format: the texts of the errors a
// client tells apart, and the methods and field names of kelvara-cli.
#include <array>
#include <cstddef>
#include <string_view>

namespace kelvara {

inline constexpr std::string_view kMcpOffText = "MCP ist für diese Sitzung aus";
inline constexpr std::string_view kBridgeVaultLockedText = "Tresor gesperrt";
inline constexpr std::string_view kDeniedText = "Vom Nutzer abgelehnt";
inline constexpr std::string_view kBridgeTimeoutText = "Zeitüberschreitung – keine Freigabe erteilt";
inline constexpr std::string_view kBridgeDiscardedText = "Tresor gesperrt oder Anfrage verworfen";
// Followed by ": " and what was asked for.
inline constexpr std::string_view kNoSuchEntryText = "Eintrag nicht gefunden";
inline constexpr std::string_view kFieldMissingText = "Feld nicht vorhanden";
inline constexpr std::string_view kNoGitLoginText = "Kein passender Login";

// Every value of several entries after one click: params {"fields": [{"id", "field"}, …]},
// result {"values": [text, …]} in the same order.
inline constexpr std::string_view kRevealFieldsMethod = "reveal_fields";
// A login for git: params {"protocol", "host"[, "username"]}, result {"values": [user, password]}.
inline constexpr std::string_view kGitCredentialMethod = "git_credential";
inline constexpr std::size_t kRevealFieldLimit = 64;

inline constexpr std::array<std::string_view, 5> kCliFieldNames = {"password", "username", "url", "totp", "public-key"};

inline constexpr bool is_cli_field_name(std::string_view name) {
    for (const auto field : kCliFieldNames)
        if (field == name) return true;
    return false;
}

}  // namespace kelvara
