/*
 * Converts between bytes and Base64 text through caller-supplied buffers, with string and vector
 * wrappers that size those buffers first. Both directions treat three bytes as one 24-bit number
 * cut into four 6-bit values. The decoding tables are built at compile time from the encoder's
 * alphabet, so the two directions cannot drift apart. Decoding runs a fast loop over the groups
 * before the last, then a careful loop that finishes the text and reports the position of a bad
 * character.
 */
#include "util/base64.hpp"

#include <array>

namespace kelvara {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_decode_table() {
    std::array<std::int8_t, 256> table{};
    // -1 marks bytes outside the alphabet, because 0 is the value of 'A'. '=' stays at -1 too, so
    // padding in a wrong place is refused like any other bad character.
    table.fill(-1);
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}
constexpr auto kDecode = make_decode_table();

// Each character's six bits already where they go in a group of four; a character outside the
// alphabet sets bit 24, which no valid group reaches. Four lookups and no branch per group.
constexpr std::array<std::array<std::uint32_t, 256>, 4> make_placed_tables() {
    std::array<std::array<std::uint32_t, 256>, 4> tables{};
    for (int j = 0; j < 4; ++j)
        for (int c = 0; c < 256; ++c)
            tables[j][c] = kDecode[c] < 0 ? 1u << 24 : static_cast<std::uint32_t>(kDecode[c]) << (18 - 6 * j);
    return tables;
}
constexpr auto kPlaced = make_placed_tables();

}  // namespace

// Rounds up to whole groups: 3 bytes give 4 characters, 4 bytes give (4 + 2) / 3 * 4 = 8.
std::size_t base64_encoded_size(std::size_t byte_count) { return (byte_count + 2) / 3 * 4; }

void base64_encode_to(std::span<const std::uint8_t> bytes, char* out) {
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        *out++ = kAlphabet[(v >> 18) & 63];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
        *out++ = kAlphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 0) return;
    // The absent low bytes stay zero, which yields the zero fill bits the decoder insists on. The
    // single byte 0x41 becomes "QQ==".
    std::uint32_t v = bytes[i] << 16;
    if (rest == 2) v |= bytes[i + 1] << 8;
    *out++ = kAlphabet[(v >> 18) & 63];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *out++ = '=';
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out(base64_encoded_size(bytes.size()), '\0');
    base64_encode_to(bytes, out.data());
    return out;
}

std::size_t base64_max_decoded_size(std::size_t text_size) { return text_size / 4 * 3; }

Result<std::size_t> base64_decode_into(std::string_view text, std::uint8_t* out) {
    if (text.size() % 4 != 0) return fail("Base64: Länge ist kein Vielfaches von 4");
    std::size_t padding = 0;
    // Looking at the second-to-last character is in range, since a non-empty text has at least 4
    // characters here.
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    std::size_t written = 0;
    std::size_t i = 0;
    // Every group but the last, which may be padded; a fault found here is named by the loop below.
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    for (; i + 4 < text.size(); i += 4) {
        const std::uint32_t v = kPlaced[0][in[i]] | kPlaced[1][in[i + 1]] | kPlaced[2][in[i + 2]] | kPlaced[3][in[i + 3]];
        if (v >> 24) break;
        out[written] = static_cast<std::uint8_t>(v >> 16);
        out[written + 1] = static_cast<std::uint8_t>(v >> 8);
        out[written + 2] = static_cast<std::uint8_t>(v);
        written += 3;
    }
    // Starts at the last group, or at the group where the fast loop stopped, and decodes it again
    // character by character to find the exact position.
    for (; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const std::size_t data_chars = last ? 4 - padding : 4;
        std::uint32_t v = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const auto c = static_cast<unsigned char>(text[i + j]);
            const std::int8_t d = j < data_chars ? kDecode[c] : (c == '=' ? 0 : -1);
            if (d < 0) return fail("Base64: ungültiges Zeichen an Position " + std::to_string(i + j));
            v = (v << 6) | static_cast<std::uint32_t>(d);
        }
        // One '=' leaves 2 unused bits and two leave 4, which must be zero so that each byte
        // sequence has one spelling. "QQ==" gives v = 0x410000 and passes; "QR==" gives 0x411000
        // and is refused.
        if (last && ((padding == 1 && (v & 0xFF) != 0) || (padding == 2 && (v & 0xFFFF) != 0)))
            return fail("Base64: Füllbits am Ende sind nicht null");
        out[written++] = static_cast<std::uint8_t>(v >> 16);
        if (data_chars > 2) out[written++] = static_cast<std::uint8_t>(v >> 8);
        if (data_chars > 3) out[written++] = static_cast<std::uint8_t>(v);
    }
    return written;
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    // Sized for text without padding, then cut to the length really written: "QQ==" reserves 3
    // bytes and keeps 1.
    std::vector<std::uint8_t> out(base64_max_decoded_size(text.size()));
    auto size = base64_decode_into(text, out.data());
    if (!size) return fail(size.error());
    out.resize(*size);
    return out;
}

}  // namespace kelvara
