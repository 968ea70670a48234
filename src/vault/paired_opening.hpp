#pragma once
// XChaCha20-Poly1305 in its IETF construction (libsodium's crypto_aead_xchacha20poly1305_ietf),
// opened by two threads at once: one computes the tag over the ciphertext while the other
// decrypts, in place, each part the first has already read. A large vault's decryption takes
// half the time; nothing decrypted may be read until the tag is found right, and the decrypted
// bytes are wiped when it is not.
#include <array>
#include <atomic>
#include <cstdint>
#include <span>

namespace kelvara {

class PairedOpening {
public:
    static constexpr std::size_t kKeySize = 32, kNonceSize = 24, kTagSize = 16;

    // `ciphertext` is decrypted in place; all spans must outlive the opening.
    PairedOpening(std::span<std::uint8_t> ciphertext, std::span<const std::uint8_t, kTagSize> tag,
                  std::span<const std::uint8_t> additional, std::span<const std::uint8_t, kNonceSize> nonce,
                  std::span<const std::uint8_t, kKeySize> key);
    ~PairedOpening();
    PairedOpening(const PairedOpening&) = delete;
    PairedOpening& operator=(const PairedOpening&) = delete;

    // The two halves, each called once on its own thread at the same time. Both return whether
    // the tag was right and the ciphertext decrypted, and only when it is wholly decrypted (true)
    // or wiped again (false): either thread may read the plaintext as soon as its call gave true.
    bool authenticate();
    bool decrypt();

    // Both halves on the calling thread, the tag checked before anything is decrypted.
    bool open_on_one_thread();

    // Loads the ciphers' implementations ahead of the first opening (a millisecond or two in a
    // fresh process), for example beside the key derivation.
    static void prepare();

private:
    // Each a multiple of ChaCha20's 64-byte block, so that a part starts at a whole block.
    static constexpr std::size_t kPartSize = 64 * 1024;
    enum Verdict : std::uint32_t { kPending, kAuthentic, kForged };

    bool compute_tag();
    template <class WaitFor>
    bool decrypt_parts(WaitFor&& ready);
    std::size_t parts() const { return (ciphertext_.size() + kPartSize - 1) / kPartSize; }

    std::span<std::uint8_t> ciphertext_;
    std::span<const std::uint8_t, kTagSize> tag_;
    std::span<const std::uint8_t> additional_;
    std::array<std::uint8_t, 12> ietf_nonce_{};
    std::array<std::uint8_t, kKeySize> subkey_{};
    std::atomic<std::uint32_t> parts_authenticated_{0};
    std::atomic<std::uint32_t> verdict_{kPending};
    std::atomic<std::uint32_t> decrypted_{kPending};  // kAuthentic: all parts decrypted
};

}  // namespace kelvara
