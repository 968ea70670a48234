/*
 * Draws 16 random bytes, stamps two fixed bit fields into them and prints them as 8-4-4-4-12 hex
 * digits.
 */
#include "platform/uuid.hpp"

#include <array>

#include "platform/random.hpp"
#include "util/text.hpp"

namespace kelvara {

Result<std::string> new_uuid() {
    std::array<std::uint8_t, 16> bytes{};
    if (auto ok = platform::fill_random(bytes); !ok) return fail(ok.error());
    // The high nibble becomes the version, 4: 0xAB turns into 0x4B.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    // The top two bits become the variant, binary 10: 0xFF turns into 0xBF.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    const std::string hex = hex_encode(bytes);
    return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
           hex.substr(20);
}

}  // namespace kelvara
