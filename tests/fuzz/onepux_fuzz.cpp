// 1Password's .1pux export: the zip with its limits, and export.data mapped to entries and
// projects. Input that is no zip goes to the export.data reader directly, so mutations of the
// JSON seeds reach it without breaking a checksum first.
#include <cstdint>
#include <string_view>

#include "interchange/onepux_import.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    auto read = kelvara::is_zip_file(bytes)
                    ? kelvara::import_1pux(bytes, 1800000000)
                    : kelvara::import_1pux_export_data({reinterpret_cast<const char*>(data), size}, 1800000000);
    if (read) {
        for (const auto& e : read->entries)
            if (e.title.empty()) __builtin_trap();
    }
    return 0;
}
