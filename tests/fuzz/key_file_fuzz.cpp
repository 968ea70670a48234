// A key file's bytes as unlocking reads them: the header and exactly 32 key bytes, nothing else.
#include <cstdint>
#include <string_view>

#include "vault/vault_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto key = kelvara::parse_key_file(bytes);
    // A key that was read writes back as the very same file.
    if (key && kelvara::key_file_bytes(key->bytes()).view() != bytes) __builtin_trap();
    return 0;
}
