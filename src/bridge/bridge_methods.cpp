/*
 * Answers requests of the bridge from the vault: metadata lists, single fields, batches of
 * revealed values and logins for git or a browser form. dispatch_bridge_method() picks the answer
 * by method name. Batches and logins work in two steps, first finding entries by index
 * (reveal_items(), git_candidates(), fill_candidates()) and then revealing them (reveal_values(),
 * git_login(), fill_login()), so a caller can act in between. The indices hold only as long as the
 * vault's entry list is unchanged. Failures come back as Result errors with German texts.
 */
#include "bridge/bridge_methods.hpp"

#include <algorithm>

#include "secrets/secret_wire.hpp"
#include "passwords/generator.hpp"
#include "totp/totp.hpp"
#include "util/url.hpp"

namespace kelvara {
namespace {

// The password as a JSON string made straight from the revealed bytes; whoever sends it on
// wipes it (BridgeAnswer).
Result<json> revealed_password(const Entry& entry) {
    // The reason for a failed reveal is dropped; the caller gets one fixed text.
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

// The metadata list with each entry's project name (null without one).
json bridge_metadata(const VaultData& vault, std::optional<std::string_view> query) {
    // Walks the vault and the list side by side, which relies on both having the same order. With
    // entries A, B, C and a list of A and C, B doesn't match the list's second item, so `at` stays
    // at 1 until C comes.
    json list = list_metadata(vault, query);
    std::size_t at = 0;
    for (const auto& entry : vault.entries) {
        if (at >= list.size()) break;
        json& item = list[at];
        if (item["id"] != entry.id) continue;  // left out by the query
        json project = nullptr;
        if (entry.project_id)
            if (auto index = find_project(vault, *entry.project_id)) project = vault.projects[*index].name;
        item["project"] = std::move(project);
        ++at;
    }
    return list;
}

Result<json> revealed_text(const ProtectedSecret& secret) {
    auto revealed = secret.reveal();
    if (!revealed) return fail(std::string(kRevealFailedText));
    return json(revealed->view());
}

std::string missing(const Entry& entry, std::string_view field) {
    return std::string(kFieldMissingText) + ": „" + entry.title + "“ hat kein Feld " + std::string(field);
}

// Whether the entry holds the field, and the reason when not.
Status check_field(const Entry& entry, std::string_view field) {
    if (field == "password") {
        if (entry.kind == EntryKind::SshKey) return fail("Private Schlüssel bleiben im Tresor. Nutze den SSH-Agenten.");
        // A one-time-code entry keeps its TOTP secret in `password`, the value reveal_values()
        // computes codes from. Asking for "password" is therefore refused here, and the message
        // points to "totp", which yields only the code.
        if (entry.kind == EntryKind::Totp) return fail(missing(entry, field) + " (für den Einmalcode: totp)");
        if (entry.password.empty()) return fail(missing(entry, field));
        return {};
    }
    if (field == "totp")
        return entry.kind == EntryKind::Totp && !entry.password.empty() ? Status{} : fail(missing(entry, field));
    if (field == "username") return entry.username.empty() ? fail(missing(entry, field)) : Status{};
    if (field == "url") return entry.url.empty() ? fail(missing(entry, field)) : Status{};
    if (field == "public-key") return entry.ssh_public_key.empty() ? fail(missing(entry, field)) : Status{};
    return fail("Unbekanntes Feld: " + std::string(field));
}

}  // namespace

std::string_view cli_field_display_name(std::string_view field) {
    if (field == "password") return "Passwort";
    if (field == "username") return "Benutzername";
    if (field == "url") return "Adresse";
    if (field == "totp") return "Einmalcode";
    if (field == "public-key") return "öffentlicher SSH-Schlüssel";
    return "?";
}

// Checks a whole batch without revealing anything: one bad item fails the request. The result
// keeps the order of the request, duplicates included, and that order carries over to the values
// of reveal_values().
Result<std::vector<RevealItem>> reveal_items(const VaultData& vault, const json& params) {
    const auto fields = params.is_object() ? params.find("fields") : params.end();
    if (!params.is_object() || fields == params.end() || !fields->is_array() || fields->empty())
        return fail("Parameter 'fields' fehlt");
    if (fields->size() > kRevealFieldLimit)
        return fail("Höchstens " + std::to_string(kRevealFieldLimit) + " Werte in einer Anfrage");
    std::vector<RevealItem> items;
    for (const auto& field : *fields) {
        if (!field.is_object() || !field.contains("id") || !field["id"].is_string() || !field.contains("field") ||
            !field["field"].is_string())
            return fail("Jeder Wert braucht 'id' und 'field'");
        const std::string& id = field["id"].get_ref<const std::string&>();
        const std::string& name = field["field"].get_ref<const std::string&>();
        if (!is_cli_field_name(name)) return fail("Unbekanntes Feld: " + name);
        auto index = find_entry(vault, id);
        if (!index) return fail(std::string(kNoSuchEntryText) + ": " + id);
        if (auto ok = check_field(vault.entries[*index], name); !ok) return fail(ok.error());
        items.push_back({*index, name});
    }
    return items;
}

// Gives either every value, in the order of `items`, or an error. Each field is checked again
// because the entry may have changed since reveal_items(); the index itself is not checked and
// must still fit the vault. On failure the values collected so far are wiped before they are
// dropped.
Result<json> reveal_values(const VaultData& vault, const std::vector<RevealItem>& items, std::uint64_t unix_time) {
    json values = json::array();
    for (const auto& item : items) {
        const Entry& entry = vault.entries[item.entry];
        if (auto ok = check_field(entry, item.field); !ok) {
            wipe_json(values);
            return fail(ok.error());
        }
        Result<json> value = fail(std::string(kRevealFailedText));
        if (item.field == "password") {
            value = revealed_text(entry.password);
        } else if (item.field == "totp") {
            // All codes of one request use the same `unix_time`, so they belong to the same
            // moment.
            auto code = compute_totp_code(entry.password, entry.totp, unix_time);
            if (code) value = json(code->code);
            else value = fail("Einmalcode nicht berechenbar: " + code.error());
        } else if (item.field == "username") {
            value = json(entry.username);
        } else if (item.field == "url") {
            value = json(entry.url);
        } else {
            value = json(entry.ssh_public_key);
        }
        if (!value) {
            wipe_json(values);
            return fail(value.error());
        }
        values.push_back(std::move(*value));
    }
    json result = json::object();
    result["values"] = std::move(values);
    return result;
}

Result<std::string> git_request_origin(const json& params) {
    if (!params.is_object()) return fail("Parameter 'protocol' und 'host' fehlen");
    const auto protocol = params.find("protocol");
    const auto host = params.find("host");
    if (protocol == params.end() || !protocol->is_string() || host == params.end() || !host->is_string())
        return fail("Parameter 'protocol' und 'host' fehlen");
    if (*protocol != "https") return fail(std::string(kNoGitLoginText) + ": nur HTTPS");
    const std::string& name = host->get_ref<const std::string&>();
    if (name.empty() || name.find_first_of("/@?#\\ ") != std::string::npos)
        return fail(std::string(kNoGitLoginText) + ": ungültiger Host");
    auto origin = https_origin_of("https://" + name);
    if (!origin) return fail(std::string(kNoGitLoginText) + ": ungültiger Host");
    return *origin;
}

// An invalid request yields an empty list, just like no match; git_request_origin() gives the
// reason. A non-empty user name must match exactly, while a missing or empty one leaves all logins
// of the origin in.
std::vector<std::size_t> git_candidates(const VaultData& vault, const json& params) {
    std::vector<std::size_t> found;
    const auto origin = git_request_origin(params);
    if (!origin) return found;
    const auto user = params.find("username");
    const bool by_user = user != params.end() && user->is_string() && !user->get_ref<const std::string&>().empty();
    for (std::size_t i = 0; i < vault.entries.size(); ++i) {
        const Entry& entry = vault.entries[i];
        if (entry.kind != EntryKind::Login || entry.password.empty()) continue;
        if (by_user && entry.username != user->get_ref<const std::string&>()) continue;
        // An entry whose address has no HTTPS origin gives an empty optional, which never equals
        // the wanted string.
        if (https_origin_of(entry.url) == *origin) found.push_back(i);
    }
    return found;
}

// The order is fixed, user name first and then password, since the array carries no names.
Result<json> git_login(const Entry& entry) {
    auto password = revealed_text(entry.password);
    if (!password) return fail(password.error());
    json values = json::array();
    values.push_back(entry.username);
    values.push_back(std::move(*password));
    json result = json::object();
    result["values"] = std::move(values);
    return result;
}

// A missing, non-integer or negative length gives 20; others are clamped, so 3 becomes 6 and 500
// becomes 128. Unsigned values are clamped at 64 bits before narrowing, so that a huge number
// can't wrap round to a small one.
std::size_t generated_password_length(const json& params) {
    if (!params.is_object()) return 20;
    const auto length = params.find("length");
    if (length == params.end() || !length->is_number_integer()) return 20;
    if (length->is_number_unsigned()) return std::clamp<std::uint64_t>(length->get<std::uint64_t>(), 6, 128);
    const auto value = length->get<std::int64_t>();
    return value < 0 ? 20 : std::clamp<std::size_t>(static_cast<std::size_t>(value), 6, 128);
}

// Both gates come before the method name is looked at, so even generate_password needs access
// switched on and an unlocked vault. A null `vault` means locked; with access off as well, the
// caller learns only that access is off.
Result<json> dispatch_bridge_method(const VaultData* vault, bool mcp_access, std::string_view method,
                                    const json& params) {
    if (!mcp_access) return fail(std::string(kMcpOffText));
    if (!vault) return fail(std::string(kBridgeVaultLockedText));
    if (method == "list_entries") return bridge_metadata(*vault, std::nullopt);
    if (method == "search_entries") {
        const auto query = params.is_object() ? params.find("query") : params.end();
        const bool given = params.is_object() && query != params.end() && query->is_string();
        // A missing or non-text query is passed on as an empty string, not as nullopt as in
        // list_entries. The view points into `params` and is used only during this call.
        return bridge_metadata(*vault, given ? std::string_view(query->get_ref<const std::string&>()) : std::string_view());
    }
    if (method == "get_username") return entry_field(*vault, params, "username", &Entry::username);
    if (method == "get_ssh_public_key") return entry_field(*vault, params, "public_key", &Entry::ssh_public_key);
    if (method == "get_password") {
        auto index = find_entry_for_request(*vault, params);
        if (!index) return fail(index.error());
        const Entry& entry = vault->entries[*index];
        // Narrower than check_field(), which refuses the password of only two kinds: here just
        // logins and servers pass.
        if (entry.kind != EntryKind::Login && entry.kind != EntryKind::Server)
            return fail("Dieser Eintrag enthält kein über MCP freigebbares Passwort.");
        return revealed_password(entry);
    }
    if (method == "get_ssh_private_key") return fail("Private Schlüssel bleiben im Tresor. Nutze den SSH-Agenten.");
    if (method == kRevealFieldsMethod) {
        auto items = reveal_items(*vault, params);
        if (!items) return fail(items.error());
        auto now = unix_time_now();
        if (!now) return fail(now.error());
        return reveal_values(*vault, *items, *now);
    }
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

// Locked vault, autofill off, a malformed request and no match all give the same empty list. Only
// logins that have a password are offered, in vault order.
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

// Does not check the entry's kind or origin; pass one that fill_candidates() returned. A failed
// reveal is handed on without the user name.
Result<json> fill_login(const Entry& entry) {
    auto result = revealed_password(entry);
    if (result) (*result)["username"] = entry.username;
    return result;
}

}  // namespace kelvara
