/*
 * Checks PairedOpening against libsodium by sealing random messages, altering one part of a copy
 * and asking both to open it. libsodium's verdict is first held to the expected one, open only
 * when nothing changed, and then serves as the measure for both ways of running the opening. Each
 * run works on its own copy of the sealed bytes, because the opening writes its result over the
 * ciphertext. The final comparison reads that same buffer: the message after a success, the
 * untouched ciphertext after a refusal.
 */
#include "vault/paired_opening.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace kelvara {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An empty vector may hand out a null data(), so nothing is drawn for size 0.
Bytes random_bytes(std::size_t size) {
    Bytes bytes(size);
    if (size) randombytes_buf(bytes.data(), bytes.size());
    return bytes;
}

// The opening on two threads and on one agrees with libsodium's XChaCha20-Poly1305 (IETF) on
// every length around ChaCha20's and Poly1305's blocks, with and without additional data; a
// changed tag, ciphertext or additional data is refused by all of them, with nothing decrypted.
TEST(VaultPairedOpening, AgreesWithLibsodium) {
    ASSERT_GE(sodium_init(), 0);
    const Bytes key = random_bytes(32), nonce = random_bytes(24);
    enum class Change { None, Tag, Ciphertext, Additional };
    // The last length is 196708 bytes: three whole runs of 65536 and a remainder of 100.
    for (const std::size_t length : {0, 1, 15, 16, 63, 64, 65, 3 * 65536 + 100}) {
        for (const Bytes& additional : {Bytes{}, Bytes{'k', 'o', 'p', 'f'}}) {
            const Bytes message = random_bytes(length);
            Bytes sealed(length + 16);
            crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), nullptr, message.data(), message.size(),
                                                       additional.data(), additional.size(), nullptr, nonce.data(),
                                                       key.data());
            for (const Change change : {Change::None, Change::Tag, Change::Ciphertext, Change::Additional}) {
                // With no ciphertext, index length / 2 would be 0 and hit the tag instead.
                if (change == Change::Ciphertext && length == 0) continue;
                Bytes changed = sealed, changed_additional = additional;
                // The tag fills the 16 bytes from index length on, so this flips a bit in its
                // fourth byte.
                if (change == Change::Tag) changed[length + 3] ^= 0x10;
                if (change == Change::Ciphertext) changed[length / 2] ^= 0x01;
                // Appending works for the empty case too: no additional data becomes one byte, and
                // the four bytes become five.
                if (change == Change::Additional) changed_additional.push_back('!');
                // The spare byte keeps data() usable as a pointer when length is 0.
                Bytes out(length + 1);
                unsigned long long out_length = 0;
                const bool libsodium_opens =
                    crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &out_length, nullptr, changed.data(),
                                                               changed.size(), changed_additional.data(),
                                                               changed_additional.size(), nonce.data(), key.data()) == 0;
                EXPECT_EQ(libsodium_opens, change == Change::None) << length;
                for (const bool two_threads : {true, false}) {
                    Bytes buffer = changed;
                    PairedOpening opening({buffer.data(), length},
                                          std::span<const std::uint8_t, 16>(buffer.data() + length, 16),
                                          changed_additional, std::span<const std::uint8_t, 24>(nonce.data(), 24),
                                          std::span<const std::uint8_t, 32>(key.data(), 32));
                    bool authentic = false, decrypted = false;
                    if (two_threads) {
                        // Both halves run at once on one object. The flag authentic is written by
                        // the other thread and may be read only after join().
                        std::thread authenticator([&] { authentic = opening.authenticate(); });
                        decrypted = opening.decrypt();
                        authenticator.join();
                    } else {
                        authentic = decrypted = opening.open_on_one_thread();
                    }
                    const std::string what = std::to_string(length) + (two_threads ? " zwei" : " eins");
                    EXPECT_EQ(authentic, libsodium_opens) << what;
                    EXPECT_EQ(decrypted, libsodium_opens) << what;
                    const Bytes result(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
                    if (libsodium_opens) {
                        EXPECT_EQ(result, message) << what;
                    } else {
                        // Nothing is decrypted before the tag was found right.
                        EXPECT_TRUE(std::equal(result.begin(), result.end(), changed.begin())) << what;
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace kelvara
