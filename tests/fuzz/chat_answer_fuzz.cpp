// An answer body of the Messages API as the assistant reads it: either the joined text of its
// text blocks, valid UTF-8 and never longer than the body, or the one unreadable-answer error.
#include <cstdint>
#include <string_view>

#include "ai/messages_client.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelvara;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto answer = parse_chat_answer(body);
    if (!answer) {
        if (answer.error() != kAssistantUnreadable) __builtin_trap();
        return 0;
    }
    if (answer->size() > body.size() || !is_valid_utf8(*answer)) __builtin_trap();
    return 0;
}
