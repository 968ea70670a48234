#pragma once
// SipHash (Aumasson and Bernstein) keyed 64-bit hashes. SipHash-1-3 hashes passwords into the
// per-run reuse table of the security check; SipHash-2-4 shares the code and lets the tests
// compare against libsodium's crypto_shorthash.
#include <cstdint>
#include <span>
#include <string_view>

namespace kelvara {

inline constexpr std::size_t kSipHashKeySize = 16;
using SipHashKey = std::span<const std::uint8_t, kSipHashKeySize>;

std::uint64_t siphash_1_3(SipHashKey key, std::span<const std::uint8_t> data);
std::uint64_t siphash_2_4(SipHashKey key, std::span<const std::uint8_t> data);

inline std::uint64_t siphash_1_3(SipHashKey key, std::string_view text) {
    return siphash_1_3(key, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace kelvara
