// Authenticator setup text as pasted or scanned: otpauth links (parameters, percent escapes,
// labels) and bare Base32 keys, then a code computed from whatever was accepted.
#include <cstdint>
#include <string_view>

#include "totp/totp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelvara;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto key = decode_base32_secret(text)) {
        // The normalised spelling decodes to the same key.
        const auto again = decode_base32_secret(key->normalised.view());
        if (!again || again->key.view() != key->key.view() || again->normalised.view() != key->normalised.view())
            __builtin_trap();
    }
    const auto setup = parse_totp_input(text, TotpSettings{});
    if (!setup) return 0;
    if (!validate_totp_settings(setup->settings.period, setup->settings.digits)) __builtin_trap();
    const auto code = compute_totp_code(setup->secret, setup->settings, 1'700'000'000);
    if (code && (code->code.size() != setup->settings.digits || code->remaining == 0 ||
                 code->remaining > setup->settings.period))
        __builtin_trap();
    return 0;
}
