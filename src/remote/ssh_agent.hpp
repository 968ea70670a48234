#pragma once
// The SSH agent for OpenSSH clients: a Unix socket served by the thread "klv-ssh-agent" from one
// poll loop. The agent holds no keys: listing and signing go to the interface thread, which owns
// the vault and asks the user before every signature.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "platform/stop_event.hpp"
#include "util/channel.hpp"
#include "util/result.hpp"
#include "vault/vault.hpp"

namespace kelvara {

inline constexpr std::size_t kAgentMaxClients = 8;
inline constexpr std::size_t kAgentRequestsPerConnection = 32;
inline constexpr std::size_t kAgentMaxMessage = 32768;
inline constexpr std::size_t kAgentMaxIdentities = 256;
inline constexpr std::string_view kAgentKeyComment = "Orvens Kelvara";

inline constexpr std::uint8_t kAgentFailure = 5;
inline constexpr std::uint8_t kAgentRequestIdentities = 11;
inline constexpr std::uint8_t kAgentIdentitiesAnswer = 12;
inline constexpr std::uint8_t kAgentSignRequest = 13;
inline constexpr std::uint8_t kAgentSignResponse = 14;

using AgentInstant = std::chrono::steady_clock::time_point;

struct AgentListRequest {};
struct AgentSignRequest {
    std::vector<std::uint8_t> key_blob;
    std::vector<std::uint8_t> data;
    std::string user;
    std::optional<std::vector<std::uint8_t>> host_key;  // host-bound requests only
};
struct AgentRefused {};  // answered with the one-byte failure, never shown to anyone
using AgentMessage = std::variant<AgentRefused, AgentListRequest, AgentSignRequest>;

// One message as it came off the socket (type byte and body, without the length), with every
// check of a sign request applied.
AgentMessage parse_agent_message(std::span<const std::uint8_t> payload);

// A reply's payload, type byte first; the length is added when it is written.
using AgentReply = std::vector<std::uint8_t>;
inline AgentReply agent_failure() { return {kAgentFailure}; }

// The interface thread's single answer to one request. Dropping it unanswered means failure;
// either way the agent thread is woken.
class AgentAnswer {
public:
    AgentAnswer(OneShotSender<AgentReply> sender, std::shared_ptr<platform::StopEvent> wake)
        : sender_(std::move(sender)), wake_(std::move(wake)) {}
    AgentAnswer(AgentAnswer&&) noexcept = default;
    AgentAnswer& operator=(AgentAnswer&&) noexcept = default;
    ~AgentAnswer();
    // False when the agent stopped waiting (deadline, stop).
    bool send(AgentReply reply);
    bool agent_waiting() const { return sender_.receiver_alive(); }

private:
    OneShotSender<AgentReply> sender_;
    std::shared_ptr<platform::StopEvent> wake_;
};

// What reaches the interface thread.
struct AgentRequest {
    std::variant<AgentListRequest, AgentSignRequest> kind;
    AgentAnswer reply;
    AgentInstant deadline;  // on the agent's clock (AgentOptions::now)
};

// On the interface thread: the vault's Ed25519 keys the agent offers, in entry order, at most
// kAgentMaxIdentities. An entry counts when it is an SshKey with a private key and its public key
// line is an Ed25519 key (never a certificate).
struct OfferedAgentKey {
    std::size_t entry_index;
    std::vector<std::uint8_t> blob;
};
std::vector<OfferedAgentKey> offered_agent_keys(const VaultData& vault);
AgentReply agent_identities_answer(const VaultData& vault);
// The first offered entry whose key is `blob`.
std::optional<std::size_t> find_agent_key(const VaultData& vault, std::span<const std::uint8_t> blob);
// Opens the entry's private key with the passphrase and signs the request's data.
Result<AgentReply> sign_agent_request(const Entry& entry, const AgentSignRequest& request, std::string_view passphrase);

struct AgentOptions {
    // The socket's folder; none: $XDG_RUNTIME_DIR when it is a 0700 folder of ours, else a fresh
    // 0700 folder.
    std::optional<std::filesystem::path> folder{};
    // The socket's name; none: "orvens-kelvara-" and a fresh UUID.
    std::optional<std::string> name{};
    // Deadlines read this clock; tests move it and call SshAgent::wake().
    std::function<AgentInstant()> now = [] { return std::chrono::steady_clock::now(); };
    std::chrono::milliseconds read_timeout{10'000};
    std::chrono::milliseconds write_timeout{3'000};
    std::chrono::milliseconds decision_timeout{90'000};
};

// A running agent. Dropping it stops it: open connections close without another byte, the
// socket file (and a folder made for it) go away.
class SshAgent {
public:
    // `notify` is called from the agent thread after each request was queued.
    static Result<std::unique_ptr<SshAgent>> start(Sender<AgentRequest> requests, std::function<void()> notify,
                                                   AgentOptions options = {});
    ~SshAgent();
    SshAgent(const SshAgent&) = delete;
    SshAgent& operator=(const SshAgent&) = delete;

    const std::filesystem::path& socket_path() const { return socket_path_; }
    // Makes the agent look at its clock again.
    void wake() { wake_->notify(); }

private:
    SshAgent() = default;
    std::filesystem::path socket_path_;
    std::optional<std::filesystem::path> own_folder_;
    std::shared_ptr<platform::StopEvent> wake_ = std::make_shared<platform::StopEvent>();
    std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
    std::thread thread_;
};

}  // namespace kelvara
