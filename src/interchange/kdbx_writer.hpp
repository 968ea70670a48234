#pragma once
// The vault as a KDBX 4 database KeePassXC opens: projects as groups ("Eltern / Kind" nested),
// authenticator keys as `otp` links, SSH keys as KeeAgent attachments. A login, authenticator
// and SSH key of the same title, user and project become one KeePass entry again.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "interchange/kdbx_format.hpp"
#include "vault/vault.hpp"

namespace kelvara {

struct KdbxExportOptions {
    kdbx::Cipher cipher = kdbx::Cipher::ChaCha20;
    // Argon2id, 64 MiB, 3 passes, 2 lanes.
    kdbx::KdfParameters kdf{kdbx::Kdf::Argon2id, {}, 3, 64u << 20, 2, 0x13};
};

// The file's bytes; the password counts when it is not empty or when there is no key file.
Result<std::vector<std::uint8_t>> export_kdbx(const VaultData& vault, std::string_view password,
                                              const WipedBuffer* key_file_key, const KdbxExportOptions& options,
                                              std::int64_t now);
// Writes the export atomically, owner-only; an existing file is replaced only when asked.
Status write_kdbx_export(const std::filesystem::path& path, const VaultData& vault, std::string_view password,
                         const std::optional<std::filesystem::path>& key_file, const KdbxExportOptions& options,
                         std::int64_t now, bool replace);

}  // namespace kelvara
