#pragma once
// The bytes of a vault file and a key file, key derivation, and sealing and opening a vault.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.hpp"
#include "secrets/secret_memory.hpp"
#include "vault/vault.hpp"
#include "vault/vault_merge.hpp"

namespace kelvara {

enum class VaultErrorKind {
    ArgonParams,
    KeyDerivation,
    Decrypt,
    Encrypt,
    KeyFileRequired,
    InvalidKeyFile,
    WrongPassword,
    BackupNeedsSecondFactor,
    Io,
    Format,
    KeyChanged,  // the file was sealed with another password or key (changed on another computer)
};

struct VaultError {
    VaultErrorKind kind;
    std::string detail;  // library or OS text, or the format message
    bool would_block = false;  // Io: another process holds the lock

    std::string text() const;  // what the user sees
    static VaultError io(std::string os_text) { return {VaultErrorKind::Io, std::move(os_text)}; }
    static VaultError format(std::string message) { return {VaultErrorKind::Format, std::move(message)}; }
    static VaultError of(VaultErrorKind kind) { return {kind, {}}; }
};

template <class T>
using VaultResult = std::expected<T, VaultError>;

struct KdfParams {
    std::uint32_t m_cost = 65536;  // KiB
    std::uint32_t t_cost = 3;
    std::uint32_t p_cost = 1;
    bool operator==(const KdfParams&) const = default;
};

inline constexpr std::size_t kMaxVaultFileSize = 33554432;  // 32 MiB
inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kNonceSize = 24;
using Salt = std::array<std::uint8_t, kSaltSize>;

// The version of the vault file this process last read or wrote.
struct SeenFile {
    std::optional<platform::FileStamp> stamp;
    std::string nonce;  // Base64 as in the file: the same nonce is the same sealed version
};

struct UnlockedVault {
    LockedKey key;
    std::optional<platform::FileLock> lock;  // absent for a backup opened to preview it
    VaultData data;
    std::optional<LockedKey> key_file_key;  // present for format 2
    std::filesystem::path path;
    Salt salt{};
    KdfParams params;
    // Projects renamed on reading because their names had become equal, for the status line.
    std::vector<std::string> renamed_projects{};
    // What the file held when this process last read or wrote it: the base of a merge with a
    // copy changed elsewhere, and the version a save must find on disk before replacing it.
    MergeBase base{};
    SeenFile seen{};
    // What merges done by saves brought in, until the window reports it.
    MergeReport unreported_merge{};

    std::uint32_t format() const { return key_file_key ? 2 : 1; }
};

VaultResult<LockedKey> derive_key(std::string_view password, std::span<const std::uint8_t> salt, const KdfParams& params,
                                  const LockedKey* key_file_key);

namespace detail {
// Always libargon2, for checking that the faster path derives the same key.
VaultResult<LockedKey> derive_key_reference(std::string_view password, std::span<const std::uint8_t> salt,
                                            const KdfParams& params, const LockedKey* key_file_key);
}  // namespace detail

VaultResult<LockedKey> read_key_file(const std::filesystem::path& path);
// A key file's bytes as read: the header and exactly 32 key bytes.
VaultResult<LockedKey> parse_key_file(std::string_view content);
// The 40 bytes of a key file holding `key`.
WipedBuffer key_file_bytes(std::span<const std::uint8_t, 32> key);

VaultResult<UnlockedVault> open_vault(const std::filesystem::path& path, std::string_view password,
                                      const std::optional<std::filesystem::path>& key_file,
                                      std::optional<platform::FileLock> lock);

// Another version of this vault's file (after a change on another computer, or a sync tool's
// conflict copy), opened with the session's key without a new key derivation. KeyChanged when
// it was sealed with another salt, format or Argon2 parameters.
struct VaultVersion {
    VaultData data;
    SeenFile seen;
};
VaultResult<VaultVersion> open_version_with_key(const std::filesystem::path& path, const UnlockedVault& vault);
// The same file opened with a password instead, when another computer changed it; gives the key
// and salt it was sealed with. A format-2 file needs the session's key file key.
struct RekeyedVersion {
    VaultVersion version;
    LockedKey key;
    Salt salt;
    KdfParams params;
};
VaultResult<RekeyedVersion> open_vault_rekeyed(const std::filesystem::path& path, std::string_view password,
                                               const LockedKey* key_file_key);
// The nonce of a vault file, read without decrypting it.
VaultResult<std::string> read_vault_nonce(const std::filesystem::path& path);

// Vault-file bytes of `data` under `key`, with a fresh nonce; format 2 when a key file is in use.
VaultResult<std::string> seal_vault(const VaultData& data, const LockedKey& key, const Salt& salt,
                                    const KdfParams& params, std::uint32_t format);

VaultResult<void> verify_master_password(const UnlockedVault& vault, std::string_view password);

// The outer JSON of a vault file, read before any key derivation.
struct VaultEnvelope {
    std::string magic;
    std::uint32_t format = 0;
    std::string algo;
    KdfParams params;
    std::string salt, nonce;
    std::string_view ciphertext;  // points into the file's text
    std::string ciphertext_storage;
};
Result<VaultEnvelope> parse_vault_envelope(std::string_view text);

// The plaintext of vault data as compact JSON, and back (used by seal and open).
VaultResult<WipedBuffer> serialize_vault_data(const VaultData& data);
Result<VaultData> parse_vault_data(std::string_view plaintext);

}  // namespace kelvara
