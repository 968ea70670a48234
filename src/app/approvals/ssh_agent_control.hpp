#pragma once
// The session controller's side of the SSH agent: starting and stopping it with the session,
// answering its requests each frame, and the one signature approval on screen.
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "remote/ssh_agent.hpp"
#include "secrets/secret_edit.hpp"

namespace kelvara {

class SessionController;

// The sign request on screen in "SSH-Anmeldung freigeben".
struct AgentApproval {
    AgentRequest request;
    std::string entry_id;
    std::string key_title;
    std::string user;
    std::optional<std::string> host_fingerprint;  // host-bound requests
    SecretText passphrase;
};

struct SshAgentState {
    SshAgentState() = default;
    SshAgentState(const SshAgentState&) = delete;
    SshAgentState& operator=(const SshAgentState&) = delete;
    ~SshAgentState();

    AgentOptions options;  // used at the next start; tests change the clock here
    std::unique_ptr<SshAgent> agent;
    std::optional<Receiver<AgentRequest>> requests;
    std::deque<AgentRequest> waiting;  // sign requests behind the one on screen
    std::optional<AgentApproval> approval;

    bool running() const { return agent != nullptr; }
    std::optional<std::string> socket_path() const;
};

inline constexpr std::string_view kAgentSignFailedText =
    "SSH-Signatur fehlgeschlagen. Prüfe die Schlüssel-Passphrase und starte die Verbindung erneut.";

// "SSH-Agent für diese Sitzung starten"; a failure goes to the status line.
void start_ssh_agent(SessionController& app);
// Agent gone, every open request and the dialog dropped: no answer leaves after this.
void stop_ssh_agent(SessionController& app);
// Frame step: answers listings, sets sign requests aside, opens and expires the dialog.
void drain_ssh_agent(SessionController& app);
// "Einmal signieren": exactly one signature, then the dialog closes.
void approve_agent_signature(SessionController& app);
// "Ablehnen".
void refuse_agent_signature(SessionController& app);
// "export SSH_AUTH_SOCK='<path>'" for a POSIX shell.
std::string agent_shell_command(const std::filesystem::path& socket_path);

// The settings section (settings_ssh_agent.cpp) and the approval window (ssh_agent_ui.cpp).
void draw_ssh_agent_section(SessionController& app);
void draw_ssh_agent_window(SessionController& app);

}  // namespace kelvara
