/*
 * Runs the assistant's chat on the interface side: a message goes in, one worker thread does the
 * network exchange, and a poll brings the answer back into the history. A request counts as
 * running while receiver_ is set, so setting and dropping that receiver is what opens and closes
 * the way for the next message. The worker gets its own copies of chat, key and endpoint and
 * shares only the cancel signal, the finished flag and the channel. Finished threads are joined by
 * later polls and sends, the rest by the destructor.
 */
#include "ai/ai.hpp"

#include <pthread.h>

#include <system_error>
#include <utility>

#include "platform/thread_name.hpp"
#include "util/text.hpp"
#include "vault/vault.hpp"
#include "vault/vault_store.hpp"

namespace kelvara {
namespace {

// Chat text is zeroed over the string's whole capacity before it goes.
void wipe_text(std::string& text) {
    // Growing to the full capacity does not reallocate, and it brings bytes left behind by an
    // earlier, longer text into the range that is zeroed.
    text.resize(text.capacity());
    wipe(text.data(), text.size());
    text.clear();
}

void wipe_history(std::vector<ChatMessage>& history) {
    for (ChatMessage& message : history) wipe_text(message.content);
    history.clear();
}

void wipe_outgoing(std::optional<std::string>& outgoing) {
    if (outgoing) wipe_text(*outgoing);
    outgoing.reset();
}

}  // namespace

AssistantState::~AssistantState() {
    // Must come before the join: otherwise the destructor could wait for a running exchange up to
    // the endpoint's timeout, 60 s by default.
    cancel_assistant_request(*this);
    join_finished_workers(true);
    wipe_history(history);
    wipe_outgoing(outgoing);
}

void AssistantState::join_finished_workers(bool wait) {
    std::erase_if(workers_, [wait](Worker& worker) {
        // Without `wait` a worker still running is kept, so a call from the frame loop does not
        // block on the network. With `wait` every thread is joined, as a std::thread destroyed
        // while joinable ends the program.
        if (!wait && !worker.finished->load()) return false;
        worker.thread.join();
        return true;
    });
}

std::optional<std::string> send_chat_message(AssistantState& assistant, const VaultData* vault, std::string text) {
    if (!vault || assistant.running()) {
        wipe_text(text);
        return std::nullopt;
    }
    auto key = vault->ai_api_key.reveal();
    if (!key) {
        wipe_text(text);
        return std::string("KI-Schlüssel konnte nicht geöffnet werden");
    }
    assistant.join_finished_workers(false);

    ChatRequest request;
    request.api_key = std::move(*key);
    request.model = trim(vault->ai_model).empty() ? std::string(kDefaultAiModel) : std::string(trim(vault->ai_model));
    // Added before the context is built, so if that fails the chat shows the question followed by
    // its error line.
    assistant.history.push_back({"user", std::move(text)});
    auto context = build_vault_context(*vault);
    if (!context) {
        assistant.history.push_back({"assistant", std::string(kAssistantErrorPrefix) + context.error()});
        return std::nullopt;
    }
    request.system = std::move(*context);
    // A copy, because the interface thread may clear or extend the history while the worker reads
    // its messages.
    request.messages = assistant.history;

    auto cancel = std::make_shared<CancelSignal>();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto [sender, receiver] = make_channel<Result<std::string>>(1);
    try {
        std::thread thread([request = std::move(request), endpoint = assistant.endpoint, cancel, finished,
                            sender = std::move(sender), notify = assistant.notify]() mutable {
            platform::set_current_thread_name("klv-assistant");
            try {
                // A closed channel means the request was abandoned; its answer goes nowhere.
                if (!sender.try_send(exchange_chat(std::move(request), endpoint, *cancel)) && notify) notify();
            } catch (...) {
                // Nothing sent: the poll reports the request as failed.
            }
            // Set last, on success and after an exception alike, so a join that follows has only
            // the thread's exit to wait for. As notify runs earlier, the poll it triggers may
            // still find false; a later one joins the thread.
            finished->store(true);
        });
        assistant.workers_.push_back({std::move(thread), std::move(finished)});
    } catch (const std::system_error&) {
        assistant.history.push_back({"assistant", std::string(kAssistantErrorPrefix) + std::string(kAssistantNotStarted)});
        return std::nullopt;
    }
    // Set only once the thread exists, so a failed start leaves running() false and the user can
    // send again.
    assistant.receiver_.emplace(std::move(receiver));
    assistant.cancel_ = std::move(cancel);
    return std::nullopt;
}

void cancel_assistant_request(AssistantState& assistant) {
    if (assistant.cancel_) assistant.cancel_->fire();
    assistant.cancel_.reset();
    assistant.receiver_.reset();
}

void clear_assistant_history(AssistantState& assistant) {
    // Cancelling first drops the receiver, so no late answer can be appended to the emptied chat.
    cancel_assistant_request(assistant);
    wipe_history(assistant.history);
}

bool poll_assistant(AssistantState& assistant) {
    assistant.join_finished_workers(false);
    if (!assistant.receiver_) return false;
    std::optional<Result<std::string>> result = assistant.receiver_->try_receive();
    if (!result && assistant.receiver_->disconnected())
        result = fail(std::string(kAssistantRequestFailed));  // the worker ended without an answer
    if (!result) return true;
    assistant.receiver_.reset();
    assistant.cancel_.reset();
    // The optional holds a Result, hence the double dereference. A failure becomes a chat line
    // too, for example "⚠ Fehler: KI-Antwort ist zu groß".
    assistant.history.push_back(
        {"assistant", *result ? std::move(**result) : std::string(kAssistantErrorPrefix) + result->error()});
    return false;
}

void load_assistant_inputs(AssistantState& assistant, const VaultData& vault) {
    assistant.key_input.clear();
    assistant.model_input = vault.ai_model;
}

void reset_assistant(AssistantState& assistant) {
    clear_assistant_history(assistant);
    wipe_outgoing(assistant.outgoing);
    assistant.chat_input.clear();
    assistant.key_input.clear();
    assistant.model_input.clear();
}

std::string save_assistant_settings(UnlockedVault& vault, SecretText& key_input, std::string_view model_input) {
    std::optional<ProtectedSecret> new_key;
    // A blank key field leaves new_key empty, and the stored key is then kept. A blank model, in
    // contrast, is saved as empty, and sending falls back to kDefaultAiModel.
    if (const std::string_view key = trim(key_input.view()); !key.empty()) {
        auto protected_key = ProtectedSecret::protect(key);
        if (!protected_key) return "KI-Schlüssel konnte nicht geschützt werden: " + protected_key.error();
        new_key = std::move(*protected_key);
    }
    const std::string model(trim(model_input));
    auto saved = change_and_save(vault, [&](VaultData& data) {
        if (new_key) data.ai_api_key = std::move(*new_key);
        data.ai_model = model;
    });
    if (!saved) return "Fehler: " + saved.error().text();
    // Reached only after a successful save, so after a failure the typed key is still there for
    // another try.
    key_input.clear();
    return "KI-Einstellungen gespeichert";
}

std::string remove_assistant_key(AssistantState& assistant, UnlockedVault& vault) {
    cancel_assistant_request(assistant);
    auto saved = change_and_save(vault, [](VaultData& data) { data.ai_api_key = ProtectedSecret(); });
    if (!saved) return "Fehler: " + saved.error().text();
    assistant.key_input.clear();
    return "KI-Schlüssel entfernt";
}

}  // namespace kelvara
