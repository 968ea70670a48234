/*
 * Pins SSH servers to host keys kept in the vault and judges offered keys against those pins. Host
 * and port are first brought to one normalized form, because stored entries are matched by plain
 * string comparison. lookup_trusted_key fetches the pin, decide_server_key turns it and the
 * offered key into a verdict, and confirm_new_identity and reset_identity change the list. Both of
 * these edit the list in memory, save the vault and put the list back when saving fails.
 */
#include "remote/trust.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <libssh/libssh.h>

#include "remote/ssh_wire.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"

namespace kelvara {
namespace {

constexpr const char* kInvalidHost = "Ungültiger SSH-Server oder Port";
constexpr const char* kInvalidIdentity = "Ungültige SSH-Serveridentität";

// ASCII only, so an internationalized name has to arrive in its xn-- form. The colon is needed for
// IPv6 literals.
bool allowed_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '_';
}

// The address's canonical text, when the host is a literal IPv4 or IPv6 address.
std::optional<std::string> canonical_address(const std::string& host) {
    // Sixteen bytes fit an IPv6 address, the larger of the two families. Parsing and printing
    // again removes spelling variants: "2001:DB8:0::1" becomes "2001:db8::1".
    unsigned char address[16];
    char text[INET6_ADDRSTRLEN];
    for (const int family : {AF_INET, AF_INET6})
        if (::inet_pton(family, host.c_str(), address) == 1 && ::inet_ntop(family, address, text, sizeof text))
            return std::string(text);
    return std::nullopt;
}

}  // namespace

Result<std::string> normalize_host(std::string_view host, std::uint16_t port) {
    host = trim(host);
    // Brackets come off before the character check, which would refuse them.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (port == 0 || host.empty() || host.size() > 253 || host.front() == '-' ||
        !std::ranges::all_of(host, allowed_host_char))
        return fail(kInvalidHost);
    const std::string text(host);
    if (auto address = canonical_address(text)) return *address;
    return ascii_lower(text);
}

// An SSH key blob starts with its own type name. That name is read first because libssh wants the
// expected type along with the base64 text.
bool is_public_key_blob(std::span<const std::uint8_t> blob) {
    if (blob.empty() || blob.size() > kMaxHostKeyBlob) return false;
    SshReader reader(blob);
    const auto name = reader.text();
    if (!name) return false;
    const ssh_keytypes_e type = ssh_key_type_from_name(std::string(*name).c_str());
    if (type == SSH_KEYTYPE_UNKNOWN) return false;
    ssh_key key = nullptr;
    const bool decoded = ssh_pki_import_pubkey_base64(base64_encode(blob).c_str(), type, &key) == SSH_OK;
    // The key is still null when the import failed; ssh_key_free accepts that.
    ssh_key_free(key);
    return decoded;
}

Result<std::optional<KeyBlob>> lookup_trusted_key(const VaultData& vault, std::string_view host, std::uint16_t port) {
    const auto normalized = normalize_host(host, port);
    if (!normalized) return std::unexpected(normalized.error());
    std::optional<KeyBlob> found;
    // The loop goes on after a match so that two entries for one host with different keys end in
    // an error instead of the first one winning. Identical duplicates are tolerated.
    for (const TrustedHost& trusted : vault.trusted_hosts) {
        if (trusted.host != *normalized || trusted.port != port) continue;
        auto blob = base64_decode(trusted.key);
        if (!blob) return fail("Gespeicherte SSH-Serveridentität ist beschädigt");
        if (!is_public_key_blob(*blob)) return fail(kInvalidIdentity);
        if (found && *found != *blob) return fail("Widersprüchliche gespeicherte SSH-Serveridentitäten");
        if (!found) found = std::move(*blob);
    }
    return found;
}

KeyDecision decide_server_key(const std::optional<KeyBlob>& pinned, std::span<const std::uint8_t> offered,
                              bool is_certificate) {
    // Tested before the pin, so a certificate is refused even for a host that has a stored key.
    if (is_certificate) return KeyDecision::RejectCertificate;
    if (!pinned) return KeyDecision::AskUser;
    return std::ranges::equal(*pinned, offered) ? KeyDecision::Accept : KeyDecision::RejectChanged;
}

Status confirm_new_identity(UnlockedVault& vault, std::string_view host_text, std::string_view port_text,
                            std::span<const std::uint8_t> offered) {
    const auto port = parse_port_number(port_text);
    if (!port) return fail(kInvalidHost);
    const auto host = normalize_host(host_text, *port);
    if (!host) return std::unexpected(host.error());
    if (!is_public_key_blob(offered)) return fail(kInvalidIdentity);
    const auto stored = lookup_trusted_key(vault.data, *host, *port);
    if (!stored) return std::unexpected(stored.error());
    // A key that is already stored counts as confirmed, without another save. A different one is
    // refused: an existing pin is not overwritten here, it has to be removed through
    // reset_identity first.
    if (*stored) {
        if (std::ranges::equal(**stored, offered)) return {};
        return fail("SSH-Serveridentität hat sich geändert. Verbindung abgelehnt.");
    }
    // Checked after the lookup, so a full list still confirms hosts it already contains.
    if (vault.data.trusted_hosts.size() >= kMaxTrustedHosts) return fail("Zu viele gespeicherte SSH-Serveridentitäten");
    vault.data.trusted_hosts.push_back({*host, *port, base64_encode(offered)});
    if (auto saved = save_vault(vault); !saved) {
        vault.data.trusted_hosts.pop_back();
        return fail(saved.error().text());
    }
    return {};
}

Status reset_identity(UnlockedVault& vault, std::string_view host_text, std::string_view port_text) {
    const auto port = parse_port_number(port_text);
    if (!port) return fail("Ungültiger Port");
    const auto host = normalize_host(host_text, *port);
    if (!host) return std::unexpected(host.error());
    // Matches can sit anywhere in the list, so undoing the removal takes a full copy made
    // beforehand.
    std::vector<TrustedHost> before = vault.data.trusted_hosts;
    const auto removed = std::erase_if(vault.data.trusted_hosts, [&](const TrustedHost& trusted) {
        return trusted.host == *host && trusted.port == *port;
    });
    if (removed == 0) return {};
    if (auto saved = save_vault(vault); !saved) {
        vault.data.trusted_hosts = std::move(before);
        return fail(saved.error().text());
    }
    return {};
}

}  // namespace kelvara
