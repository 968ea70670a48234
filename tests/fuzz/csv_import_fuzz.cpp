// A CSV export of logins as the import reads it: header, quoting, line ends and the columns.
#include <cstdint>
#include <string_view>

#include "util/text.hpp"
#include "vault/csv_import.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelvara;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto entries = parse_login_csv(bytes, 1'700'000'000);
    if (!entries) {
        if (entries.error().text().empty()) __builtin_trap();
        return 0;
    }
    // Every entry is a titled login with a password, all of it valid UTF-8 taken from the input.
    for (const Entry& entry : *entries) {
        if (entry.kind != EntryKind::Login || entry.title.empty() || entry.password.empty()) __builtin_trap();
        if (!is_valid_utf8(entry.title) || !is_valid_utf8(entry.username) || !is_valid_utf8(entry.url))
            __builtin_trap();
        const auto password = entry.password.reveal();
        if (!password || password->size() > size || !is_valid_utf8(password->view())) __builtin_trap();
    }
    return 0;
}
