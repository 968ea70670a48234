/*
 * Opens and writes KeePass KDBX containers and turns a password and key file into their keys.
 * decrypt takes a file of version 3.1 or 4.x through the outer header, the key derivation, the
 * integrity checks, the cipher and gunzip to the XML; seal takes the same road backwards and
 * writes version 4.0. Both need the 32 bytes that composite_key makes, and for version 4 both
 * prove header and blocks with block_hmac. The XML keeps its secret values under a second cipher,
 * ProtectedStream, whose position runs on from one value to the next. Header lengths and KDF costs
 * are checked while parsing, so the later steps rely on them.
 */
#include "interchange/kdbx_format.hpp"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>
#include <libdeflate.h>
#include <zlib.h>

#include <pugixml.hpp>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/random.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"

namespace kelvara::kdbx {
namespace {

using Bytes = std::span<const std::uint8_t>;

// Compared through le(), so the first file bytes are 03 D9 A2 9A, the lowest byte of 0x9AA2D903
// first.
constexpr std::uint32_t kSignature1 = 0x9AA2D903, kSignature2 = 0xB54BFB67;
constexpr std::array<std::uint8_t, 16> kAesUuid{0x31, 0xc1, 0xf2, 0xe6, 0xbf, 0x71, 0x43, 0x50,
                                                0xbe, 0x58, 0x05, 0x21, 0x6a, 0xfc, 0x5a, 0xff};
constexpr std::array<std::uint8_t, 16> kChaChaUuid{0xd6, 0x03, 0x8a, 0x2b, 0x8b, 0x6f, 0x4c, 0xb5,
                                                   0xa5, 0x24, 0x33, 0x9a, 0x31, 0xdb, 0xb5, 0x9a};
constexpr std::array<std::uint8_t, 16> kTwofishUuid{0xad, 0x68, 0xf2, 0x9f, 0x57, 0x6f, 0x4b, 0xb9,
                                                    0xa3, 0x6a, 0xd4, 0x7a, 0xf9, 0x65, 0x34, 0x6c};
constexpr std::array<std::uint8_t, 16> kAesKdfUuid{0xc9, 0xd9, 0xf3, 0x9a, 0x62, 0x8a, 0x44, 0x60,
                                                   0xbf, 0x74, 0x0d, 0x08, 0xc1, 0x8a, 0x4f, 0xea};
constexpr std::array<std::uint8_t, 16> kArgon2dUuid{0xef, 0x63, 0x6d, 0xdf, 0x8c, 0x29, 0x44, 0x4b,
                                                    0x91, 0xf7, 0xa9, 0xa4, 0x03, 0xe3, 0x0a, 0x0c};
constexpr std::array<std::uint8_t, 16> kArgon2idUuid{0x9e, 0x29, 0x8b, 0x19, 0x56, 0xdb, 0x47, 0x73,
                                                     0xb2, 0x3d, 0xfc, 0x3e, 0xc6, 0xf0, 0xa1, 0xe6};
constexpr std::array<std::uint8_t, 8> kSalsaNonce{0xE8, 0x30, 0x09, 0x4B, 0x97, 0x20, 0x5D, 0x2A};
// The 719162 days from 0001-01-01 to 1970-01-01, times 86400 seconds.
constexpr std::int64_t kUnixEpochInKdbxSeconds = 62135596800;
// The size seal cuts its ciphertext into. decrypt takes whatever size a block states, so this
// value can change without making older files unreadable.
constexpr std::size_t kBlockSize = 1u << 20;

// Reads n bytes, at most 8, lowest byte first: 10 27 gives 0x2710 = 10000. It checks no bounds, so
// the caller must have made sure that at + n lies within b.
std::uint64_t le(Bytes b, std::size_t at, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t(b[at + i]) << (8 * i);
    return v;
}

// The counterpart of le(). It serves both std::string and byte vectors: the cast to char turns
// back into the same byte when the vector's element is unsigned.
template <class Out>
void put_le(Out& out, std::uint64_t v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The length is tested first, because a header field may be shorter than the 16 bytes memcmp
// reads.
bool same(Bytes a, const std::array<std::uint8_t, 16>& b) { return a.size() == 16 && std::memcmp(a.data(), b.data(), 16) == 0; }

std::string at_byte(std::size_t offset) { return " bei Byte " + std::to_string(offset); }

// Hashes the parts as if they were joined, with no separators, which spares a joined copy of
// secret input. The state is wiped because it has absorbed key material.
WipedBuffer sha256(std::initializer_list<Bytes> parts) {
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    for (Bytes p : parts) crypto_hash_sha256_update(&st, p.data(), p.size());
    WipedBuffer out(32);
    out.resize(32);
    crypto_hash_sha256_final(&st, out.data());
    sodium_memzero(&st, sizeof st);
    return out;
}

WipedBuffer sha512(std::initializer_list<Bytes> parts) {
    crypto_hash_sha512_state st;
    crypto_hash_sha512_init(&st);
    for (Bytes p : parts) crypto_hash_sha512_update(&st, p.data(), p.size());
    WipedBuffer out(64);
    out.resize(64);
    crypto_hash_sha512_final(&st, out.data());
    sodium_memzero(&st, sizeof st);
    return out;
}

// The HMAC key of block `index`; the header uses the index 2^64-1. OpenSSL's SHA-256 uses the
// processor's SHA instructions, several times as fast over the payload as the portable one.
Result<std::array<std::uint8_t, 32>> block_hmac(const WipedBuffer& hmac_base, std::uint64_t index, Bytes data,
                                                std::optional<std::uint32_t> size) {
    // The key is SHA-512 over the index (8 bytes, low byte first) and the base. As every index
    // gives another key, a block moved to another place no longer matches its MAC.
    std::array<std::uint8_t, 8> idx{};
    for (int i = 0; i < 8; ++i) idx[i] = static_cast<std::uint8_t>(index >> (8 * i));
    WipedBuffer key = sha512({idx, hmac_base.bytes()});
    std::array<std::uint8_t, 32> mac{};
    // Fetched once and kept for the life of the process, since a fetch per block would cost a
    // lookup each time. A failed fetch leaves null, which becomes the error below.
    static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(hmac ? EVP_MAC_CTX_new(hmac) : nullptr, &EVP_MAC_CTX_free);
    // OpenSSL takes this parameter as a non-const char*, hence the array; length 0 lets it measure
    // the string. The array must live until EVP_MAC_init has read it.
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    std::array<std::uint8_t, 4> sz{};
    // With a size (payload blocks) the MAC covers index, size and data; without one (the header)
    // it covers the data alone. Both sides must feed exactly these parts in this order.
    if (size)
        for (int i = 0; i < 4; ++i) sz[i] = static_cast<std::uint8_t>(*size >> (8 * i));
    std::size_t written = 0;
    // The chain stops at the first failing step, so a half computed or zero MAC is not handed out
    // as a result.
    if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
        (size && (EVP_MAC_update(ctx.get(), idx.data(), idx.size()) != 1 || EVP_MAC_update(ctx.get(), sz.data(), sz.size()) != 1)) ||
        EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 || EVP_MAC_final(ctx.get(), mac.data(), &written, mac.size()) != 1)
        return fail("HMAC-SHA-256 konnte nicht berechnet werden");
    return mac;
}

struct EvpFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using EvpCtx = std::unique_ptr<EVP_CIPHER_CTX, EvpFree>;

}  // namespace

// One call for both directions, with OpenSSL's default PKCS#7 padding. Encrypting 32 bytes
// therefore gives 48, and decrypting fails when the padding does not fit, which the callers
// translate into their own message.
Result<WipedBuffer> aes256_cbc(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                               std::span<const std::uint8_t> in, bool encrypt) {
    if (key.size() != 32 || iv.size() != 16) return fail("AES: ungültiger Schlüssel oder IV");
    EvpCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1)
        return fail("AES konnte nicht gestartet werden");
    // EVP_CipherUpdate may write up to one block more than it was given, and the final call adds
    // the padding block; 32 spare bytes cover both.
    WipedBuffer out(in.size() + 32);
    int written = 0, last = 0;
    // OpenSSL takes the length as an int, so a larger input has to be refused before the cast
    // below.
    if (in.size() > static_cast<std::size_t>(INT32_MAX)) return fail("Inhalt zu groß");
    if (EVP_CipherUpdate(ctx.get(), out.data(), &written, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + written, &last) != 1) {
        // The failed call may have left plaintext anywhere in the buffer, so the whole capacity is
        // marked as filled before it is dropped.
        out.set_filled(out.capacity());
        return fail("padding");
    }
    out.set_filled(static_cast<std::size_t>(written + last));
    return out;
}

namespace {

// XORs with the key stream from block 0, so the same call encrypts and decrypts. It takes no
// lengths for key and nonce: they must be 32 and 12 bytes, which the header check and seal see to.
void chacha20(Bytes key, Bytes nonce, Bytes in, std::uint8_t* out) {
    crypto_stream_chacha20_ietf_xor_ic(out, in.data(), in.size(), nonce.data(), 0, key.data());
}

// AES-KDF: each 16-byte half encrypted `rounds` times with AES-256-ECB. CBC over zero blocks
// starting at the half as IV computes exactly that chain, a long run per library call.
Result<WipedBuffer> aes_kdf(const WipedBuffer& composite, Bytes seed, std::uint64_t rounds) {
    if (seed.size() != 32) return fail("AES-KDF: Startwert hat nicht 32 Bytes");
    WipedBuffer result(32);
    result.resize(32);
    std::vector<std::uint8_t> zeros(65536, 0), out(65536 + 16);
    // Both halves use the same key but are independent chains, so each gets a fresh context with
    // its own half of the composite as IV. The composite must be 32 bytes long.
    for (int half = 0; half < 2; ++half) {
        EvpCtx ctx(EVP_CIPHER_CTX_new());
        if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, seed.data(), composite.data() + 16 * half) != 1)
            return fail("AES-KDF konnte nicht gestartet werden");
        // Without padding each update returns exactly the blocks put in, and no final call is
        // needed.
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
        // The starting value of the chain, which stays the result if rounds is 0.
        std::memcpy(result.data() + 16 * half, composite.data() + 16 * half, 16);
        std::uint64_t left = rounds;
        while (left > 0) {
            // The zero buffer holds 4096 blocks and one block is one round: 6000 rounds take one
            // call with 4096 blocks and one with 1904.
            const std::size_t blocks = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size() / 16));
            int n = 0;
            if (EVP_EncryptUpdate(ctx.get(), out.data(), &n, zeros.data(), static_cast<int>(blocks * 16)) != 1)
                return fail("AES-KDF fehlgeschlagen");
            // The last block written is the chain's value after these rounds. The context keeps it
            // as the next chaining value, so the following call goes on from there.
            std::memcpy(result.data() + 16 * half, out.data() + n - 16, 16);
            left -= blocks;
        }
        // The buffer holds intermediate values of the key's chain, so it is cleared before the
        // next half reuses it.
        sodium_memzero(out.data(), out.size());
    }
    // The derived key is the SHA-256 of both encrypted halves together, not the halves themselves.
    WipedBuffer transformed = sha256({result.bytes()});
    return transformed;
}

}  // namespace

Result<WipedBuffer> gunzip(std::span<const std::uint8_t> in) {
    // A bomb is refused before it fills memory: at most 100 times the compressed size (and
    // never less than 32 MiB, never more than 512 MiB).
    const std::size_t limit = std::min<std::size_t>(512u << 20, std::max<std::size_t>(32u << 20, in.size() * 100));
    // The decompressor is allocated once and used again for each larger buffer in the loop below.
    std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> inflater(
        libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
    if (!inflater) return fail("gzip konnte nicht gestartet werden");
    // The whole member in one call (libdeflate, some times as fast as zlib's stream), into one
    // buffer of the size gzip's trailer gives (modulo 2^32). Where that is too small, a larger
    // buffer gets another try, up to the limit.
    std::size_t expected = in.size() * 4;
    // 18 bytes are the smallest gzip member, 10 of header and 8 of trailer; the size is the
    // trailer's last 4 bytes. Shorter input keeps the guess of four times its size and fails in
    // the decompressor.
    if (in.size() >= 18) expected = static_cast<std::size_t>(le(in, in.size() - 4, 4));
    // The trailer comes from the file and may state anything. The clamp keeps a huge number from
    // becoming a huge allocation, and a tiny or wrapped one still starts with 4096 bytes. The
    // limit is at least 32 MiB, so the bounds are in order.
    std::size_t capacity = std::clamp<std::size_t>(expected, 4096, limit);
    for (;;) {
        WipedBuffer out(capacity);
        // Because the call gets a place for the written length, output shorter than the buffer
        // counts as success; without it libdeflate would demand an exact fit.
        std::size_t written = 0;
        const libdeflate_result rc =
            libdeflate_gzip_decompress(inflater.get(), in.data(), in.size(), out.data(), capacity, &written);
        if (rc == LIBDEFLATE_SUCCESS) {
            out.set_filled(written);
            return out;
        }
        // Only lack of space is worth another try; any other code means the data itself cannot be
        // unpacked.
        if (rc != LIBDEFLATE_INSUFFICIENT_SPACE) {
            out.set_filled(capacity);
            return fail("Die Datei ist beschädigt: gzip-Inhalt nicht lesbar");
        }
        // The failed try has already written plaintext, so the buffer is marked as full before it
        // goes.
        out.set_filled(capacity);
        if (capacity >= limit)
            return fail("Die Datei ist beschädigt: der gepackte Inhalt entpackt zu mehr als " + std::to_string(limit >> 20) +
                        " MiB (gzip-Bombe?)");
        // Doubling stops exactly at the limit: under a limit of 32 MiB a buffer of 20 MiB is
        // followed by one of 32 MiB, and if that is too small as well the content is refused.
        capacity = std::min(limit, capacity * 2);
    }
}

namespace {

Result<WipedBuffer> gzip(Bytes in) {
    z_stream zs{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer, which gunzip
    // expects, instead of its own zlib wrapper.
    if (deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return fail("gzip konnte nicht gestartet werden");
    WipedBuffer out;
    // deflateBound gives the worst case for a single Z_FINISH call, so the one deflate below can
    // reach Z_STREAM_END without a loop for more output.
    out.resize(deflateBound(&zs, static_cast<uLong>(in.size())) + 64);
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) return fail("gzip fehlgeschlagen");
    return out;
}

// KDBX 4 KDF parameters: a VariantDictionary.
Result<KdfParameters> parse_kdf_parameters(Bytes d) {
    // The version is two bytes, low byte first, so d[1] is the major part. A higher minor version
    // is accepted; a higher major one may change the layout and is refused.
    if (d.size() < 2 || d[1] > 1) return fail("KDF-Parameter haben eine unbekannte Version");
    KdfParameters p;
    std::optional<std::array<std::uint8_t, 16>> uuid;
    std::size_t pos = 2;
    for (;;) {
        if (pos >= d.size()) return fail("KDF-Parameter sind abgeschnitten");
        // An item is a type byte, a 4-byte key length, the key, a 4-byte value length and the
        // value. Type 0 stands alone and ends the dictionary; running out of bytes before it is an
        // error.
        const std::uint8_t type = d[pos++];
        if (type == 0) break;
        if (pos + 4 > d.size()) return fail("KDF-Parameter sind abgeschnitten");
        const auto key_size = le(d, pos, 4);
        pos += 4;
        // The length is compared with what is left, rather than added to pos, so a huge length
        // from the file cannot wrap around. The same form guards the value below.
        if (key_size > d.size() - pos) return fail("KDF-Parameter sind abgeschnitten");
        const std::string_view key(reinterpret_cast<const char*>(d.data() + pos), key_size);
        pos += key_size;
        if (pos + 4 > d.size()) return fail("KDF-Parameter sind abgeschnitten");
        const auto value_size = le(d, pos, 4);
        pos += 4;
        if (value_size > d.size() - pos) return fail("KDF-Parameter sind abgeschnitten");
        const Bytes value = d.subspan(pos, value_size);
        pos += value_size;
        // Checks the width before le() reads, since le() itself would run past a shorter value.
        auto number = [&](std::size_t width) -> Result<std::uint64_t> {
            if (value.size() != width) return fail("KDF-Parameter " + std::string(key) + " hat eine falsche Länge");
            return le(value, 0, width);
        };
        // A $UUID of another type or length is passed over like an unknown key, and the missing
        // method is then reported after the loop.
        if (key == "$UUID" && type == 0x42 && value.size() == 16) {
            uuid.emplace();
            std::memcpy(uuid->data(), value.data(), 16);
        } else if (key == "S" && type == 0x42) {
            p.salt.assign(value.begin(), value.end());
        } else if (key == "R" || key == "I" || key == "M") {
            // R (rounds of AES-KDF) and I (iterations of Argon2) share the field rounds, as a file
            // uses one method or the other. M is a number of bytes.
            auto n = number(8);
            if (!n) return std::unexpected(n.error());
            (key == "M" ? p.memory : p.rounds) = *n;
        } else if (key == "P" || key == "V") {
            auto n = number(4);
            if (!n) return std::unexpected(n.error());
            (key == "P" ? p.parallelism : p.version) = static_cast<std::uint32_t>(*n);
        } else if (key == "K" || key == "A") {
            // An empty secret or empty associated data does not change Argon2's input as used
            // here, so only a filled one has to be refused: transform_key does not pass it on and
            // would derive a wrong key.
            if (!value.empty()) return fail("Argon2 mit geheimem Schlüssel oder Zusatzdaten wird nicht unterstützt");
        }
    }
    if (!uuid) return fail("KDF-Parameter nennen kein Verfahren");
    if (same(*uuid, kAesKdfUuid))
        p.kdf = Kdf::AesKdf;
    else if (same(*uuid, kArgon2dUuid))
        p.kdf = Kdf::Argon2d;
    else if (same(*uuid, kArgon2idUuid))
        p.kdf = Kdf::Argon2id;
    else
        return fail("Unbekanntes Schlüsselableitungsverfahren");
    return p;
}

// Writes what parse_kdf_parameters reads. The first two bytes are version 0x0100 with the low byte
// first, so the reader finds 1 in d[1].
void write_kdf_parameters(std::vector<std::uint8_t>& out, const KdfParameters& p) {
    out.push_back(0x00);
    out.push_back(0x01);
    // For example V = 0x13 becomes 04, 01 00 00 00, the letter V, 04 00 00 00, 13 00 00 00.
    auto item = [&](std::uint8_t type, std::string_view key, Bytes value) {
        out.push_back(type);
        put_le(out, key.size(), 4);
        out.insert(out.end(), key.begin(), key.end());
        put_le(out, value.size(), 4);
        out.insert(out.end(), value.begin(), value.end());
    };
    auto number = [&](std::uint8_t type, std::string_view key, std::uint64_t v, std::size_t width) {
        std::vector<std::uint8_t> b;
        put_le(b, v, width);
        item(type, key, b);
    };
    const auto& uuid = p.kdf == Kdf::AesKdf ? kAesKdfUuid : p.kdf == Kdf::Argon2d ? kArgon2dUuid : kArgon2idUuid;
    item(0x42, "$UUID", uuid);
    item(0x42, "S", p.salt);
    if (p.kdf == Kdf::AesKdf) {
        number(0x05, "R", p.rounds, 8);
    } else {
        number(0x04, "P", p.parallelism, 4);
        number(0x05, "M", p.memory, 8);
        number(0x05, "I", p.rounds, 8);
        number(0x04, "V", p.version, 4);
    }
    out.push_back(0x00);
}

// Maps the id for both places that carry it: field 10 of the outer header in version 3.1 and field
// 1 of the inner header in version 4.
Result<InnerStream> stream_of(std::uint64_t id) {
    if (id == 2) return InnerStream::Salsa20;
    if (id == 3) return InnerStream::ChaCha20;
    if (id == 0) return fail("Geschützte Werte ohne Verschlüsselung werden nicht unterstützt");
    return fail("Unbekannte Verschlüsselung geschützter Werte (" + std::to_string(id) + ")");
}

// One message for both secrets, because composite_key merges them into one hash and a mismatch
// does not show which of them was wrong.
std::string wrong_key() { return "Falsches Passwort oder falsche Schlüsseldatei"; }

}  // namespace

// Walks the fields up to the end field, then checks the whole set, since fields may come in any
// order. What it returns has the lengths and KDF limits that decrypt and transform_key take for
// granted.
Result<OuterHeader> parse_outer_header(std::span<const std::uint8_t> file) {
    if (file.size() < 12) return fail("Keine KeePass-Datenbank: die Datei ist zu kurz");
    if (le(file, 0, 4) != kSignature1 || le(file, 4, 4) != kSignature2)
        return fail("Keine KeePass-Datenbank (KDBX): die Kennung am Dateianfang fehlt");
    OuterHeader h;
    // The minor number comes first: version 4.1 is stored as 01 00 04 00, giving 1 at offset 8 and
    // 4 at offset 10.
    h.minor = static_cast<std::uint16_t>(le(file, 8, 2));
    h.major = static_cast<std::uint16_t>(le(file, 10, 2));
    if (h.major < 3 || (h.major == 3 && h.minor < 1))
        return fail("KeePass-Datenbanken vor Version 3.1 werden nicht unterstützt");
    if (h.major > 4) return fail("KDBX-Version " + std::to_string(h.major) + " wird nicht unterstützt");
    const bool v4 = h.major == 4;
    // Version 4 widened the length of a field from 2 to 4 bytes; the id before it is one byte in
    // both.
    const std::size_t size_width = v4 ? 4 : 2;
    std::size_t pos = 12;
    bool have_cipher = false, have_kdf = false;
    std::vector<std::uint8_t> transform_seed;
    std::optional<std::uint64_t> transform_rounds;
    for (;;) {
        // Makes sure id and length can be read, and thereby that pos stays within the file, so the
        // subtraction in the size check below cannot wrap.
        if (pos + 1 + size_width > file.size()) return fail("Die Datei ist abgeschnitten: Kopfdaten" + at_byte(pos));
        const std::uint8_t id = file[pos];
        const std::uint64_t size = le(file, pos + 1, size_width);
        const std::size_t field_at = pos;
        pos += 1 + size_width;
        if (size > kMaxHeaderField)
            return fail("Die Datei ist beschädigt: Kopfdatenfeld " + std::to_string(id) + at_byte(field_at) + " ist zu groß (" +
                        std::to_string(size) + " Bytes)");
        if (size > file.size() - pos) return fail("Die Datei ist abgeschnitten: Kopfdatenfeld " + std::to_string(id) + at_byte(field_at));
        const Bytes data = file.subspan(pos, size);
        pos += size;
        switch (id) {
            // Taken after the end field's data, because the header's hash and HMAC cover that
            // field too and the payload follows right behind it.
            case 0: h.size = pos; break;
            case 2:
                if (same(data, kAesUuid))
                    h.cipher = Cipher::Aes256;
                else if (same(data, kChaChaUuid))
                    h.cipher = Cipher::ChaCha20;
                else if (same(data, kTwofishUuid))
                    return fail("Die Verschlüsselung Twofish wird nicht unterstützt: bitte in KeePassXC auf AES-256 oder ChaCha20 umstellen");
                else
                    return fail("Unbekannte Verschlüsselung der Datenbank");
                have_cipher = true;
                break;
            case 3:
                if (data.size() != 4 || le(data, 0, 4) > 1) return fail("Unbekannte Komprimierung der Datenbank");
                h.gzip = le(data, 0, 4) == 1;
                break;
            case 4: h.master_seed.assign(data.begin(), data.end()); break;
            case 5: transform_seed.assign(data.begin(), data.end()); break;
            case 6:
                if (data.size() != 8) return fail("Die Datei ist beschädigt: Rundenzahl der Schlüsselableitung");
                transform_rounds = le(data, 0, 8);
                break;
            case 7: h.iv.assign(data.begin(), data.end()); break;
            case 8:
                h.protected_stream_key.clear();
                // Cleared first, so a repeated field replaces the earlier key instead of being
                // appended to it.
                h.protected_stream_key.append(data.data(), data.size());
                break;
            case 9: h.stream_start_bytes.assign(data.begin(), data.end()); break;
            case 10: {
                if (data.size() != 4) return fail("Die Datei ist beschädigt: Verschlüsselung geschützter Werte");
                auto s = stream_of(le(data, 0, 4));
                if (!s) return std::unexpected(s.error());
                h.inner_stream = *s;
                break;
            }
            case 11: {
                auto kdf = parse_kdf_parameters(data);
                if (!kdf) return std::unexpected(kdf.error());
                h.kdf = std::move(*kdf);
                have_kdf = true;
                break;
            }
            default: break;  // public custom data and comments carry nothing we need
        }
        // The break inside the switch leaves only the switch, so the end field needs this second
        // test to end the loop.
        if (id == 0) break;
    }
    // Version 3.1 has no KDF dictionary: its seed and rounds come as fields 5 and 6 and are moved
    // into the same structure, so transform_key need not know the version. The start bytes are
    // required here because decrypt compares 32 of them.
    if (!v4) {
        if (transform_seed.empty() || !transform_rounds) return fail("Die Datei ist beschädigt: Schlüsselableitung fehlt");
        h.kdf.kdf = Kdf::AesKdf;
        h.kdf.salt = std::move(transform_seed);
        h.kdf.rounds = *transform_rounds;
        have_kdf = true;
        if (h.stream_start_bytes.size() != 32 || !h.inner_stream || h.protected_stream_key.empty())
            return fail("Die Datei ist beschädigt: Kopfdaten unvollständig");
    }
    // The seed must have exactly 32 bytes: decrypt copies that many from it without asking again.
    if (!have_cipher || !have_kdf || h.master_seed.size() != 32)
        return fail("Die Datei ist beschädigt: Kopfdaten unvollständig");
    // AES-CBC takes a 16-byte IV and ChaCha20 a 12-byte nonce. The check waits until here because
    // the IV field may come before the cipher field.
    if (h.iv.size() != (h.cipher == Cipher::Aes256 ? 16u : 12u)) return fail("Die Datei ist beschädigt: IV hat eine falsche Länge");
    const auto& k = h.kdf;
    if (k.kdf == Kdf::AesKdf && k.salt.size() != 32) return fail("Die Datei ist beschädigt: AES-KDF-Startwert");
    // Beyond these a file would keep the window busy for many minutes.
    if (k.kdf == Kdf::AesKdf && k.rounds > kMaxAesKdfRounds)
        return fail("Die Rundenzahl der Schlüsselableitung (AES-KDF) ist zu groß: " + std::to_string(k.rounds));
    if (k.kdf != Kdf::AesKdf && k.rounds > kMaxArgon2Iterations)
        return fail("Die Durchläufe der Schlüsselableitung (Argon2) sind zu viele: " + std::to_string(k.rounds));
    if (k.kdf != Kdf::AesKdf) {
        // Argon2 wants at least 8 bytes of salt, one lane and one pass, and takes the passes as a
        // 32-bit number. 0x10 and 0x13 are its two versions, 1.0 and 1.3.
        if (k.salt.size() < 8 || k.parallelism == 0 || k.rounds == 0 || k.rounds > 0xFFFFFFFFu ||
            (k.version != 0x10 && k.version != 0x13))
            return fail("Die Datei ist beschädigt: ungültige Argon2-Parameter");
        if (k.memory > kMaxArgon2Memory || k.parallelism > kMaxArgon2Parallelism)
            return fail("Argon2-Parameter der Datei sind zu groß (mehr als 2 GiB Speicher oder 64 Threads)");
        // Argon2 needs at least 8 blocks of 1 KiB per lane: with 4 lanes the memory must be 32 KiB
        // or more.
        if (k.memory / 1024 < 8ull * k.parallelism) return fail("Die Datei ist beschädigt: ungültige Argon2-Parameter");
    }
    return h;
}

// Reads the fields in front of the XML in a version 4 payload: one byte id, 4 bytes length, data.
// Unknown ids are skipped, and size tells the caller where the XML begins.
Result<InnerHeader> parse_inner_header(std::span<const std::uint8_t> p) {
    InnerHeader h;
    bool have_stream = false;
    std::size_t pos = 0;
    for (;;) {
        if (pos + 5 > p.size()) return fail("Die Datei ist beschädigt: innerer Kopf abgeschnitten" + at_byte(pos));
        const std::uint8_t id = p[pos];
        const std::uint64_t size = le(p, pos + 1, 4);
        pos += 5;
        if (size > p.size() - pos) return fail("Die Datei ist beschädigt: Feld des inneren Kopfs zu groß" + at_byte(pos - 5));
        const Bytes data = p.subspan(pos, size);
        pos += size;
        if (id == 0) break;
        if (id == 1) {
            if (data.size() != 4) return fail("Die Datei ist beschädigt: innerer Kopf");
            auto s = stream_of(le(data, 0, 4));
            if (!s) return std::unexpected(s.error());
            h.stream = *s;
            have_stream = true;
        } else if (id == 2) {
            h.stream_key.clear();
            h.stream_key.append(data.data(), data.size());
        } else if (id == 3) {
            // The first byte of an attachment is a flag and does not belong to the content. An
            // attachment of no bytes still has it, so a field without data is damaged.
            if (data.empty()) return fail("Die Datei ist beschädigt: leerer Anhang im inneren Kopf");
            WipedBuffer b(data.size());
            b.append(data.data() + 1, data.size() - 1);
            // The order of the file is kept, because the XML of version 4 refers to attachments by
            // their position in this list.
            h.binaries.push_back(std::move(b));
        }
    }
    if (!have_stream || h.stream_key.empty()) return fail("Die Datei ist beschädigt: innerer Kopf unvollständig");
    h.size = pos;
    return h;
}

// SHA-256 over the hash of the password followed by the key file's key. No password adds nothing,
// while an empty password adds the 32-byte hash of an empty string, so the two give different
// keys. key_file must be the key from key_file_key, not the file's raw content.
Result<WipedBuffer> composite_key(std::optional<std::string_view> password, const WipedBuffer* key_file) {
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    if (password) {
        WipedBuffer h = sha256({std::span(reinterpret_cast<const std::uint8_t*>(password->data()), password->size())});
        crypto_hash_sha256_update(&st, h.data(), h.size());
    }
    if (key_file) crypto_hash_sha256_update(&st, key_file->data(), key_file->size());
    WipedBuffer out(32);
    out.resize(32);
    crypto_hash_sha256_final(&st, out.data());
    sodium_memzero(&st, sizeof st);
    return out;
}

// Turns the composite key into the 32 bytes from which the cipher key and the HMAC base come, at
// the cost the parameters set. Reading and sealing share it, so equal parameters give equal keys.
Result<WipedBuffer> transform_key(const WipedBuffer& composite, const KdfParameters& kdf) {
    if (kdf.kdf == Kdf::AesKdf) return aes_kdf(composite, kdf.salt, kdf.rounds);
    WipedBuffer out(32);
    out.resize(32);
    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = 32;
    // The context's pointers are not const, but the default flags do not ask Argon2 to clear the
    // password, so the composite key stays usable.
    ctx.pwd = const_cast<std::uint8_t*>(composite.data());
    ctx.pwdlen = static_cast<std::uint32_t>(composite.size());
    ctx.salt = const_cast<std::uint8_t*>(kdf.salt.data());
    ctx.saltlen = static_cast<std::uint32_t>(kdf.salt.size());
    ctx.t_cost = static_cast<std::uint32_t>(kdf.rounds);
    // The file counts bytes and Argon2 counts KiB: 67108864 becomes 65536.
    ctx.m_cost = static_cast<std::uint32_t>(kdf.memory / 1024);
    // Lanes are part of the result and must match the file; threads only decide how many of them
    // run at once.
    ctx.lanes = kdf.parallelism;
    ctx.threads = kdf.parallelism;
    ctx.version = kdf.version;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    const int rc = argon2_ctx(&ctx, kdf.kdf == Kdf::Argon2d ? Argon2_d : Argon2_id);
    if (rc != ARGON2_OK) return fail(std::string("Argon2 fehlgeschlagen: ") + argon2_error_message(rc));
    return out;
}

// Tries the forms in a fixed order: KeePass XML, 32 raw bytes, 64 hex digits, and otherwise the
// SHA-256 of the content. The order decides the key, so changing it would lock out users of files
// that fit more than one form.
Result<WipedBuffer> key_file_key(std::span<const std::uint8_t> content) {
    const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
    // A cheap search before parsing. A file that merely contains this text but is not well-formed
    // XML with KeyFile as its root falls through to the other forms.
    if (text.find("<KeyFile") != std::string_view::npos && content.size() < (1u << 20)) {
        // Parsed in a wiped copy of its own, in place, so the key's digits stay in wiped memory.
        WipedBuffer copy = WipedBuffer::copy_of(text);
        pugi::xml_document doc;
        const bool parsed = static_cast<bool>(doc.load_buffer_inplace(copy.data(), copy.size(), pugi::parse_default));
        const pugi::xml_node root = doc.document_element();
        if (parsed && std::string_view(root.name()) == "KeyFile") {
            const std::string version = root.child("Meta").child("Version").text().get();
            const pugi::xml_node data = root.child("Key").child("Data");
            if (!data) return fail("Schlüsseldatei: das Feld Data fehlt");
            WipedBuffer digits;
            // Line breaks and spaces between the digits are layout, not key, and have to go before
            // the digits are counted or decoded.
            for (const char* c = data.text().get(); *c; ++c)
                if (!std::isspace(static_cast<unsigned char>(*c))) digits.push_back(*c);
            WipedBuffer key(64);
            if (version.starts_with("1.")) {
                // The buffer gets the largest size this many digits can decode to, and is then cut
                // to the size really decoded before the length is checked.
                key.resize(base64_max_decoded_size(digits.size()));
                auto n = base64_decode_into(digits.view(), key.data());
                if (!n) return fail("Schlüsseldatei: Data ist kein gültiges Base64");
                key.resize(*n);
                if (key.size() != 32) return fail("Schlüsseldatei: Schlüssel hat nicht 32 Bytes");
                return key;
            }
            if (version.starts_with("2.")) {
                if (digits.size() != 64) return fail("Schlüsseldatei: Schlüssel hat nicht 32 Bytes");
                key.resize(32);
                // Two digits make a byte, the high one first: A7 gives 10 * 16 + 7 = 167.
                for (std::size_t i = 0; i < 32; ++i) {
                    auto nib = [](char c) -> int {
                        if (c >= '0' && c <= '9') return c - '0';
                        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
                        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
                        return -1;
                    };
                    const int hi = nib(digits.view()[2 * i]), lo = nib(digits.view()[2 * i + 1]);
                    if (hi < 0 || lo < 0) return fail("Schlüsseldatei: Data ist kein gültiges Hex");
                    key.data()[i] = static_cast<std::uint8_t>(hi * 16 + lo);
                }
                // The checksum is optional: the first 4 bytes of the key's SHA-256 as 8 hex
                // digits. It catches a typing error here, which would otherwise look like a wrong
                // password.
                if (const pugi::xml_attribute hash = data.attribute("Hash")) {
                    WipedBuffer digest = sha256({key.bytes()});
                    if (ascii_lower(hash.value()) != hex_encode(digest.bytes().first(4)))
                        return fail("Schlüsseldatei: Prüfsumme stimmt nicht");
                }
                return key;
            }
            // A KeyFile of an unknown version is refused rather than hashed as an ordinary file,
            // which would give a key that opens nothing.
            return fail("Schlüsseldatei: unbekannte Version " + version);
        }
    }
    // Exactly 32 bytes are taken as the key itself, without hashing.
    if (content.size() == 32) {
        WipedBuffer key(32);
        key.append(content.data(), 32);
        return key;
    }
    // 64 characters that are not hex go on to the hash below. So does a hex key followed by a line
    // break, as that makes 65 bytes.
    if (content.size() == 64) {
        if (auto decoded = hex_decode(text)) {
            WipedBuffer key(32);
            key.append(decoded->data(), decoded->size());
            // The decoded key sits in an ordinary container, so it is wiped by hand after the
            // copy.
            sodium_memzero(decoded->data(), decoded->size());
            return key;
        }
    }
    return sha256({content});
}

// Reads at most 64 MiB and tells a file that is too large from one that cannot be read.
Result<WipedBuffer> read_key_file(const std::string& path) {
    auto content = read_secret_file(path, 64u << 20);
    if (!content) {
        if (content.error().too_large) return fail("Schlüsseldatei ist zu groß");
        return fail("Schlüsseldatei nicht lesbar: " + content.error().text);
    }
    return key_file_key(content->bytes());
}

// Checks before it trusts: in version 4 the header hash, the header HMAC and each block's HMAC
// come before decryption; version 3.1 can check its start bytes and block hashes only afterwards.
// The order also decides which message the user sees, damage or wrong password.
Result<Decrypted> decrypt(std::span<const std::uint8_t> file, const WipedBuffer& composite) {
    auto parsed = parse_outer_header(file);
    if (!parsed) return std::unexpected(parsed.error());
    Decrypted d;
    d.header = std::move(*parsed);
    const OuterHeader& h = d.header;
    const bool v4 = h.major == 4;
    std::size_t pos = h.size;
    if (v4) {
        // Behind a version 4 header stand 32 bytes of SHA-256 and 32 bytes of HMAC.
        if (file.size() - pos < 64) return fail("Die Datei ist abgeschnitten" + at_byte(file.size()));
        // This hash needs no key, so a damaged header is reported before the slow key derivation
        // and is not mistaken for a wrong password.
        WipedBuffer digest = sha256({file.first(h.size)});
        if (std::memcmp(digest.data(), file.data() + pos, 32) != 0)
            return fail("Die Datei ist beschädigt: Prüfsumme der Kopfdaten stimmt nicht");
    }
    auto transformed = transform_key(composite, h.kdf);
    if (!transformed) return std::unexpected(transformed.error());
    WipedBuffer key = sha256({h.master_seed, transformed->bytes()});

    WipedBuffer ciphertext;
    if (v4) {
        // 32 bytes of seed, 32 of derived key and the byte 1 make 65. This gives the HMAC base,
        // apart from the cipher key above, which is the SHA-256 of the first two parts.
        WipedBuffer material(65);
        material.append(h.master_seed.data(), 32);
        material.append(transformed->data(), 32);
        material.push_back('\x01');
        WipedBuffer hmac_base = sha512({material.bytes()});
        const auto header_mac = block_hmac(hmac_base, ~0ull, file.first(h.size), std::nullopt);
        if (!header_mac) return std::unexpected(header_mac.error());
        // The header's plain hash already matched, so a different MAC here points to the key and
        // not to damage.
        if (sodium_memcmp(header_mac->data(), file.data() + pos + 32, 32) != 0) return fail(wrong_key());
        pos += 64;
        ciphertext.reserve(file.size() - pos);
        for (std::uint64_t index = 0;; ++index) {
            // A block is 32 bytes of MAC, 4 bytes of size and the data, so 36 bytes must be there
            // even for the empty last block.
            if (file.size() - pos < 36) return fail("Die Datei ist abgeschnitten: Block" + at_byte(pos));
            const std::uint64_t size = le(file, pos + 32, 4);
            if (size > file.size() - pos - 36) return fail("Die Datei ist abgeschnitten: Block" + at_byte(pos));
            const Bytes data = file.subspan(pos + 36, size);
            const auto mac = block_hmac(hmac_base, index, data, static_cast<std::uint32_t>(size));
            if (!mac) return std::unexpected(mac.error());
            // Checked before the data is appended, so no byte reaches the cipher without a valid
            // MAC.
            if (sodium_memcmp(mac->data(), file.data() + pos, 32) != 0) return fail("Die Datei ist beschädigt: beschädigter Block" + at_byte(pos));
            pos += 36 + size;
            // The empty block ends the payload, and the test comes after its MAC was checked. A
            // file cut between two blocks therefore fails instead of passing as a shorter one.
            if (size == 0) break;
            ciphertext.append(data.data(), data.size());
        }
    }
    // Version 3.1 encrypts the rest of the file as one piece; its blocks lie inside the plaintext.
    const Bytes body = v4 ? ciphertext.bytes() : file.subspan(pos);
    WipedBuffer plain;
    if (h.cipher == Cipher::Aes256) {
        auto out = aes256_cbc(key.bytes(), h.iv, body, false);
        // In version 4 the key is already proven, so a failure means damage. In version 3.1
        // nothing has been checked yet, and wrong padding is the usual first sign of a wrong key.
        if (!out) return fail(v4 ? "Die Datei ist beschädigt: Entschlüsselung fehlgeschlagen" : wrong_key());
        plain = std::move(*out);
    } else {
        plain.resize(body.size());
        chacha20(key.bytes(), h.iv, body, plain.data());
    }

    WipedBuffer stream;
    if (!v4) {
        // Version 3.1 repeats the header's start bytes at the front of the plaintext. This is its
        // test of the key, needed because wrong padding can fit by chance.
        if (plain.size() < 32 || std::memcmp(plain.data(), h.stream_start_bytes.data(), 32) != 0) return fail(wrong_key());
        std::size_t at = 32;
        stream.reserve(plain.size());
        for (;;) {
            // CBC keeps offsets, so a position in the plaintext plus the header's size is the
            // position in the file, which the messages name.
            const std::size_t block_at = h.size + at;
            // Here a block is 4 bytes of number, 32 of SHA-256 and 4 of size, then the data; hence
            // the offsets 4, 36 and 40.
            if (plain.size() - at < 40) return fail("Die Datei ist abgeschnitten: Block" + at_byte(block_at));
            const std::uint64_t size = le(plain.bytes(), at + 36, 4);
            if (size > plain.size() - at - 40) return fail("Die Datei ist abgeschnitten: Block" + at_byte(block_at));
            const Bytes data = plain.bytes().subspan(at + 40, size);
            if (size == 0) break;
            WipedBuffer digest = sha256({data});
            if (std::memcmp(digest.data(), plain.data() + at + 4, 32) != 0)
                return fail("Die Datei ist beschädigt: beschädigter Block" + at_byte(block_at));
            stream.append(data.data(), data.size());
            at += 40 + size;
        }
    } else {
        stream = std::move(plain);
    }
    if (h.gzip) {
        auto unpacked = gunzip(stream.bytes());
        if (!unpacked) return std::unexpected(unpacked.error());
        stream = std::move(*unpacked);
    }
    // In version 4 the inner header is part of the packed payload, so it can be read only after
    // unpacking. It carries what version 3.1 keeps in the outer header.
    if (v4) {
        auto inner = parse_inner_header(stream.bytes());
        if (!inner) return std::unexpected(inner.error());
        d.stream = inner->stream;
        d.stream_key = std::move(inner->stream_key);
        d.binaries = std::move(inner->binaries);
        // The XML stays where it is, behind the inner header, in the same wiped buffer.
        d.xml = std::move(stream);
        d.xml_at = inner->size;
    } else {
        // Safe to dereference: parse_outer_header refuses a version 3.1 file without this field.
        d.stream = *h.inner_stream;
        d.stream_key.append(h.protected_stream_key.data(), h.protected_stream_key.size());
        d.xml = std::move(stream);
    }
    return d;
}

// Salsa20 takes the SHA-256 of the key and a fixed nonce. ChaCha20 takes the SHA-512 and uses its
// bytes 0 to 31 as key and 32 to 43 as nonce.
Result<ProtectedStream> ProtectedStream::open(InnerStream stream, std::span<const std::uint8_t> key) {
    ProtectedStream s;
    s.stream_ = stream;
    if (stream == InnerStream::Salsa20) {
        WipedBuffer k = sha256({key});
        std::memcpy(s.key_.data(), k.data(), 32);
        std::memcpy(s.nonce_.data(), kSalsaNonce.data(), 8);
    } else {
        WipedBuffer k = sha512({key});
        std::memcpy(s.key_.data(), k.data(), 32);
        std::memcpy(s.nonce_.data(), k.data() + 32, 12);
    }
    return s;
}

// Both the key and the buffered piece of key stream would reveal protected values, so both are
// cleared.
ProtectedStream::~ProtectedStream() {
    sodium_memzero(key_.data(), key_.size());
    sodium_memzero(block_.data(), block_.size());
}

// Works in place and does not touch the position, so data must begin on a 64-byte boundary of the
// stream; apply sees to that.
void ProtectedStream::xor_blocks(std::uint8_t* data, std::size_t size, std::uint64_t first_block) const {
    if (stream_ == InnerStream::Salsa20)
        crypto_stream_salsa20_xor_ic(data, data, size, nonce_.data(), first_block, key_.data());
    else
        crypto_stream_chacha20_ietf_xor_ic(data, data, size, nonce_.data(), static_cast<std::uint32_t>(first_block), key_.data());
}

// Encrypts or decrypts in place and moves the position on. Values must be passed in the order they
// have in the XML, none left out or passed twice, or all later ones come out wrong. After 10
// bytes, a call with 100 takes 54 from block 0 and 46 from block 1 and ends at position 110.
void ProtectedStream::apply(std::span<std::uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const std::uint64_t block = position_ / 64;
        const std::size_t at = static_cast<std::size_t>(position_ % 64);
        const std::size_t left = data.size() - done;
        if (at == 0 && left >= 64) {
            // Whole blocks straight from the cipher.
            const std::size_t whole = left / 64 * 64;
            xor_blocks(data.data() + done, whole, block);
            done += whole;
            position_ += whole;
            continue;
        }
        // The key stream of the last partly used block is kept, so several short values in one
        // block cost one cipher call.
        if (block != block_number_) {
            // XOR over zeros leaves the bare key stream in the buffer.
            block_.fill(0);
            xor_blocks(block_.data(), block_.size(), block);
            block_number_ = block;
        }
        const std::size_t n = std::min(64 - at, left);
        for (std::size_t i = 0; i < n; ++i) data[done + i] ^= block_[at + i];
        done += n;
        position_ += n;
    }
}

// Writes the fields parse_inner_header reads, and the end field last. The XML has to follow
// directly behind it in the payload given to seal.
void write_inner_header(WipedBuffer& out, std::span<const std::uint8_t> stream_key,
                        const std::vector<const WipedBuffer*>& binaries) {
    // The length is the sum of the parts, so flag and attachment form one field without being
    // joined in another copy: 5 bytes of content give 03, 06 00 00 00, 01 and the 5 bytes.
    auto field = [&](std::uint8_t id, std::initializer_list<Bytes> parts) {
        std::size_t size = 0;
        for (Bytes p : parts) size += p.size();
        out.push_back(static_cast<char>(id));
        std::string sz;
        put_le(sz, size, 4);
        out.append(sz);
        for (Bytes p : parts) out.append(p.data(), p.size());
    };
    // Id 3 is ChaCha20, so the protected values in the XML must be encrypted with a
    // ProtectedStream opened for ChaCha20 and this same stream_key.
    const std::array<std::uint8_t, 4> chacha{3, 0, 0, 0};
    field(1, {chacha});
    field(2, {stream_key});
    const std::array<std::uint8_t, 1> protected_flag{1};
    for (const WipedBuffer* b : binaries) field(3, {protected_flag, b->bytes()});
    field(0, {});
}

// Packs, encrypts and signs a payload that already holds the inner header and the XML. Each step
// uses the functions decrypt uses, so a change to one side has to be made on the other.
Result<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> inner_payload, const WipedBuffer& composite,
                                       const SealOptions& options) {
    KdfParameters kdf = options.kdf;
    std::vector<std::uint8_t> master_seed(32), iv(options.cipher == Cipher::Aes256 ? 16 : 12);
    // A salt from the options gives only its length: the loop below fills it anew together with
    // seed and IV, so two saves do not share a cipher key or nonce by design.
    if (kdf.salt.empty()) kdf.salt.resize(32);
    for (auto* part : {&master_seed, &iv, &kdf.salt})
        if (auto r = platform::fill_random(*part); !r) return std::unexpected(r.error());

    std::vector<std::uint8_t> out;
    put_le(out, kSignature1, 4);
    put_le(out, kSignature2, 4);
    // Minor 0, then major 4: version 4.0.
    put_le(out, 0, 2);
    put_le(out, 4, 2);
    auto field = [&](std::uint8_t id, Bytes data) {
        out.push_back(id);
        put_le(out, data.size(), 4);
        out.insert(out.end(), data.begin(), data.end());
    };
    field(2, options.cipher == Cipher::Aes256 ? Bytes(kAesUuid) : Bytes(kChaChaUuid));
    const std::array<std::uint8_t, 4> gzip_flag{1, 0, 0, 0};
    field(3, gzip_flag);
    field(4, master_seed);
    field(7, iv);
    std::vector<std::uint8_t> kdf_bytes;
    write_kdf_parameters(kdf_bytes, kdf);
    field(11, kdf_bytes);
    const std::array<std::uint8_t, 4> end{'\r', '\n', '\r', '\n'};
    // The end field's four bytes count as header, so header_size is taken after it; hash and HMAC
    // cover exactly these bytes.
    field(0, end);
    const std::size_t header_size = out.size();

    auto transformed = transform_key(composite, kdf);
    if (!transformed) return std::unexpected(transformed.error());
    WipedBuffer key = sha256({master_seed, transformed->bytes()});
    WipedBuffer material(65);
    material.append(master_seed.data(), 32);
    material.append(transformed->data(), 32);
    material.push_back('\x01');
    WipedBuffer hmac_base = sha512({material.bytes()});

    WipedBuffer digest = sha256({Bytes(out).first(header_size)});
    out.insert(out.end(), digest.data(), digest.data() + 32);
    // The view is taken from out again, since the insert above may have moved the vector's memory.
    const auto header_mac = block_hmac(hmac_base, ~0ull, Bytes(out).first(header_size), std::nullopt);
    if (!header_mac) return std::unexpected(header_mac.error());
    out.insert(out.end(), header_mac->begin(), header_mac->end());

    // Packed before encryption, as ciphertext hardly shrinks. The gzip flag written above must
    // match this.
    auto packed = gzip(inner_payload);
    if (!packed) return std::unexpected(packed.error());
    std::vector<std::uint8_t> encrypted;
    if (options.cipher == Cipher::Aes256) {
        auto e = aes256_cbc(key.bytes(), iv, packed->bytes(), true);
        if (!e) return fail("Verschlüsselung fehlgeschlagen");
        encrypted.assign(e->data(), e->data() + e->size());
    } else {
        encrypted.resize(packed->size());
        chacha20(key.bytes(), iv, packed->bytes(), encrypted.data());
    }
    std::size_t at = 0;
    // 2.5 MiB of ciphertext give blocks of 1, 1 and 0.5 MiB and then an empty one. The loop ends
    // only after writing that empty block with its own MAC, which the reader needs to see the end.
    for (std::uint64_t index = 0;; ++index) {
        const std::size_t size = std::min(kBlockSize, encrypted.size() - at);
        const Bytes data = Bytes(encrypted).subspan(at, size);
        const auto mac = block_hmac(hmac_base, index, data, static_cast<std::uint32_t>(size));
        if (!mac) return std::unexpected(mac.error());
        out.insert(out.end(), mac->begin(), mac->end());
        put_le(out, size, 4);
        out.insert(out.end(), data.begin(), data.end());
        at += size;
        if (size == 0) break;
    }
    return out;
}

// KDBX 4 counts seconds from the year 1: 62135596800 becomes 0, and earlier times become negative.
std::int64_t kdbx_seconds_to_unix(std::int64_t seconds) { return seconds - kUnixEpochInKdbxSeconds; }
std::int64_t unix_to_kdbx_seconds(std::int64_t unix_time) { return unix_time + kUnixEpochInKdbxSeconds; }

}  // namespace kelvara::kdbx
