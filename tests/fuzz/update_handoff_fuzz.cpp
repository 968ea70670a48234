// What the update helper reads from a process it does not trust yet: the handoff message on
// its standard input, the marker file of a handoff folder, and a folder path and name.
#include <cstdint>
#include <span>
#include <string_view>

#include "updates/handoff.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelvara;
    const std::span<const std::uint8_t> bytes(data, size);
    // A message or marker that decodes encodes back to the same bytes.
    if (const auto message = decode_handoff_message(bytes)) {
        const auto encoded = encode_handoff_message(*message);
        if (!std::equal(encoded.begin(), encoded.end(), bytes.begin(), bytes.end())) __builtin_trap();
    }
    if (const auto marker = decode_marker(bytes)) {
        const auto encoded = encode_marker(*marker);
        if (!std::equal(encoded.begin(), encoded.end(), bytes.begin(), bytes.end())) __builtin_trap();
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto folder = check_safe_directory(text); folder && folder->native() != text) __builtin_trap();
    (void)is_handoff_folder_name(text);
    return 0;
}
