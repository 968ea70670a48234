#pragma once
// bcrypt_pbkdf: the key derivation of encrypted OpenSSH private keys. PBKDF2-like rounds of a
// bcrypt hash (Blowfish's expensive key schedule over SHA-512 of password and salt), with the
// output bytes spread across the blocks.
#include <cstdint>
#include <span>
#include <string_view>

namespace kelvara {

// False for inputs the derivation is not defined for: no rounds, empty password, salt or
// output, or more than 1024 output bytes.
bool bcrypt_pbkdf(std::string_view password, std::span<const std::uint8_t> salt, std::uint32_t rounds,
                  std::span<std::uint8_t> out);

}  // namespace kelvara
