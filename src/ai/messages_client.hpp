#pragma once
// One exchange with Anthropic's Messages API: POST /v1/messages with the chat so far over
// libcurl, the answer's text blocks joined. Runs on the assistant's worker thread.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/https/https_client.hpp"
#include "secrets/secret_memory.hpp"
#include "util/result.hpp"

namespace kelvara {

struct ChatMessage {
    std::string role;  // "user" or "assistant"
    std::string content;
    bool operator==(const ChatMessage&) const = default;
};

// The service is fixed in the program. Nothing the program reads (environment, files) can
// point it elsewhere; only tests construct an endpoint of their own.
inline constexpr std::string_view kMessagesApiBase = "https://api.anthropic.com";

struct AssistantEndpoint {
    std::string base_url{kMessagesApiBase};
    std::filesystem::path ca_file;  // empty: the system's CA store
    std::chrono::milliseconds timeout{60'000};
};

inline constexpr std::size_t kMaxAnswerBytes = 262'144;
inline constexpr int kMaxAnswerTokens = 1024;
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

inline constexpr std::string_view kAssistantNotStarted = "KI-Anfrage konnte nicht gestartet werden";
inline constexpr std::string_view kAssistantCancelled = "KI-Anfrage abgebrochen";
inline constexpr std::string_view kAssistantNoKey = "Kein API-Schlüssel hinterlegt (siehe Einstellungen).";
inline constexpr std::string_view kAssistantRequestFailed = "KI-Anfrage fehlgeschlagen";
inline constexpr std::string_view kAssistantHttpStatus = "KI-API antwortete mit HTTP ";
inline constexpr std::string_view kAssistantTooLarge = "KI-Antwort ist zu groß";
inline constexpr std::string_view kAssistantReadAborted = "KI-Antwort abgebrochen";
inline constexpr std::string_view kAssistantUnreadable = "Antwort unverständlich";

// What the worker owns for one request: its own copies, wiped when it is done.
struct ChatRequest {
    WipedBuffer api_key;
    std::string model;
    std::string system;
    std::vector<ChatMessage> messages;

    ChatRequest() = default;
    ChatRequest(ChatRequest&&) noexcept = default;
    ChatRequest& operator=(ChatRequest&&) noexcept = default;
    ~ChatRequest();
};

// Fired from the interface thread; ends the exchange at once.
using CancelSignal = platform::HttpsCancel;

// Keys in this order: model, max_tokens, system, messages.
std::string chat_request_body(std::string_view model, std::string_view system, const std::vector<ChatMessage>& messages);
// The `text` of every block whose `type` is "text", joined with a line feed.
Result<std::string> parse_chat_answer(std::string_view body);

// The whole exchange: key and model trimmed (blank model: the default), HTTPS with
// certificate checks and no redirects, the endpoint's time limit, at most kMaxAnswerBytes of
// answer. Errors are the texts the chat shows after "⚠ Fehler: ".
Result<std::string> exchange_chat(ChatRequest request, const AssistantEndpoint& endpoint, CancelSignal& cancel);

}  // namespace kelvara
