/*
 * Derives key bytes from a password and a salt. Both go through SHA-512 first; each 32-byte block
 * is then the XOR of one costly bcrypt_hash result per round. The Blowfish state those hashes key
 * lives for a single bcrypt_hash call and is wiped when it ends. The finished blocks are
 * interleaved in the output instead of being joined end to end.
 */
#include "remote/bcrypt_pbkdf.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <sodium.h>

#include "secrets/secret_memory.hpp"

namespace kelvara {
namespace {

// The first 18 words start p, the other 1024 the four boxes in s; the constructor splits them at
// that point.
constexpr std::uint32_t kInitialWords[18 + 4 * 256] = {
#include "remote/blowfish_pi.inc"
};

struct Blowfish {
    std::uint32_t p[18];
    std::uint32_t s[4][256];

    Blowfish() {
        std::memcpy(p, kInitialWords, sizeof p);
        std::memcpy(s, kInitialWords + 18, sizeof s);
    }
    ~Blowfish() { wipe(this, sizeof *this); }
    Blowfish(const Blowfish&) = delete;
    Blowfish& operator=(const Blowfish&) = delete;

    std::uint32_t f(std::uint32_t x) const {
        // Each byte of x picks a word from its own box. The sums wrap modulo 2^32, which the
        // cipher relies on.
        return ((s[0][x >> 24] + s[1][(x >> 16) & 0xff]) ^ s[2][(x >> 8) & 0xff]) + s[3][x & 0xff];
    }

    void encrypt(std::uint32_t& left, std::uint32_t& right) const {
        std::uint32_t l = left ^ p[0];
        std::uint32_t r = right;
        for (int i = 1; i <= 16; i += 2) {
            r ^= f(l) ^ p[i];
            l ^= f(r) ^ p[i + 1];
        }
        // The loop does two rounds per pass instead of swapping the halves after each, so the
        // exchange is made once, here.
        left = r ^ p[17];
        right = l;
    }

    // The key schedule; with `data` the salted variant ("expandstate"), without it the plain one.
    void expand(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
        std::size_t k = 0;
        // The key repeats until all 18 words are covered: a 64-byte key gives 16 words, so p[16]
        // and p[17] take its first eight bytes again.
        for (std::uint32_t& word : p) word ^= next_word(key, k);
        std::size_t d = 0;
        std::uint32_t left = 0, right = 0;
        // left and right carry over from step to step, and encrypt() already uses the entries
        // replaced so far. Each new pair therefore depends on those before it, and the order, p
        // first and then the boxes, is part of the result.
        const auto step = [&](std::uint32_t& a, std::uint32_t& b) {
            if (!data.empty()) {
                left ^= next_word(data, d);
                right ^= next_word(data, d);
            }
            encrypt(left, right);
            a = left;
            b = right;
        };
        for (int i = 0; i < 18; i += 2) step(p[i], p[i + 1]);
        for (auto& box : s)
            for (int i = 0; i < 256; i += 2) step(box[i], box[i + 1]);
    }

    // Four bytes, big-endian, cycling through `bytes`.
    static std::uint32_t next_word(std::span<const std::uint8_t> bytes, std::size_t& at) {
        std::uint32_t word = 0;
        for (int i = 0; i < 4; ++i) {
            // The read comes before the wrap, so `bytes` must not be empty.
            word = (word << 8) | bytes[at];
            at = at + 1 == bytes.size() ? 0 : at + 1;
        }
        return word;
    }
};

constexpr std::size_t kHashSize = 32;
using Sha512 = std::array<std::uint8_t, crypto_hash_sha512_BYTES>;

void bcrypt_hash(const Sha512& password, const Sha512& salt, std::span<std::uint8_t, kHashSize> out) {
    Blowfish state;
    state.expand(password, salt);
    // Each expand() starts from the tables the last one left, so the passes cannot be merged or
    // reordered. This loop is where the deliberate cost lies.
    for (int i = 0; i < 64; ++i) {
        state.expand(salt, {});
        state.expand(password, {});
    }
    static constexpr char kText[] = "OxychromaticBlowfishSwatDynamite";
    std::uint32_t words[8];
    std::size_t at = 0;
    // `at` runs on from word to word, so the eight words take the 32 characters in order; the
    // terminating zero stays out.
    for (std::uint32_t& word : words)
        word = Blowfish::next_word({reinterpret_cast<const std::uint8_t*>(kText), kHashSize}, at);
    for (int i = 0; i < 64; ++i)
        for (int w = 0; w < 8; w += 2) state.encrypt(words[w], words[w + 1]);
    // The words leave little-endian although they were read big-endian: 0x11223344 is stored as 44
    // 33 22 11.
    for (int w = 0; w < 8; ++w)
        for (int b = 0; b < 4; ++b) out[4 * w + b] = static_cast<std::uint8_t>(words[w] >> (8 * b));
    wipe(words, sizeof words);
}

}  // namespace

bool bcrypt_pbkdf(std::string_view password, std::span<const std::uint8_t> salt, std::uint32_t rounds,
                  std::span<std::uint8_t> out) {
    if (rounds == 0 || password.empty() || salt.empty() || out.empty() || out.size() > kHashSize * kHashSize)
        return false;
    // Rounded up, the number of blocks needed, and then the bytes each supplies: 48 output bytes
    // give a stride of 2 and 24 bytes per block.
    const std::size_t stride = (out.size() + kHashSize - 1) / kHashSize;
    const std::size_t per_block = (out.size() + stride - 1) / stride;

    Sha512 password_hash, salt_hash;
    crypto_hash_sha512(password_hash.data(), reinterpret_cast<const unsigned char*>(password.data()), password.size());
    std::array<std::uint8_t, kHashSize> block, hash;
    WipedBuffer counted_salt(salt.size() + 4);
    counted_salt.append(salt.data(), salt.size());
    counted_salt.resize(salt.size() + 4);

    std::size_t left = out.size();
    for (std::uint32_t count = 1; left > 0; ++count) {
        // The block number, from 1, follows the salt in big-endian order and makes each block's
        // first hash differ.
        for (int b = 0; b < 4; ++b) counted_salt.data()[salt.size() + b] = static_cast<std::uint8_t>(count >> (24 - 8 * b));
        crypto_hash_sha512(salt_hash.data(), counted_salt.data(), counted_salt.size());
        bcrypt_hash(password_hash, salt_hash, hash);
        block = hash;
        // The first hash is already in `block`, so this starts at 1. Later rounds take the
        // previous hash as their salt.
        for (std::uint32_t round = 1; round < rounds; ++round) {
            crypto_hash_sha512(salt_hash.data(), hash.data(), hash.size());
            bcrypt_hash(password_hash, salt_hash, hash);
            for (std::size_t i = 0; i < kHashSize; ++i) block[i] ^= hash[i];
        }
        // Unlike PBKDF2, block n supplies bytes n, n + stride, n + 2·stride, …
        std::size_t written = 0;
        for (; written < std::min(per_block, left); ++written) {
            const std::size_t target = written * stride + (count - 1);
            // With 97 output bytes, stride 4 and 25 bytes per block, the 25th byte of block 2
            // would land on index 97, so that block ends at 24. Subtracting just what was written
            // keeps `left` exact.
            if (target >= out.size()) break;
            out[target] = block[written];
        }
        left -= written;
    }
    wipe(password_hash.data(), password_hash.size());
    wipe(salt_hash.data(), salt_hash.size());
    wipe(block.data(), block.size());
    wipe(hash.data(), hash.size());
    return true;
}

}  // namespace kelvara
