// The OpenSSH private-key reader: armour, container, KDF limits and, for keys that are not
// encrypted, the private section. Input that does not start with the armour is taken as the
// container's bytes and armoured here, so mutations reach the binary layout.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "remote/ssh_keys.hpp"
#include "util/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string armoured;
    if (!input.starts_with("-----BEGIN")) {
        armoured = "-----BEGIN OPENSSH PRIVATE KEY-----\n" + kelvara::base64_encode({data, size}) +
                   "\n-----END OPENSSH PRIVATE KEY-----\n";
        input = armoured;
    }
    const auto key = kelvara::parse_openssh_private_key(input);
    if (!key) return 0;
    (void)kelvara::check_kdf_limits(*key);
    if (key->encrypted()) return 0;  // bcrypt rounds would only make the run slow
    const auto decrypted = kelvara::decrypt_private_key(*key, {});
    if (!decrypted || decrypted->type != kelvara::kEd25519) return 0;
    // What was read writes back as a key that reads the same.
    const auto written = kelvara::encode_private_key(*decrypted, {});
    if (!written) __builtin_trap();
    const auto again = kelvara::parse_openssh_private_key(written->view());
    if (!again) __builtin_trap();
    const auto reread = kelvara::decrypt_private_key(*again, {});
    if (!reread || reread->public_key != decrypted->public_key || reread->comment != decrypted->comment ||
        reread->secret.view() != decrypted->secret.view())
        __builtin_trap();
    return 0;
}
