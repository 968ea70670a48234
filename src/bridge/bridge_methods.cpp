#include "bridge/bridge_methods.hpp"

#include <algorithm>

#include "passwords/generator.hpp"
#include "util/url.hpp"

namespace kelvara {
namespace {

// The password as a JSON string made straight from the revealed bytes; whoever sends it on
// wipes it (BridgeAnswer).
Result<json> revealed_password(const Entry& entry) {
    auto revealed = entry.password.reveal();
    if (!revealed) return fail(std::string(kRevealFailedText));
    json result = json::object();
    result["password"] = json(revealed->view());
    return result;
}

Result<json> entry_field(const VaultData& vault, const json& params, const char* key, const std::string Entry::*field) {
    auto index = find_entry_for_request(vault, params);
    if (!index) return fail(index.error());
    return json{{key, vault.entries[*index].*field}};
}

}  // namespace

std::size_t generated_password_length(const json& params) {
    if (!params.is_object()) return 20;
    const auto length = params.find("length");
    if (length == params.end() || !length->is_number_integer()) return 20;
    if (length->is_number_unsigned()) return std::clamp<std::uint64_t>(length->get<std::uint64_t>(), 6, 128);
    const auto value = length->get<std::int64_t>();
    return value < 0 ? 20 : std::clamp<std::size_t>(static_cast<std::size_t>(value), 6, 128);
}

Result<json> dispatch_bridge_method(const VaultData* vault, bool mcp_access, std::string_view method,
                                    const json& params) {
    if (!mcp_access) return fail(std::string(kMcpOffText));
    if (!vault) return fail(std::string(kBridgeVaultLockedText));
    if (method == "list_entries") return list_metadata(*vault);
    if (method == "search_entries") {
        const auto query = params.is_object() ? params.find("query") : params.end();
        const bool given = params.is_object() && query != params.end() && query->is_string();
        return list_metadata(*vault, given ? std::string_view(query->get_ref<const std::string&>()) : std::string_view());
    }
    if (method == "get_username") return entry_field(*vault, params, "username", &Entry::username);
    if (method == "get_ssh_public_key") return entry_field(*vault, params, "public_key", &Entry::ssh_public_key);
    if (method == "get_password") {
        auto index = find_entry_for_request(*vault, params);
        if (!index) return fail(index.error());
        const Entry& entry = vault->entries[*index];
        if (entry.kind != EntryKind::Login && entry.kind != EntryKind::Server)
            return fail("Dieser Eintrag enthält kein über MCP freigebbares Passwort.");
        return revealed_password(entry);
    }
    if (method == "get_ssh_private_key") return fail("Private Schlüssel bleiben im Tresor. Nutze den SSH-Agenten.");
    if (method == "generate_password") {
        PasswordOptions options;  // every class on, ambiguous characters avoided
        options.length = generated_password_length(params);
        const SecretText password = random_password(options);
        json result = json::object();
        result["password"] = json(password.view());
        return result;
    }
    return fail("Unbekannte Methode: " + std::string(method));
}

std::optional<std::string> https_origin_of(std::string_view entry_url) {
    // The same acceptability rule as opening the link; its serialised form parses back to itself.
    const auto link = openable_link_url(entry_url);
    if (!link) return std::nullopt;
    auto url = parse_web_url(*link);
    if (!url || url->scheme != "https") return std::nullopt;
    return url->origin();
}

std::vector<std::size_t> fill_candidates(const VaultData* vault, bool autofill_on, const json& params) {
    std::vector<std::size_t> found;
    if (!vault || !autofill_on || !params.is_object()) return found;
    const auto origin = params.find("origin");
    if (origin == params.end() || !origin->is_string()) return found;
    const std::string& wanted = origin->get_ref<const std::string&>();
    if (!wanted.starts_with("https://")) return found;
    for (std::size_t i = 0; i < vault->entries.size(); ++i) {
        const Entry& entry = vault->entries[i];
        if (entry.kind != EntryKind::Login || entry.password.empty()) continue;
        if (https_origin_of(entry.url) == wanted) found.push_back(i);
    }
    return found;
}

Result<json> fill_login(const Entry& entry) {
    auto result = revealed_password(entry);
    if (result) (*result)["username"] = entry.username;
    return result;
}

}  // namespace kelvara
