// Everything a vault file's bytes reach before the key derivation, and the decrypted content's
// reader: the envelope, Base64 and the plaintext JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/base64.hpp"
#include "vault/vault_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto envelope = kelvara::parse_vault_envelope(text)) {
        (void)kelvara::base64_decode(envelope->salt);
        (void)kelvara::base64_decode(envelope->nonce);
        (void)kelvara::base64_decode(envelope->ciphertext);
    }
    if (auto vault = kelvara::parse_vault_data(text)) {
        auto written = kelvara::serialize_vault_data(*vault);
        if (written) {
            // What was read must be written back as something that reads again the same way.
            auto again = kelvara::parse_vault_data(written->view());
            if (!again) __builtin_trap();
            auto rewritten = kelvara::serialize_vault_data(*again);
            if (!rewritten || rewritten->view() != written->view()) __builtin_trap();
        }
    }
    return 0;
}
