/*
 * Computes a keyed 64-bit hash in one pass, holding no state between calls. One template does the
 * work: it mixes the key into four words, absorbs the data in 8-byte blocks, then folds the words
 * together. The two public functions differ only in their round counts.
 */
#include "util/siphash.hpp"

#include <bit>

namespace kelvara {
namespace {

// Assembling from the highest byte down gives the same value on any host byte order and needs no
// alignment; p must have 8 readable bytes.
std::uint64_t load_le64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
};

template <int CompressionRounds, int FinalizationRounds>
std::uint64_t siphash(SipHashKey key, std::span<const std::uint8_t> data) {
    const std::uint64_t k0 = load_le64(key.data());
    const std::uint64_t k1 = load_le64(key.data() + 8);
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
               k1 ^ 0x7465646279746573ULL};

    auto absorb = [&](std::uint64_t m) {
        s.v3 ^= m;
        for (int i = 0; i < CompressionRounds; ++i) s.round();
        s.v0 ^= m;
    };

    // Rounds down to whole blocks: 20 bytes give 16, leaving 4 for the last block.
    const std::size_t full = data.size() / 8 * 8;
    for (std::size_t i = 0; i < full; i += 8) absorb(load_le64(data.data() + i));

    // Last block: the remaining bytes, and the length's low byte at the top.
    std::uint64_t last = static_cast<std::uint64_t>(data.size() & 0xFF) << 56;
    // At most 7 bytes remain, so the shift stops at 48 and never touches the length byte.
    for (std::size_t i = full; i < data.size(); ++i) last |= static_cast<std::uint64_t>(data[i]) << (8 * (i - full));
    // Runs even for empty data or an exact multiple of 8, so the length always counts.
    absorb(last);

    s.v2 ^= 0xFF;
    for (int i = 0; i < FinalizationRounds; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

std::uint64_t siphash_1_3(SipHashKey key, std::span<const std::uint8_t> data) { return siphash<1, 3>(key, data); }
std::uint64_t siphash_2_4(SipHashKey key, std::span<const std::uint8_t> data) { return siphash<2, 4>(key, data); }

}  // namespace kelvara
