#pragma once
// Standard Base64 (RFC 4648 section 4) with padding. The decoder accepts only canonical text:
// padding present and correct, zero trailing bits, no white space.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace kelvara {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::size_t base64_encoded_size(std::size_t byte_count);
// Writes the encoding to `out`, which must hold base64_encoded_size(bytes.size()) characters.
void base64_encode_to(std::span<const std::uint8_t> bytes, char* out);
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace kelvara

namespace kelvara {
// Decodes into `out` (at least base64_max_decoded_size bytes); returns the decoded length.
std::size_t base64_max_decoded_size(std::size_t text_size);
Result<std::size_t> base64_decode_into(std::string_view text, std::uint8_t* out);
}  // namespace kelvara
