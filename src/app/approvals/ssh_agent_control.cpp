#include "app/approvals/ssh_agent_control.hpp"

#include <algorithm>
#include <utility>

#include "app/session/session_controller.hpp"
#include "app/session/input_wipe.hpp"
#include "remote/ssh.hpp"

namespace kelvara {
namespace {

// Each connection has at most one request outstanding, so this never fills in practice.
constexpr std::size_t kAgentQueueCapacity = kAgentMaxClients;

bool expired(const SshAgentState& state, const AgentRequest& request) {
    return state.options.now() >= request.deadline || !request.reply.agent_waiting();
}

void close_approval(SshAgentState& state) {
    if (state.approval) state.approval->passphrase.clear();
    state.approval.reset();
    wipe_input_state();
}

// The next waiting request whose key is still in the vault goes on screen; the others fail.
void open_next_approval(SessionController& app) {
    SshAgentState& state = app.ssh_agent;
    while (!state.approval && !state.waiting.empty()) {
        AgentRequest request = std::move(state.waiting.front());
        state.waiting.pop_front();
        if (expired(state, request)) continue;
        const auto& sign = std::get<AgentSignRequest>(request.kind);
        const auto index = find_agent_key(app.vault->data, sign.key_blob);
        if (!index) {
            request.reply.send(agent_failure());
            continue;
        }
        const Entry& entry = app.vault->data.entries[*index];
        std::string user = sign.user;
        std::optional<std::string> host_fingerprint;
        if (sign.host_key) host_fingerprint = sha256_fingerprint(*sign.host_key);
        state.approval.emplace(AgentApproval{std::move(request), entry.id, entry.title, std::move(user),
                                             std::move(host_fingerprint), SecretText()});
    }
}

}  // namespace

SshAgentState::~SshAgentState() {
    // The thread goes first, so nothing it holds can outlive what it was told about.
    agent.reset();
}

std::optional<std::string> SshAgentState::socket_path() const {
    if (!agent) return std::nullopt;
    return agent->socket_path().string();
}

void start_ssh_agent(SessionController& app) {
    SshAgentState& state = app.ssh_agent;
    if (!app.vault || state.running()) return;
    auto [sender, receiver] = make_channel<AgentRequest>(kAgentQueueCapacity);
    Waker* waker = app.waker();
    auto started = SshAgent::start(std::move(sender), [waker] {
        if (waker) waker->wake();
    }, state.options);
    if (!started) {
        app.set_status("SSH-Agent konnte nicht starten: " + started.error());
        return;
    }
    state.agent = std::move(*started);
    state.requests.emplace(std::move(receiver));
}

void stop_ssh_agent(SessionController& app) {
    SshAgentState& state = app.ssh_agent;
    // The thread ends first and takes its connections along; only then are the requests dropped,
    // so no answer reaches a client once the session ends.
    state.agent.reset();
    state.requests.reset();
    state.waiting.clear();
    close_approval(state);
}

void drain_ssh_agent(SessionController& app) {
    SshAgentState& state = app.ssh_agent;
    if (!state.running() || !state.requests) return;
    if (!app.vault) {
        stop_ssh_agent(app);
        return;
    }
    if (state.approval && expired(state, state.approval->request)) {
        state.approval->request.reply.send(agent_failure());
        close_approval(state);
    }
    std::erase_if(state.waiting, [&](const AgentRequest& request) { return expired(state, request); });
    while (auto request = state.requests->try_receive()) {
        if (std::holds_alternative<AgentListRequest>(request->kind)) {
            request->reply.send(agent_identities_answer(app.vault->data));
            continue;
        }
        // No key of ours: failure at once, without a dialog.
        if (!find_agent_key(app.vault->data, std::get<AgentSignRequest>(request->kind).key_blob)) {
            request->reply.send(agent_failure());
            continue;
        }
        state.waiting.push_back(std::move(*request));
    }
    open_next_approval(app);
    // The agent's clock may differ from the window's (tests); what is left counts either way.
    const AgentInstant now = state.options.now();
    if (state.approval) app.request_repaint_after(std::max(state.approval->request.deadline - now, AgentInstant::duration{}));
}

void approve_agent_signature(SessionController& app) {
    SshAgentState& state = app.ssh_agent;
    if (!state.approval || !app.vault) return;
    AgentApproval approval = std::move(*state.approval);
    close_approval(state);
    const auto entry =
        std::ranges::find_if(app.vault->data.entries, [&](const Entry& e) { return e.id == approval.entry_id; });
    Result<AgentReply> signed_reply = fail("");
    if (entry != app.vault->data.entries.end() && !expired(state, approval.request))
        signed_reply = sign_agent_request(*entry, std::get<AgentSignRequest>(approval.request.kind),
                                          approval.passphrase.view());
    approval.passphrase.clear();
    if (!signed_reply || !approval.request.reply.send(std::move(*signed_reply))) {
        approval.request.reply.send(agent_failure());
        app.set_status(std::string(kAgentSignFailedText));
    }
    open_next_approval(app);
}

void refuse_agent_signature(SessionController& app) {
    SshAgentState& state = app.ssh_agent;
    if (!state.approval) return;
    state.approval->request.reply.send(agent_failure());
    close_approval(state);
    open_next_approval(app);
}

std::string agent_shell_command(const std::filesystem::path& socket_path) {
    // A quote inside the path would end the shell word early.
    std::string quoted;
    for (const char c : socket_path.string()) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return "export SSH_AUTH_SOCK='" + quoted + "'";
}

}  // namespace kelvara
