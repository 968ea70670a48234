#pragma once
// XChaCha20-Poly1305 in its IETF construction (libsodium's crypto_aead_xchacha20poly1305_ietf)
// on OpenSSL's faster ChaCha20 and Poly1305, opened by two threads: one computes the tag while
// the other waits for it and then decrypts in place. Nothing is decrypted before the tag is found
// right; the thread that checked it can start early and go on to read once the plaintext is there.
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
    // the tag was right and the ciphertext decrypted, and only once it is wholly decrypted (true)
    // or nothing was (false): either thread may read the plaintext as soon as its call gave true.
    bool authenticate();
    bool decrypt();

    // Both halves on the calling thread, the tag checked before anything is decrypted.
    bool open_on_one_thread();

    // Loads the ciphers' implementations ahead of the first opening (a millisecond or two in a
    // fresh process), for example beside the key derivation.
    static void prepare();

private:
    // A multiple of ChaCha20's 64-byte block, so that a part starts at a whole block.
    static constexpr std::size_t kPartSize = 1 << 30;
    enum Verdict : std::uint32_t { kPending, kAuthentic, kForged };

    bool compute_tag();
    bool decrypt_in_place();

    std::span<std::uint8_t> ciphertext_;
    std::span<const std::uint8_t, kTagSize> tag_;
    std::span<const std::uint8_t> additional_;
    std::array<std::uint8_t, 12> ietf_nonce_{};
    std::array<std::uint8_t, kKeySize> subkey_{};
    std::atomic<std::uint32_t> verdict_{kPending};
    std::atomic<std::uint32_t> decrypted_{kPending};  // kAuthentic: all parts decrypted
};

}  // namespace kelvara
