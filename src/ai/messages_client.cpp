#include "ai/messages_client.hpp"

#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>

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

struct EasyCleanup {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiCleanup {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

struct Transfer {
    CURL* easy = nullptr;
    std::string body;
    long status = 0;
    bool headers_done = false;  // a final status line and its headers arrived
    bool bad_status = false;
    bool too_large = false;
};

// Ends the transfer at the end of the headers when the status is not a success: the body of
// an error answer is never read.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    if (line != "\r\n" && line != "\n") return length;
    long code = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return length;  // an interim 1xx answer; the real one follows
    transfer.status = code;
    transfer.headers_done = true;
    if (code > 299) {
        transfer.bad_status = true;
        return 0;
    }
    return length;
}

// Each piece must fit into what is left of the 256 KiB; one that does not ends the request.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (length > kMaxAnswerBytes - transfer.body.size()) {
        transfer.too_large = true;
        return 0;
    }
    transfer.body.append(data, length);
    return length;
}

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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

void CancelSignal::fire() {
    std::lock_guard lock(mutex_);
    fired_ = true;
    if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

bool CancelSignal::fired() const {
    std::lock_guard lock(mutex_);
    return fired_;
}

bool CancelSignal::attach(void* multi_handle) {
    std::lock_guard lock(mutex_);
    if (fired_) return false;
    multi_ = multi_handle;
    return true;
}

void CancelSignal::detach() {
    std::lock_guard lock(mutex_);
    multi_ = nullptr;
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
    init_curl_once();
    std::unique_ptr<CURLM, MultiCleanup> multi(curl_multi_init());
    std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
    if (!multi || !easy) return fail(std::string(kAssistantNotStarted));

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

    // The key header is built in a wiped buffer and handed to libcurl as a list of our own
    // nodes, so no unwiped copy of it is made on our side.
    WipedBuffer key_header;
    key_header.append("x-api-key: ");
    key_header.append(key);
    key_header.push_back('\0');
    static constexpr std::array kFixedHeaders = {"anthropic-version: 2023-06-01", "content-type: application/json",
                                                 "Accept:", "Expect:"};
    std::array<curl_slist, 1 + kFixedHeaders.size()> headers{};
    headers[0].data = reinterpret_cast<char*>(key_header.data());
    for (std::size_t i = 0; i < kFixedHeaders.size(); ++i) headers[i + 1].data = const_cast<char*>(kFixedHeaders[i]);
    for (std::size_t i = 0; i + 1 < headers.size(); ++i) headers[i].next = &headers[i + 1];

    const std::string url = endpoint.base_url + "/v1/messages";
    Transfer transfer;
    transfer.easy = easy.get();
    transfer.body.reserve(kMaxAnswerBytes);
    CURL* e = easy.get();
    bool configured = curl_easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OK &&
                      curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
                      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
                      // No proxy from the environment: the request goes to the named host only.
                      curl_easy_setopt(e, CURLOPT_PROXY, "") == CURLE_OK &&
                      curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK &&
                      curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(endpoint.timeout.count())) == CURLE_OK &&
                      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
                      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
                      curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.data()) == CURLE_OK &&
                      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK &&
                      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) == CURLE_OK &&
                      curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
                      curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer) == CURLE_OK &&
                      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
                      curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer) == CURLE_OK;
    // A test endpoint trusts its own CA alone, not the system store beside it.
    if (configured && !endpoint.ca_file.empty())
        configured = curl_easy_setopt(e, CURLOPT_CAINFO, endpoint.ca_file.c_str()) == CURLE_OK &&
                     curl_easy_setopt(e, CURLOPT_CAPATH, nullptr) == CURLE_OK;
    if (!configured || curl_multi_add_handle(multi.get(), e) != CURLM_OK) return fail(std::string(kAssistantNotStarted));

    if (!cancel.attach(multi.get())) {
        curl_multi_remove_handle(multi.get(), e);
        return fail(std::string(kAssistantCancelled));
    }
    bool cancelled = false;
    bool loop_failed = false;
    for (int running = 1;;) {
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            loop_failed = true;
            break;
        }
        if (running == 0) break;
        if (cancel.fired()) {
            cancelled = true;
            break;
        }
        // libcurl shortens the wait to its own next deadline (the time limit among them).
        if (curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
            loop_failed = true;
            break;
        }
    }
    cancel.detach();
    CURLcode code = CURLE_OK;
    if (!cancelled && !loop_failed) {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &left))
            if (message->msg == CURLMSG_DONE && message->easy_handle == e) code = message->data.result;
    }
    curl_multi_remove_handle(multi.get(), e);

    if (cancelled || cancel.fired()) return fail(std::string(kAssistantCancelled));
    if (transfer.bad_status) return fail(std::string(kAssistantHttpStatus) + std::to_string(transfer.status));
    if (transfer.too_large) return fail(std::string(kAssistantTooLarge));
    if (loop_failed || code != CURLE_OK)
        return fail(std::string(transfer.headers_done ? kAssistantReadAborted : kAssistantRequestFailed));
    if (!transfer.headers_done) return fail(std::string(kAssistantRequestFailed));
    return parse_chat_answer(transfer.body);
}

}  // namespace kelvara
