#pragma once
// Server identities: every SSH server is pinned to one host key per host and port, stored in the
// vault. A first connection asks the user; later ones accept exactly the stored key.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "vault/vault_store.hpp"

namespace kelvara {

inline constexpr std::size_t kMaxTrustedHosts = 4096;
inline constexpr std::size_t kMaxHostKeyBlob = 16384;

inline constexpr const char* kChangedKeyMessage =
    "Server-Schlüssel hat sich geändert. Verbindung aus Sicherheitsgründen abgebrochen.";
inline constexpr const char* kNotConfirmedMessage =
    "Server-Schlüssel wurde nicht bestätigt. Es wurden keine Anmeldedaten gesendet.";
inline constexpr const char* kCertificateMessage = "SSH-Hostzertifikate werden derzeit nicht unterstützt.";

using KeyBlob = std::vector<std::uint8_t>;

// "Server.Example" → "server.example", "[::0001]" → "::1"; the error is the user's text.
Result<std::string> normalize_host(std::string_view host, std::uint16_t port);
// The stored key of host and port, none, or what is wrong with the stored ones.
Result<std::optional<KeyBlob>> lookup_trusted_key(const VaultData& vault, std::string_view host, std::uint16_t port);

// Whether the bytes decode as an SSH public key (at most kMaxHostKeyBlob bytes).
bool is_public_key_blob(std::span<const std::uint8_t> blob);

enum class KeyDecision { Accept, AskUser, RejectCertificate, RejectChanged };
// The host-key check of a handshake: a pinned key must match byte for byte; without one the
// user is asked.
KeyDecision decide_server_key(const std::optional<KeyBlob>& pinned, std::span<const std::uint8_t> offered,
                              bool is_certificate);

// "Identität geprüft · vertrauen": stores the key for the form's host and port and saves; a
// failed save takes the entry out again.
Status confirm_new_identity(UnlockedVault& vault, std::string_view host_text, std::string_view port_text,
                            std::span<const std::uint8_t> offered);
// Removes every stored key of the form's host and port; saves only when something was removed.
Status reset_identity(UnlockedVault& vault, std::string_view host_text, std::string_view port_text);

}  // namespace kelvara
