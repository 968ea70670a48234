#pragma once
// SSH keys of the vault: Ed25519 keys in the OpenSSH private-key format, imported from a file or
// generated, and opened for libssh when a login needs them.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "secrets/secret_memory.hpp"
#include "util/channel.hpp"
#include "util/result.hpp"

struct ssh_key_struct;

namespace kelvara {

inline constexpr std::size_t kMaxSshKeyFileSize = 1 << 20;
inline constexpr std::size_t kMaxSshPassphraseSize = 4096;
inline constexpr std::string_view kEd25519 = "ssh-ed25519";

// What import and generation hand to the editor.
struct ImportedSshKey {
    WipedBuffer private_key;  // OpenSSH private-key text, encrypted if it was
    std::string public_key;   // "ssh-ed25519 AAAA… comment"
    std::string fingerprint;  // "SHA256:…"
    std::string key_type;     // "ssh-ed25519"
};

// An OpenSSH private-key container as far as it is readable without the passphrase.
struct OpenSshContainer {
    std::string cipher;  // "none", "aes256-ctr", …
    std::string kdf;     // "none", "bcrypt", …
    std::vector<std::uint8_t> salt;
    std::uint32_t rounds = 0;
    std::vector<std::uint8_t> public_blob;  // SSH wire encoding of the public key
    std::string public_algorithm;
    WipedBuffer private_section;  // still encrypted when `cipher` is not "none"

    bool encrypted() const { return cipher != "none"; }
};

// The private half after decryption. Only Ed25519 keys are read further than their type.
struct DecryptedSshKey {
    std::string type;
    WipedBuffer secret;  // Ed25519: 32-byte seed followed by the 32-byte public key
    std::array<std::uint8_t, 32> public_key{};
    std::string comment;
};

// Parses the armoured text; the error names nothing of the content.
Result<OpenSshContainer> parse_openssh_private_key(std::string_view text);
Status check_kdf_limits(const OpenSshContainer& key);
// A key that is not encrypted comes back as it is and the passphrase is ignored.
Result<DecryptedSshKey> decrypt_private_key(const OpenSshContainer& key, std::string_view passphrase);
// OpenSSH private-key text; with a passphrase encrypted with bcrypt (16 rounds) and aes256-ctr.
Result<WipedBuffer> encode_private_key(const DecryptedSshKey& key, std::string_view passphrase);

std::vector<std::uint8_t> ed25519_public_blob(std::span<const std::uint8_t, 32> public_key);
// "ssh-ed25519 <Base64 blob>[ <comment>]"; control characters of the comment become "?", so
// the line stays one line wherever it is pasted.
std::string public_key_line(std::span<const std::uint8_t> blob, std::string_view comment);
std::string sha256_fingerprint(std::span<const std::uint8_t> blob);
// Creates or truncates the file and writes exactly the line, without a line break.
Status write_public_key_file(const std::filesystem::path& path, std::string_view line);
// The file name the export dialog proposes for an entry title: "Mein Server #1" → "Mein_Server__1.pub".
std::string public_key_file_name(std::string_view title);

Result<ImportedSshKey> import_key_file(const std::filesystem::path& path, std::string_view passphrase);
// The same on a key file's text already in memory (an attachment of another program's database).
Result<ImportedSshKey> import_key_text(WipedBuffer text, std::string_view passphrase);
// Runs import_key_file on the thread "klv-ssh-import"; the receiver gets exactly one result,
// or sees the sender gone if the thread died. Fails when the thread cannot be started.
Result<Receiver<Result<ImportedSshKey>>> start_key_import(std::filesystem::path path, WipedBuffer passphrase);

Result<ImportedSshKey> generate_key(std::string_view comment, std::string_view passphrase);

struct SshKeyFree {
    void operator()(ssh_key_struct* key) const;
};
using SshSigningKey = std::unique_ptr<ssh_key_struct, SshKeyFree>;
// The stored key opened for libssh's public-key authentication.
Result<SshSigningKey> open_private_key(const ProtectedSecret& key_text, std::string_view passphrase);

}  // namespace kelvara
