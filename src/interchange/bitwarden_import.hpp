#pragma once
// Bitwarden's JSON export, plain or password-protected (PBKDF2-SHA256 or Argon2id, then
// AES-256-CBC with HMAC-SHA256): folders become projects, logins (with TOTP), secure notes and
// SSH keys become entries; cards and identities are left out with the reason.
#include <cstdint>
#include <string_view>

#include "interchange/imported.hpp"

namespace kelvara {

// Whether the text looks like a Bitwarden export, and whether it needs the export password.
bool is_bitwarden_json(std::string_view text);
bool bitwarden_needs_password(std::string_view text);
Result<ImportedData> import_bitwarden_json(std::string_view text, std::string_view password, std::int64_t now);

}  // namespace kelvara
