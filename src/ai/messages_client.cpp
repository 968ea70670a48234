#include "ai/messages_client.hpp"

#include <span>

#include "util/json.hpp"
#include "util/text.hpp"
#include "vault/vault.hpp"

namespace kelvara {
namespace {

// A string that held chat text: zeroed over its whole capacity before it goes.
void wipe_string(std::string& text) {
    text.resize(text.capacity());
    wipe(text.data(), text.size());
    text.clear();
}

bool has_control_byte(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

}  // namespace

ChatRequest::~ChatRequest() {
    wipe_string(model);
    wipe_string(system);
    for (ChatMessage& message : messages) wipe_string(message.content);
}

std::string chat_request_body(std::string_view model, std::string_view system, const std::vector<ChatMessage>& messages) {
    ordered_json list = ordered_json::array();
    for (const ChatMessage& message : messages)
        list.push_back(ordered_json{{"role", message.role}, {"content", message.content}});
    ordered_json body;
    body["model"] = model;
    body["max_tokens"] = kMaxAnswerTokens;
    body["system"] = system;
    body["messages"] = std::move(list);
    // Text that is not UTF-8 must not end the request in an exception.
    std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The tree held the whole chat too.
    for (auto& message : body["messages"]) wipe_string(message["content"].get_ref<std::string&>());
    wipe_string(body["system"].get_ref<std::string&>());
    return text;
}

// A missing `content`, `type` or `text` counts as empty; anything of another shape is refused.
Result<std::string> parse_chat_answer(std::string_view body) {
    auto parsed = parse_json(body);
    if (!parsed || !parsed->is_object()) return fail(std::string(kAssistantUnreadable));
    const auto content = parsed->find("content");
    if (content == parsed->end()) return std::string();
    if (!content->is_array()) return fail(std::string(kAssistantUnreadable));
    std::string answer;
    bool first = true;
    for (const json& block : *content) {
        if (!block.is_object()) return fail(std::string(kAssistantUnreadable));
        const auto type = block.find("type");
        const auto text = block.find("text");
        if ((type != block.end() && !type->is_string()) || (text != block.end() && !text->is_string()))
            return fail(std::string(kAssistantUnreadable));
        if (type == block.end() || type->get_ref<const std::string&>() != "text") continue;
        if (!first) answer.push_back('\n');
        first = false;
        if (text != block.end()) answer += text->get_ref<const std::string&>();
    }
    return answer;
}

Result<std::string> exchange_chat(ChatRequest request, const AssistantEndpoint& endpoint, CancelSignal& cancel) {
    const std::string_view key = trim(request.api_key.view());
    if (key.empty()) return fail(std::string(kAssistantNoKey));
    // A line break in the key would end the header early and start another.
    if (has_control_byte(key)) return fail(std::string(kAssistantRequestFailed));
    const std::string_view trimmed_model = trim(request.model);
    const std::string_view model = trimmed_model.empty() ? kDefaultAiModel : trimmed_model;

    std::string body = chat_request_body(model, request.system, request.messages);
    struct BodyWipe {
        std::string& text;
        ~BodyWipe() { wipe_string(text); }
    } body_wipe{body};

    // The key header is built in a wiped buffer and handed over as it is, so no unwiped copy
    // of it is made on our side.
    WipedBuffer key_header;
    key_header.append("x-api-key: ");
    key_header.append(key);
    key_header.push_back('\0');
    platform::HttpsCall call{.url = endpoint.base_url + "/v1/messages",
                             .headers = {reinterpret_cast<const char*>(key_header.data()), "anthropic-version: 2023-06-01",
                                         "content-type: application/json", "Accept:", "Expect:"},
                             .post_body = std::span<const char>(body),
                             .user_agent = {},
                             .connect_timeout = endpoint.timeout,
                             .total_timeout = endpoint.timeout,
                             .stall_timeout = std::nullopt,
                             .ca_file = endpoint.ca_file.string()};
    std::string answer;
    struct AnswerWipe {
        std::string& text;
        ~AnswerWipe() { wipe_string(text); }
    } answer_wipe{answer};
    answer.reserve(kMaxAnswerBytes);
    int status = 0;
    bool too_large = false;
    platform::HttpsHandlers handlers;
    // The body of an error answer is never read.
    handlers.headers_done = [&](int code) {
        status = code;
        return code >= 200 && code <= 299;
    };
    // Each piece must fit into what is left of the 256 KiB; one that does not ends the request.
    handlers.body = [&](std::span<const std::uint8_t> piece) {
        too_large = piece.size() > kMaxAnswerBytes - answer.size();
        if (!too_large) answer.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return !too_large;
    };
    const auto outcome = platform::https_exchange(call, handlers, &cancel);
    if (outcome.end == platform::HttpsEnd::Cancelled) return fail(std::string(kAssistantCancelled));
    if (outcome.headers_done && (status < 200 || status > 299))
        return fail(std::string(kAssistantHttpStatus) + std::to_string(status));
    if (too_large) return fail(std::string(kAssistantTooLarge));
    if (outcome.end != platform::HttpsEnd::Done)
        return fail(std::string(outcome.headers_done ? kAssistantReadAborted : kAssistantRequestFailed));
    return parse_chat_answer(answer);
}

}  // namespace kelvara
