// Bitwarden's JSON export as it is read before any key derivation, and a plain export mapped to
// entries and projects.
#include <cstdint>
#include <string_view>

#include "interchange/bitwarden_import.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)kelvara::is_bitwarden_json(text);
    (void)kelvara::bitwarden_needs_password(text);
    // Without a password an encrypted export stops before its key derivation.
    auto read = kelvara::import_bitwarden_json(text, "", 1800000000);
    if (read) {
        for (const auto& e : read->entries)
            if (e.title.empty()) __builtin_trap();
    }
    return 0;
}
