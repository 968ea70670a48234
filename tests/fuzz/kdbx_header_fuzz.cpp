// The outer header of a KeePass database, read before any key derivation: whatever the bytes,
// a header that is accepted lies inside the input and names a usable key derivation.
#include <cstdint>

#include "interchange/kdbx_format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto header = kelvara::kdbx::parse_outer_header({data, size});
    if (header) {
        if (header->size > size || header->master_seed.size() != 32) __builtin_trap();
        if (header->kdf.kdf != kelvara::kdbx::Kdf::AesKdf && header->kdf.memory > kelvara::kdbx::kMaxArgon2Memory) __builtin_trap();
    }
    return 0;
}
