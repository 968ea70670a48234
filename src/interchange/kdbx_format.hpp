#pragma once
// The binary container of KeePass databases (KDBX 3.1 and 4.x): the outer header, the key
// derivation, the payload's block stream and cipher, gzip, the inner header and the stream
// cipher of protected values. Everything after the header lives in wiped buffers.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "secrets/secret_memory.hpp"
#include "util/result.hpp"

namespace kelvara::kdbx {

enum class Cipher { Aes256, ChaCha20 };
enum class Kdf { AesKdf, Argon2d, Argon2id };
enum class InnerStream { Salsa20, ChaCha20 };

inline constexpr std::size_t kMaxFileSize = 256u << 20;
inline constexpr std::size_t kMaxHeaderField = 1u << 20;
inline constexpr std::uint64_t kMaxArgon2Memory = 2ull << 30;  // bytes
inline constexpr std::uint32_t kMaxArgon2Parallelism = 64;
inline constexpr std::uint32_t kMaxArgon2Iterations = 4096;
inline constexpr std::uint64_t kMaxAesKdfRounds = 1ull << 31;

struct KdfParameters {
    Kdf kdf = Kdf::Argon2id;
    std::vector<std::uint8_t> salt;  // Argon2 salt or AES-KDF seed (32 bytes)
    std::uint64_t rounds = 0;        // AES-KDF rounds or Argon2 iterations
    std::uint64_t memory = 0;        // Argon2, bytes
    std::uint32_t parallelism = 0;   // Argon2
    std::uint32_t version = 0x13;    // Argon2
};

struct OuterHeader {
    std::uint16_t major = 0, minor = 0;
    Cipher cipher = Cipher::Aes256;
    bool gzip = false;
    std::vector<std::uint8_t> master_seed, iv;
    KdfParameters kdf;
    // KDBX 3.1 only: what the inner header holds in 4.x, and the check of the key.
    std::vector<std::uint8_t> stream_start_bytes;
    WipedBuffer protected_stream_key;
    std::optional<InnerStream> inner_stream;
    std::size_t size = 0;  // bytes of the header, from the file's start through the end field
};

// Reads the header before any key derivation. Errors name what is wrong.
Result<OuterHeader> parse_outer_header(std::span<const std::uint8_t> file);

struct InnerHeader {
    InnerStream stream = InnerStream::ChaCha20;
    WipedBuffer stream_key;
    std::vector<WipedBuffer> binaries;  // attachment contents, by index
    std::size_t size = 0;
};
Result<InnerHeader> parse_inner_header(std::span<const std::uint8_t> payload);

// SHA-256 of each part (password as UTF-8, key file key), then SHA-256 of their concatenation.
Result<WipedBuffer> composite_key(std::optional<std::string_view> password, const WipedBuffer* key_file_key);
// The transformed key of the header's KDF; this is the slow step.
Result<WipedBuffer> transform_key(const WipedBuffer& composite, const KdfParameters& kdf);

// A KeePass key file: XML versions 1.0 and 2.0, 32 raw bytes, 64 hex digits, or any other
// file hashed with SHA-256. Returns the 32-byte key.
Result<WipedBuffer> key_file_key(std::span<const std::uint8_t> content);
Result<WipedBuffer> read_key_file(const std::string& path);

// The database's content after decryption: the XML and what is needed to read its protected
// values and attachments.
struct Decrypted {
    OuterHeader header;
    InnerStream stream = InnerStream::ChaCha20;
    WipedBuffer stream_key;
    std::vector<WipedBuffer> binaries;  // 4.x: from the inner header
    WipedBuffer xml;                    // the XML from xml_at on (4.x: after the inner header)
    std::size_t xml_at = 0;
};
Result<Decrypted> decrypt(std::span<const std::uint8_t> file, const WipedBuffer& composite);

// The stream cipher protected values are XOR-ed with, in document order. A reader moves past
// values it does not need without computing their key stream.
class ProtectedStream {
public:
    static Result<ProtectedStream> open(InnerStream stream, std::span<const std::uint8_t> key);
    ProtectedStream(ProtectedStream&&) noexcept = default;
    ProtectedStream& operator=(ProtectedStream&&) noexcept = default;
    ~ProtectedStream();
    void apply(std::span<std::uint8_t> data);
    void skip(std::size_t bytes) { position_ += bytes; }
    void seek(std::uint64_t position) { position_ = position; }

private:
    ProtectedStream() = default;
    void xor_blocks(std::uint8_t* data, std::size_t size, std::uint64_t first_block) const;
    InnerStream stream_ = InnerStream::ChaCha20;
    std::array<std::uint8_t, 32> key_{};
    std::array<std::uint8_t, 12> nonce_{};
    std::array<std::uint8_t, 64> block_{};
    std::uint64_t block_number_ = ~0ull;  // which block of the stream block_ holds
    std::uint64_t position_ = 0;
};

// Writing a KDBX 4.0 file around an inner payload (inner header followed by XML).
struct SealOptions {
    Cipher cipher = Cipher::ChaCha20;
    KdfParameters kdf;  // salt filled in by seal when empty
};
Result<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> inner_payload, const WipedBuffer& composite,
                                       const SealOptions& options);
// The inner header bytes (ChaCha20 stream, the key, protected binaries) for `seal`.
void write_inner_header(WipedBuffer& out, std::span<const std::uint8_t> stream_key,
                        const std::vector<const WipedBuffer*>& binaries);

// AES-256-CBC with PKCS#7 padding (also the cipher of Bitwarden's exports); the error is "padding"
// when decryption finds no valid padding.
Result<WipedBuffer> aes256_cbc(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                               std::span<const std::uint8_t> in, bool encrypt);

// gzip with a cap against bombs: at most 100 times the input (at least 32 MiB, at most 512 MiB).
Result<WipedBuffer> gunzip(std::span<const std::uint8_t> in);

// KDBX 4 times: seconds since 0001-01-01 as eight little-endian bytes, and back.
std::int64_t kdbx_seconds_to_unix(std::int64_t seconds);
std::int64_t unix_to_kdbx_seconds(std::int64_t unix_time);

}  // namespace kelvara::kdbx
