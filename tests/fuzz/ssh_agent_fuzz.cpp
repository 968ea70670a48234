// The SSH agent's message parser: whatever a local client sends is either refused, a listing
// (exactly one byte) or a sign request whose fields satisfy every check.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "remote/ssh_agent.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> payload(data, size);
    const auto message = kelvara::parse_agent_message(payload);
    if (std::holds_alternative<kelvara::AgentListRequest>(message) && (size != 1 || data[0] != 11)) __builtin_trap();
    if (const auto* sign = std::get_if<kelvara::AgentSignRequest>(&message)) {
        // A string "ssh-ed25519" and a 32-byte key: never a certificate.
        if (data[0] != 13 || sign->key_blob.size() != 51) __builtin_trap();
        if (sign->user.empty() || sign->user.size() > 256 || !kelvara::is_valid_utf8(sign->user) ||
            kelvara::has_control_character(sign->user))
            __builtin_trap();
        // Key blob, data and flags fill the message exactly.
        if (size != 1 + 4 + sign->key_blob.size() + 4 + sign->data.size() + 4) __builtin_trap();
    }
    return 0;
}
