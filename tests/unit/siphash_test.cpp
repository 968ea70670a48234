/*
 * Checks the two SipHash variants against fixed values and, for SipHash-2-4, against libsodium for
 * lengths from 0 to 64 bytes. Key and messages are bytes counting up from 0, so a length alone
 * describes a case. A last test changes the key to show that it takes part in the result.
 */
#include "util/siphash.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <numeric>
#include <vector>

namespace kelvara {
namespace {

std::array<std::uint8_t, 16> counting_key() {
    std::array<std::uint8_t, 16> key{};
    std::iota(key.begin(), key.end(), std::uint8_t{0});
    return key;
}

std::vector<std::uint8_t> counting_message(std::size_t n) {
    std::vector<std::uint8_t> message(n);
    std::iota(message.begin(), message.end(), std::uint8_t{0});
    return message;
}

// Key 00..0f, message 00..(n-1). Computed with an independent Python implementation that
// reproduces the SipHash paper's vector and CPython's built-in siphash13 (zero key); the
// empty-message value is also the first published SipHash-1-3 vector.
TEST(SipHash13, ReferenceVectors) {
    // The hash works on blocks of eight bytes, so the lengths sit just below, on and above block
    // boundaries.
    const struct {
        std::size_t length;
        std::uint64_t hash;
    } cases[] = {{0, 0xabac0158050fc4dcULL},  {1, 0xc9f49bf37d57ca93ULL},  {7, 0xd3927d989bb11140ULL},
                 {8, 0x369095118d299a8eULL},  {9, 0x25a48eb36c063de4ULL},  {15, 0xd320d86d2a519956ULL},
                 {16, 0xcc4fdd1a7d908b66ULL}, {63, 0x9d199062b7bbb3a8ULL}};
    const auto key = counting_key();
    for (const auto& c : cases) EXPECT_EQ(siphash_1_3(key, counting_message(c.length)), c.hash) << c.length;
    EXPECT_EQ(siphash_1_3(key, std::string_view("Passwort-ÄÖÜ")), 0xf430d40df20ebbc8ULL);
}

TEST(SipHash24, PaperVectorAndLibsodiumAgree) {
    const auto key = counting_key();
    EXPECT_EQ(siphash_2_4(key, counting_message(15)), 0xa129ca6149be45e5ULL);
    // sodium_init returns 1 when the library is already set up, so only a negative value is a
    // failure.
    ASSERT_GE(sodium_init(), 0);
    for (std::size_t n = 0; n <= 64; ++n) {
        const auto message = counting_message(n);
        std::array<std::uint8_t, crypto_shorthash_BYTES> out{};
        crypto_shorthash(out.data(), message.data(), message.size(), key.data());
        std::uint64_t expected = 0;
        // libsodium writes the hash lowest byte first. Starting with byte 7 moves it to the top.
        for (int i = 7; i >= 0; --i) expected = (expected << 8) | out[static_cast<std::size_t>(i)];
        EXPECT_EQ(siphash_2_4(key, message), expected) << n;
    }
}

TEST(SipHash13, KeyChangesTheHash) {
    auto key = counting_key();
    const auto before = siphash_1_3(key, std::string_view("hunter2"));
    // Turns the last key byte from 0x0f into 0x0e, a single bit.
    key[15] ^= 1;
    EXPECT_NE(siphash_1_3(key, std::string_view("hunter2")), before);
}

}  // namespace
}  // namespace kelvara
