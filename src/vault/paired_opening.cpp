/*
 * Checks the Poly1305 tag of an XChaCha20-Poly1305 message and decrypts it in place. The
 * constructor derives the subkey and short nonce that both halves use. With two threads,
 * authenticate publishes the tag's verdict in verdict_ and waits on decrypted_, while decrypt
 * waits for that verdict and answers through decrypted_. MAC and cipher each choose between
 * OpenSSL and libsodium on their own.
 */
#include "vault/paired_opening.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "secrets/secret_memory.hpp"

namespace kelvara {
namespace {

// OpenSSL's ChaCha20 and Poly1305 are two to three times as fast as libsodium's here (wide vector
// code); libsodium serves where OpenSSL does not offer them, as under a FIPS-only configuration.
struct OpenSslPrimitives {
    // A fetch gives null when no loaded provider offers the algorithm, so the pointers are tested
    // before use.
    EVP_MAC* poly1305 = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    EVP_CIPHER* chacha20 = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
};
// The first call does the fetching, and the language makes threads arriving meanwhile wait for it.
// This is what prepare triggers early.
const OpenSslPrimitives& openssl() {
    static const OpenSslPrimitives primitives;
    return primitives;
}

// One-time authenticator on one of two backends: OpenSSL's when mac_ is set, libsodium's state_
// when it is null. The constructor settles this, so update and final cannot mix the two.
class Poly1305 {
public:
    explicit Poly1305(std::span<const std::uint8_t, 32> key) {
        if (openssl().poly1305 && (mac_ = EVP_MAC_CTX_new(openssl().poly1305)) &&
            EVP_MAC_init(mac_, key.data(), key.size(), nullptr) == 1)
            return;
        // Reached when the algorithm, the context or its initialisation failed; freeing null does
        // nothing, so one path serves all three.
        EVP_MAC_CTX_free(mac_);
        mac_ = nullptr;
        crypto_onetimeauth_poly1305_init(&state_, key.data());
    }
    ~Poly1305() {
        EVP_MAC_CTX_free(mac_);
        wipe(&state_, sizeof state_);
    }
    Poly1305(const Poly1305&) = delete;
    Poly1305& operator=(const Poly1305&) = delete;
    bool update(const std::uint8_t* data, std::size_t size) {
        if (!mac_) return crypto_onetimeauth_poly1305_update(&state_, data, size) == 0;
        // An empty piece succeeds without a call, as for missing additional data or a length that
        // needs no padding.
        return size == 0 || EVP_MAC_update(mac_, data, size) == 1;
    }
    bool final(std::array<std::uint8_t, 16>& tag) {
        if (!mac_) return crypto_onetimeauth_poly1305_final(&state_, tag.data()) == 0;
        std::size_t size = 0;
        return EVP_MAC_final(mac_, tag.data(), &size, tag.size()) == 1 && size == tag.size();
    }

private:
    EVP_MAC_CTX* mac_ = nullptr;
    crypto_onetimeauth_poly1305_state state_{};
};

}  // namespace

void PairedOpening::prepare() { (void)openssl(); }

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
    // The outer % 16 turns a full 16 into none: 20 bytes get 12 bytes of padding, 32 bytes get 0.
    const auto pad = [](std::size_t size) { return (16 - size % 16) % 16; };
    std::array<std::uint8_t, 64> block0{};
    crypto_stream_chacha20_ietf(block0.data(), block0.size(), ietf_nonce_.data(), subkey_.data());
    Poly1305 poly(std::span<const std::uint8_t, 32>(block0.data(), 32));
    // The authenticator has taken in its key by now; wiping any earlier would key it with the
    // wrong bytes.
    wipe(block0.data(), block0.size());
    bool ok = poly.update(additional_.data(), additional_.size()) && poly.update(kZeros, pad(additional_.size()));
    // `&& ok` stands behind the call, so a failure in an earlier part is kept and cannot be
    // covered by a later success.
    for (std::size_t at = 0; at < ciphertext_.size(); at += kPartSize)
        ok = poly.update(ciphertext_.data() + at, std::min(kPartSize, ciphertext_.size() - at)) && ok;
    std::array<std::uint8_t, 16> lengths{};
    const std::uint64_t sizes[2] = {additional_.size(), ciphertext_.size()};
    // Writes both lengths in little-endian order whatever the machine's own: 300 becomes 2C 01 and
    // six zero bytes.
    for (int i = 0; i < 2; ++i)
        for (int b = 0; b < 8; ++b) lengths[static_cast<std::size_t>(i * 8 + b)] = static_cast<std::uint8_t>(sizes[i] >> (8 * b));
    std::array<std::uint8_t, 16> computed{};
    ok = poly.update(kZeros, pad(ciphertext_.size())) && poly.update(lengths.data(), lengths.size()) &&
         poly.final(computed) && ok;
    // ok is tested first, so a tag left unfinished by a failed step is not compared.
    // crypto_verify_16 takes the same time wherever the tags differ.
    const bool authentic = ok && crypto_verify_16(computed.data(), tag_.data()) == 0 &&
                           ciphertext_.size() <= crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX;
    wipe(computed.data(), computed.size());
    return authentic;
}

// Decrypts the whole ciphertext, in parts OpenSSL's int lengths can hold; false when the cipher
// failed on the way.
bool PairedOpening::decrypt_in_place() {
    // Block 0 gave the Poly1305 key; the message starts at block 1.
    EVP_CIPHER_CTX* stream = openssl().chacha20 ? EVP_CIPHER_CTX_new() : nullptr;
    // OpenSSL's ChaCha20 takes a 16-byte IV: a 32-bit little-endian block counter, here 1, and
    // behind it the 12-byte nonce.
    std::array<std::uint8_t, 16> counter_and_nonce{1};
    std::memcpy(counter_and_nonce.data() + 4, ietf_nonce_.data(), ietf_nonce_.size());
    // Nothing has been decrypted yet, so a failed start can still move to libsodium; a failure
    // inside the loop cannot.
    if (stream && EVP_DecryptInit_ex2(stream, openssl().chacha20, subkey_.data(), counter_and_nonce.data(), nullptr) != 1) {
        EVP_CIPHER_CTX_free(stream);
        stream = nullptr;
    }
    bool ok = true;
    for (std::size_t at = 0; at < ciphertext_.size() && ok; at += kPartSize) {
        const std::size_t size = std::min(kPartSize, ciphertext_.size() - at);
        if (stream) {
            int written = 0;
            ok = EVP_DecryptUpdate(stream, ciphertext_.data() + at, &written, ciphertext_.data() + at,
                                   static_cast<int>(size)) == 1 &&
                 static_cast<std::size_t>(written) == size;
        } else {
            // This call keeps no position between parts, unlike OpenSSL's context, so the counter
            // is worked out anew: the second part starts at 2^30 bytes, block 1 + 16777216.
            crypto_stream_chacha20_ietf_xor_ic(ciphertext_.data() + at, ciphertext_.data() + at, size,
                                               ietf_nonce_.data(), static_cast<std::uint32_t>(1 + at / 64),
                                               subkey_.data());
        }
    }
    EVP_CIPHER_CTX_free(stream);  // clears its key
    // Earlier parts may already be plaintext, so the whole buffer is wiped and the ciphertext is
    // lost with it.
    if (!ok) wipe(ciphertext_.data(), ciphertext_.size());
    return ok;
}

bool PairedOpening::authenticate() {
    const bool authentic = compute_tag();
    // Stored for a wrong tag too, or decrypt would wait forever. The verdict is not reset, so an
    // object serves one opening.
    verdict_.store(authentic ? kAuthentic : kForged, std::memory_order_release);
    verdict_.notify_one();
    std::uint32_t decrypted;
    // Blocks until decrypt has run on another thread; the acquire load makes the plaintext written
    // there visible here.
    while ((decrypted = decrypted_.load(std::memory_order_acquire)) == kPending)
        decrypted_.wait(kPending, std::memory_order_acquire);
    return decrypted == kAuthentic;
}

bool PairedOpening::decrypt() {
    std::uint32_t verdict;
    while ((verdict = verdict_.load(std::memory_order_acquire)) == kPending)
        verdict_.wait(kPending, std::memory_order_acquire);
    // A forged tag skips the decryption, but the result is still published below so that
    // authenticate can return.
    const bool opened = verdict == kAuthentic && decrypt_in_place();
    decrypted_.store(opened ? kAuthentic : kForged, std::memory_order_release);
    decrypted_.notify_one();
    return opened;
}

// Leaves both atomics alone, so it neither waits for another thread nor wakes one.
bool PairedOpening::open_on_one_thread() { return compute_tag() && decrypt_in_place(); }

}  // namespace kelvara
