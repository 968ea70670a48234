#pragma once
// The assistant: the user chats about the vault with Anthropic's Messages API. Every request
// carries the whole chat and a description of the vault made of metadata only; it runs on a
// worker thread and the window polls for the answer. The chat lives in memory only.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ai/messages_client.hpp"
#include "secrets/secret_edit.hpp"
#include "util/channel.hpp"
#include "vault/vault_file.hpp"

namespace kelvara {

inline constexpr std::string_view kVaultContextPreamble =
    "Du bist der Assistent eines lokalen, sicheren Passwort-Managers. Dir liegen NUR Metadaten vor – niemals echte "
    "Passwörter oder private Schlüssel. Hilf dem Nutzer, seinen Tresor zu organisieren: schwache oder mehrfach "
    "verwendete Passwörter aufspüren, Server-Übersichten erstellen, Benennungen und Struktur vorschlagen, "
    "Sicherheitsfragen beantworten. Antworte knapp und auf Deutsch.\n\nTresor-Inhalt (Metadaten):\n";
inline constexpr std::string_view kAssistantErrorPrefix = "⚠ Fehler: ";
inline constexpr std::chrono::milliseconds kAssistantRepaintInterval{200};

// The system text: the preamble and one line per entry. Passwords are compared only through a
// hash keyed afresh for this call; no password, note, URL, private key, TOTP key or API key is
// part of it. Fails only when the random source or protected memory fails.
Result<std::string> build_vault_context(const VaultData& vault);

// The session's assistant: chat, the request in flight and the inputs of the chat screen and
// the settings section.
class AssistantState {
public:
    AssistantState() = default;
    AssistantState(const AssistantState&) = delete;
    AssistantState& operator=(const AssistantState&) = delete;
    ~AssistantState();  // abandons a running request and waits for its thread

    std::vector<ChatMessage> history;
    std::optional<std::string> outgoing;  // what the screen sends at the end of this frame
    SecretText chat_input;
    SecretText key_input;     // settings: a new API key
    std::string model_input;  // settings: the model
    // Where requests go: always the fixed service in the program.
    AssistantEndpoint endpoint;
    // Called from the worker when its answer is ready, so the window wakes.
    std::function<void()> notify;

    bool running() const { return receiver_.has_value(); }

private:
    friend std::optional<std::string> send_chat_message(AssistantState&, const VaultData*, std::string);
    friend void cancel_assistant_request(AssistantState&);
    friend bool poll_assistant(AssistantState&);

    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    void join_finished_workers(bool wait);

    std::optional<Receiver<Result<std::string>>> receiver_;
    std::shared_ptr<CancelSignal> cancel_;
    std::vector<Worker> workers_;  // an abandoned worker ends as soon as its signal fires
};

// Starts a request with `text` as the next user message; does nothing without a vault or
// while a request runs. Returns a text for the status line when the stored key cannot be
// opened (then nothing is added or sent).
std::optional<std::string> send_chat_message(AssistantState& assistant, const VaultData* vault, std::string text);
// Abandons a running request: its answer, whenever it comes, is never shown.
void cancel_assistant_request(AssistantState& assistant);
// "Verlauf löschen": abandons the request, wipes and empties the chat.
void clear_assistant_history(AssistantState& assistant);
// Once per frame: appends an arrived answer (or "⚠ Fehler: …") to the chat. Returns whether a
// request still runs.
bool poll_assistant(AssistantState& assistant);

// On unlock: the key input wiped, the model input from the vault.
void load_assistant_inputs(AssistantState& assistant, const VaultData& vault);
// On lock: the request abandoned; chat, chat input and key input wiped.
void reset_assistant(AssistantState& assistant);

// The settings' two actions; each returns the status message. A failed save leaves the vault
// as it was.
std::string save_assistant_settings(UnlockedVault& vault, SecretText& key_input, std::string_view model_input);
std::string remove_assistant_key(AssistantState& assistant, UnlockedVault& vault);

}  // namespace kelvara
