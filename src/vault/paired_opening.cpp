#include "vault/paired_opening.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "secrets/secret_memory.hpp"

namespace kelvara {

PairedOpening::PairedOpening(std::span<std::uint8_t> ciphertext, std::span<const std::uint8_t, kTagSize> tag,
                             std::span<const std::uint8_t> additional, std::span<const std::uint8_t, kNonceSize> nonce,
                             std::span<const std::uint8_t, kKeySize> key)
    : ciphertext_(ciphertext), tag_(tag), additional_(additional) {
    // XChaCha20: ChaCha20 under the subkey HChaCha20(key, first 16 nonce bytes), with the last 8
    // nonce bytes behind four zero bytes as its 12-byte nonce.
    crypto_core_hchacha20(subkey_.data(), nonce.data(), key.data(), nullptr);
    std::memcpy(ietf_nonce_.data() + 4, nonce.data() + 16, 8);
}

PairedOpening::~PairedOpening() { wipe(subkey_.data(), subkey_.size()); }

// The tag of the IETF construction: Poly1305 under the first 32 bytes of the key stream's block 0,
// over the additional data and the ciphertext, each padded to 16 bytes, and both their lengths.
bool PairedOpening::compute_tag() {
    static constexpr std::uint8_t kZeros[16]{};
    const auto pad = [](std::size_t size) { return (16 - size % 16) % 16; };
    std::array<std::uint8_t, 64> block0{};
    crypto_stream_chacha20_ietf(block0.data(), block0.size(), ietf_nonce_.data(), subkey_.data());
    crypto_onetimeauth_poly1305_state state;
    crypto_onetimeauth_poly1305_init(&state, block0.data());
    wipe(block0.data(), block0.size());
    crypto_onetimeauth_poly1305_update(&state, additional_.data(), additional_.size());
    crypto_onetimeauth_poly1305_update(&state, kZeros, pad(additional_.size()));
    for (std::size_t part = 0; part < parts(); ++part) {
        const std::size_t at = part * kPartSize;
        crypto_onetimeauth_poly1305_update(&state, ciphertext_.data() + at, std::min(kPartSize, ciphertext_.size() - at));
        parts_authenticated_.store(static_cast<std::uint32_t>(part + 1), std::memory_order_release);
        parts_authenticated_.notify_one();
    }
    crypto_onetimeauth_poly1305_update(&state, kZeros, pad(ciphertext_.size()));
    std::array<std::uint8_t, 16> lengths{};
    const std::uint64_t sizes[2] = {additional_.size(), ciphertext_.size()};
    for (int i = 0; i < 2; ++i)
        for (int b = 0; b < 8; ++b) lengths[static_cast<std::size_t>(i * 8 + b)] = static_cast<std::uint8_t>(sizes[i] >> (8 * b));
    crypto_onetimeauth_poly1305_update(&state, lengths.data(), lengths.size());
    std::array<std::uint8_t, 16> computed{};
    crypto_onetimeauth_poly1305_final(&state, computed.data());
    wipe(&state, sizeof state);
    const bool authentic = crypto_verify_16(computed.data(), tag_.data()) == 0 &&
                           ciphertext_.size() <= crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX;
    wipe(computed.data(), computed.size());
    return authentic;
}

void PairedOpening::decrypt_part(std::size_t part) {
    const std::size_t at = part * kPartSize;
    // Block 0 gave the Poly1305 key; the message starts at block 1.
    crypto_stream_chacha20_ietf_xor_ic(ciphertext_.data() + at, ciphertext_.data() + at,
                                       std::min(kPartSize, ciphertext_.size() - at), ietf_nonce_.data(),
                                       static_cast<std::uint32_t>(1 + at / 64), subkey_.data());
}

bool PairedOpening::authenticate() {
    const bool authentic = compute_tag();
    verdict_.store(authentic ? kAuthentic : kForged, std::memory_order_release);
    verdict_.notify_one();
    while (decrypted_.load(std::memory_order_acquire) == 0) decrypted_.wait(0, std::memory_order_acquire);
    return authentic;
}

bool PairedOpening::decrypt() {
    for (std::size_t part = 0; part < parts(); ++part) {
        // Never ahead of the tag's computation: it must read each part as it was sealed.
        for (std::uint32_t done; (done = parts_authenticated_.load(std::memory_order_acquire)) <= part;)
            parts_authenticated_.wait(done, std::memory_order_acquire);
        decrypt_part(part);
    }
    std::uint32_t verdict;
    while ((verdict = verdict_.load(std::memory_order_acquire)) == kPending)
        verdict_.wait(kPending, std::memory_order_acquire);
    if (verdict != kAuthentic) wipe(ciphertext_.data(), ciphertext_.size());
    decrypted_.store(1, std::memory_order_release);
    decrypted_.notify_one();
    return verdict == kAuthentic;
}

bool PairedOpening::open_on_one_thread() {
    if (!compute_tag()) return false;
    for (std::size_t part = 0; part < parts(); ++part) decrypt_part(part);
    return true;
}

}  // namespace kelvara
