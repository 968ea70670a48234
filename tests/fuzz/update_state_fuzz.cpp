// The update state file as read at every check: four typed fields, nothing else. Whatever
// reads writes back as text that reads the same.
#include <cstdint>
#include <string>
#include <string_view>

#include "updates/update_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelvara;
    const auto state = parse_update_state({reinterpret_cast<const char*>(data), size});
    if (!state) {
        if (state.error().kind != UpdateFailure::StateCorrupt) __builtin_trap();
        return 0;
    }
    const std::string written = serialize_update_state(*state);
    const auto again = parse_update_state(written);
    if (!again || *again != *state) __builtin_trap();
    return 0;
}
