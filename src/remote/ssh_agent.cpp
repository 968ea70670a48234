/*
 * Answers OpenSSH agent clients on a Unix socket and hands the decisions to the thread that owns
 * the vault. A single poll loop takes each connection from reading a message through waiting for
 * an answer to writing the reply, then back to reading. Refused messages get a failure at once;
 * list and sign requests go through a channel with a one-shot sender. The vault's thread builds
 * its reply with the functions working on vault data, and sending it wakes the loop. Shutdown sets
 * the stop flag, wakes and joins the thread, then deletes the socket file.
 */
#include "remote/ssh_agent.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "platform/thread_name.hpp"
#include "remote/ssh_keys.hpp"
#include "remote/ssh_wire.hpp"
#include "remote/trust.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"
#include "platform/uuid.hpp"

namespace kelvara {
namespace {

constexpr std::string_view kUserAuthService = "ssh-connection";
constexpr std::string_view kPublicKeyMethod = "publickey";
constexpr std::string_view kHostBoundMethod = "publickey-hostbound-v00@openssh.com";
constexpr std::uint8_t kUserAuthRequest = 50;
constexpr std::size_t kMaxUserName = 256;
constexpr std::chrono::milliseconds kIdleGrace{50};

std::vector<std::uint8_t> to_vector(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// An Ed25519 public key blob and nothing else: certificates carry another algorithm name.
bool is_ed25519_blob(std::span<const std::uint8_t> blob) {
    SshReader reader(blob);
    // Two length-prefixed fields and then the end: 4 + 11 + 4 + 32 = 51 bytes for a valid blob.
    // One byte more or less is refused.
    const auto algorithm = reader.text();
    const auto key = reader.string();
    return algorithm && *algorithm == kEd25519 && key && key->size() == crypto_sign_PUBLICKEYBYTES && reader.at_end();
}

// The limit counts bytes, not characters, so a name in a multi-byte script reaches it sooner.
bool valid_user_name(std::string_view user) {
    return !user.empty() && user.size() <= kMaxUserName && is_valid_utf8(user) && !has_control_character(user);
}

// The data a client signs for public-key user authentication (RFC 4252 section 7, and
// OpenSSH's host-bound variant with the server's host key at the end).
std::optional<AgentSignRequest> read_user_auth(std::span<const std::uint8_t> key_blob,
                                               std::span<const std::uint8_t> data) {
    // The reader moves on with every field, so the reads below must stay in the order of the
    // signed data.
    SshReader reader(data);
    const auto session_id = reader.string();
    if (!session_id) return std::nullopt;
    const std::size_t id_size = session_id->size();
    // A session id is the hash of the first key exchange: 20 bytes for SHA-1, 32, 48 and 64 for
    // SHA-256, SHA-384 and SHA-512.
    if (id_size != 20 && id_size != 32 && id_size != 48 && id_size != 64) return std::nullopt;
    // The message number is a bare byte without a length prefix, hence bytes(1) and not string().
    const auto message = reader.bytes(1);
    if (!message || (*message)[0] != kUserAuthRequest) return std::nullopt;
    const auto user = reader.text();
    if (!user || !valid_user_name(*user)) return std::nullopt;
    const auto service = reader.text();
    if (!service || *service != kUserAuthService) return std::nullopt;
    const auto method = reader.text();
    if (!method || (*method != kPublicKeyMethod && *method != kHostBoundMethod)) return std::nullopt;
    // The boolean "a signature follows". It is TRUE in the data a client signs; the unsigned probe
    // for an acceptable key carries FALSE.
    const auto has_signature = reader.bytes(1);
    if (!has_signature || (*has_signature)[0] != 1) return std::nullopt;
    const auto algorithm = reader.text();
    if (!algorithm || *algorithm != kEd25519) return std::nullopt;
    // The key named inside the signed data must be the one the client asked to sign with, or the
    // signature would cover a login with a different key.
    const auto signed_key = reader.string();
    if (!signed_key || !std::ranges::equal(*signed_key, key_blob)) return std::nullopt;

    AgentSignRequest request;
    // Only the host-bound method has this extra field. With the plain one host_key stays empty,
    // and a host key sent anyway fails the end check below.
    if (*method == kHostBoundMethod) {
        const auto host_key = reader.string();
        if (!host_key || !is_public_key_blob(*host_key)) return std::nullopt;
        request.host_key = to_vector(*host_key);
    }
    if (!reader.at_end()) return std::nullopt;
    // Copies, because the request outlives the payload buffer it was parsed from: decide() clears
    // that right after parsing.
    request.key_blob = to_vector(key_blob);
    request.data = to_vector(data);
    request.user = std::string(*user);
    return request;
}

AgentMessage read_sign_request(SshReader& reader) {
    const auto key_blob = reader.string();
    const auto data = reader.string();
    // Flags choose between RSA signature hashes and mean nothing for Ed25519, so any value but 0
    // is refused.
    const auto flags = reader.u32();
    if (!key_blob || !data || !flags || !reader.at_end() || *flags != 0) return AgentRefused{};
    if (!is_ed25519_blob(*key_blob)) return AgentRefused{};
    if (auto request = read_user_auth(*key_blob, *data)) return std::move(*request);
    return AgentRefused{};
}

// "ssh-ed25519 <Base64>[ comment]" whose blob is an Ed25519 key of that name.
std::optional<std::vector<std::uint8_t>> ed25519_line_blob(std::string_view line) {
    line = trim(line);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || line.substr(0, space) != kEd25519) return std::nullopt;
    std::string_view rest = line.substr(space + 1);
    // Without a comment find() gives npos and substr() takes the whole rest. Two spaces after the
    // algorithm name leave an empty Base64 part, which cannot hold a key, so such a line is not
    // offered.
    auto blob = base64_decode(rest.substr(0, rest.find(' ')));
    if (!blob || !is_ed25519_blob(*blob)) return std::nullopt;
    return std::move(*blob);
}

}  // namespace

AgentMessage parse_agent_message(std::span<const std::uint8_t> payload) {
    if (payload.empty()) return AgentRefused{};
    SshReader reader(payload.subspan(1));
    switch (payload[0]) {
        case kAgentRequestIdentities:
            // A list request is its type byte alone; trailing bytes make it a refusal.
            if (payload.size() == 1) return AgentListRequest{};
            return AgentRefused{};
        case kAgentSignRequest: return read_sign_request(reader);
        default: return AgentRefused{};
    }
}

// A moved-from answer has an empty wake_, so moving one through the channel does not wake the
// agent. After send() this wakes it a second time, which costs one extra turn of the loop.
AgentAnswer::~AgentAnswer() {
    // Drop the sender before the wake-up, so the woken agent sees the answer gone.
    { auto gone = std::move(sender_); }
    if (wake_) wake_->notify();
}

bool AgentAnswer::send(AgentReply reply) {
    const bool sent = sender_.send(std::move(reply));
    // Notify after the reply is in the one-shot: the other way round, the loop could look, find
    // nothing and sleep on until the deadline.
    if (wake_) wake_->notify();
    return sent;
}

std::vector<OfferedAgentKey> offered_agent_keys(const VaultData& vault) {
    std::vector<OfferedAgentKey> keys;
    // The cap counts offered keys, not entries, so skipped entries use none of it. The stored
    // index refers to vault.entries and holds only while that list is unchanged.
    for (std::size_t i = 0; i < vault.entries.size() && keys.size() < kAgentMaxIdentities; ++i) {
        const Entry& entry = vault.entries[i];
        if (entry.kind != EntryKind::SshKey || entry.ssh_private_key.empty()) continue;
        if (auto blob = ed25519_line_blob(entry.ssh_public_key)) keys.push_back({i, std::move(*blob)});
    }
    return keys;
}

// Type byte, a 32-bit count, then a blob and a comment per key. With no keys the reply is still a
// valid list: 12, 0, 0, 0, 0. The comment is one fixed text, so entry names do not reach the
// client.
AgentReply agent_identities_answer(const VaultData& vault) {
    const auto keys = offered_agent_keys(vault);
    SshWriter writer;
    writer.raw(std::span<const std::uint8_t>(&kAgentIdentitiesAnswer, 1));
    writer.u32(static_cast<std::uint32_t>(keys.size()));
    for (const OfferedAgentKey& key : keys) {
        writer.string(key.blob);
        writer.string(kAgentKeyComment);
    }
    const auto bytes = writer.buffer().bytes();
    return {bytes.begin(), bytes.end()};
}

// Searches the list the agent would offer right now, so a key past the cap or without a private
// key is not found even if a client names it.
std::optional<std::size_t> find_agent_key(const VaultData& vault, std::span<const std::uint8_t> blob) {
    for (const OfferedAgentKey& key : offered_agent_keys(vault))
        if (std::ranges::equal(key.blob, blob)) return key.entry_index;
    return std::nullopt;
}

// Unlocks the key in stages, each of which can end with an error: size limits, container format,
// match with the requested key, decryption, key type. The signature covers request.data exactly as
// the client sent it.
Result<AgentReply> sign_agent_request(const Entry& entry, const AgentSignRequest& request, std::string_view passphrase) {
    const auto text = entry.ssh_private_key.reveal();
    if (!text || text->size() > kMaxSshKeyFileSize || passphrase.size() > kMaxSshPassphraseSize)
        return fail("Privater Schlüssel konnte nicht im Speicher geöffnet werden.");
    const auto container = parse_openssh_private_key(text->view());
    if (!container) return std::unexpected(container.error());
    // The stored private key must be the one the client asked for, not merely the entry's.
    if (!std::ranges::equal(container->public_blob, request.key_blob)) return fail("Ungültiger OpenSSH-Privatschlüssel.");
    const auto key = decrypt_private_key(*container, passphrase);
    if (!key) return std::unexpected(key.error());
    // crypto_sign_detached reads a fixed number of bytes from the secret's pointer, so the size
    // has to be right before the call.
    if (key->type != kEd25519 || key->secret.size() != crypto_sign_SECRETKEYBYTES)
        return fail("Die SSH-Anmeldung unterstützt derzeit Ed25519-Privatschlüssel.");
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, request.data.data(), request.data.size(), key->secret.data());
    // The signature is a blob inside a string: 4 + 11 + 4 + 64 = 83 bytes within, and 1 + 4 + 83 =
    // 88 for the whole reply.
    SshWriter blob;
    blob.string(kEd25519);
    blob.string(signature);
    SshWriter reply;
    reply.raw(std::span<const std::uint8_t>(&kAgentSignResponse, 1));
    reply.string(blob.buffer().bytes());
    const auto bytes = reply.buffer().bytes();
    return AgentReply(bytes.begin(), bytes.end());
}

// ---------------------------------------------------------------------------------------------
// The server loop.

namespace {

// Sole owner of a file descriptor; -1 means none. The declared moves rule out copies, so two
// objects cannot close the same number.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        // The member becomes -1 before the close, so a second reset() cannot hit a number the
        // system has since given to another file.
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

private:
    int fd_;
};

// Reading, Waiting, Writing and back to Reading; a refused message skips Waiting. Closed is a mark
// that keeps the connection in the list until run() removes it.
enum class Phase { Reading, Waiting, Writing, Closed };

struct Connection {
    Fd fd;
    Phase phase = Phase::Reading;
    // The end of the current phase: the read window, the user's time to decide or the write
    // window, set anew on each change of phase.
    AgentInstant deadline;
    // The big-endian message length. It may arrive in pieces, so header_filled carries over from
    // one poll to the next.
    std::array<std::uint8_t, 4> header{};
    std::size_t header_filled = 0;
    std::vector<std::uint8_t> payload;
    std::size_t payload_filled = 0;
    // Set only while Waiting. Resetting it is how the other side learns that the agent no longer
    // waits.
    std::optional<Receiver<AgentReply>> answer;
    std::vector<std::uint8_t> out;
    std::size_t written = 0;
    // Replies written in full, failures included.
    std::size_t served = 0;
    AgentInstant idle_since;  // when it last waited for a request with nothing of one read

    // header_filled stays at 4 while the payload arrives and drops to 0 in decide(), so 0 means
    // that no byte of a message has been read.
    bool idle() const { return phase == Phase::Reading && header_filled == 0; }
    // An idle place goes to a waiting client only after a grace: a client just accepted (ssh-add
    // between its connect and its request) is idle too, and must not be pushed out by the next.
    bool can_give_up(AgentInstant now) const { return idle() && now - idle_since >= kIdleGrace; }
};

// The kernel supplies these credentials, not the client. A failed lookup counts as a stranger, and
// so does root unless the agent runs as root itself.
bool peer_is_us(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && size == sizeof credentials &&
           credentials.uid == ::getuid();
}

// The agent thread's whole state; only that thread touches it.
struct AgentLoop {
    Fd listener;
    // Shared with every AgentAnswer, so an answer still held after the agent is gone can notify
    // without touching freed memory.
    std::shared_ptr<platform::StopEvent> wake;
    std::shared_ptr<std::atomic<bool>> stopped;
    Sender<AgentRequest> requests;
    std::function<void()> notify;
    AgentOptions options;
    std::vector<Connection> connections;

    void run() {
        platform::set_current_thread_name("klv-ssh-agent");
        std::vector<pollfd> waits;
        while (!stopped->load()) {
            const AgentInstant now = options.now();
            waits.clear();
            // Slot 0 is the wake-up, slot 1 the listener and slot i + 2 connection i. The steps
            // below rely on this, so the connection list must not change between here and there.
            waits.push_back({wake->fd(), POLLIN, 0});
            // Past the limit, new clients stay in the listen queue until a connection ends or
            // an idle one gives up its place.
            const bool accepting = connections.size() < kAgentMaxClients ||
                                   std::ranges::any_of(connections, [&](const Connection& c) { return c.can_give_up(now); });
            // poll skips a negative descriptor, which keeps the slot in place. A listener with
            // clients queued would otherwise end every poll at once while no place is free.
            waits.push_back({accepting ? listener.get() : -1, POLLIN, 0});
            for (const Connection& connection : connections) {
                const short events = connection.phase == Phase::Reading   ? POLLIN
                                     : connection.phase == Phase::Writing ? POLLOUT
                                                                          : 0;
                // A waiting connection is not polled at all: even with no events asked for, a
                // client that hung up would report POLLHUP on every turn.
                waits.push_back({connection.phase == Phase::Waiting ? -1 : connection.fd.get(), events, 0});
            }
            if (::poll(waits.data(), waits.size(), poll_timeout(now)) < 0 && errno != EINTR) return;
            if (stopped->load()) return;
            std::uint64_t count = 0;
            // Drained before the answers are looked at. A notification that comes in during the
            // steps then stays pending and ends the next poll at once; drained afterwards, it
            // could be lost.
            while (::read(wake->fd(), &count, sizeof count) > 0) {
            }
            // Each connection gets its step even without an event, since answers and deadlines do
            // not show up in its own slot.
            for (std::size_t i = 0; i < connections.size(); ++i) step(connections[i], waits[i + 2].revents);
            std::erase_if(connections, [](const Connection& c) { return c.phase == Phase::Closed; });
            // Accepting comes last because it adds and removes connections, which would shift the
            // slots used above.
            if (accepting && (waits[1].revents & POLLIN)) accept_clients();
        }
    }

    // Milliseconds until the next deadline, in poll's terms: -1 sleeps until an event, 0 does not
    // sleep.
    int poll_timeout(AgentInstant now) const {
        std::optional<AgentInstant> earliest;
        const auto consider = [&](AgentInstant at) {
            if (!earliest || at < *earliest) earliest = at;
        };
        for (const Connection& connection : connections) {
            consider(connection.deadline);
            // At the limit, the loop looks at the listener again when an idle place can be given up.
            if (connections.size() >= kAgentMaxClients && connection.idle()) consider(connection.idle_since + kIdleGrace);
        }
        if (!earliest) return -1;
        if (*earliest <= now) return 0;
        // Rounded up: with 0.4 ms left, rounding down gives 0 and the loop would spin until the
        // deadline is reached.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*earliest - now).count();
        return static_cast<int>(std::min<long long>(left, INT_MAX));
    }

    // Clients that connect and send nothing would otherwise hold every place for their read
    // window, and reconnecting ones for good: a waiting client takes the place of the
    // connection idle longest, once past its grace. One in the middle of a request, or waiting
    // for its answer, stays.
    bool give_up_idle_connection(AgentInstant now) {
        std::optional<std::size_t> longest;
        for (std::size_t i = 0; i < connections.size(); ++i)
            if (connections[i].can_give_up(now) && (!longest || connections[i].idle_since < connections[*longest].idle_since))
                longest = i;
        if (!longest) return false;
        close(connections[*longest]);
        connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(*longest));
        return true;
    }

    void accept_clients() {
        for (;;) {
            // Asks again before every accept, so that an idle connection is given up only when a
            // client is really waiting for its place.
            pollfd waiting{listener.get(), POLLIN, 0};
            if (::poll(&waiting, 1, 0) <= 0 || !(waiting.revents & POLLIN)) return;
            if (connections.size() >= kAgentMaxClients && !give_up_idle_connection(options.now())) return;
            // An accepted socket does not inherit the listener's non-blocking mode on Linux.
            // Without the flag one slow client would block the whole loop in recv or send.
            Fd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (peer.get() < 0) return;
            // Another user's client is closed before it can send anything our way.
            if (!peer_is_us(peer.get())) continue;
            Connection connection;
            connection.fd = std::move(peer);
            // This window covers the whole first message. Arriving bytes do not extend it, so a
            // client sending one byte at a time still runs out.
            connection.deadline = options.now() + options.read_timeout;
            connection.idle_since = options.now();
            connections.push_back(std::move(connection));
        }
    }

    void step(Connection& c, short revents) {
        const AgentInstant now = options.now();
        switch (c.phase) {
            case Phase::Reading:
                // A hang-up or error also goes to the read, where recv reports it and the
                // connection closes.
                if (revents & (POLLIN | POLLHUP | POLLERR)) read_message(c);
                break;
            case Phase::Waiting: collect_answer(c, now); break;
            case Phase::Writing:
                if (revents & (POLLOUT | POLLHUP | POLLERR)) write_reply(c);
                break;
            case Phase::Closed: return;
        }
        // Waiting is left out: its deadline ends in a failure reply from collect_answer(), not in
        // a silent close.
        if ((c.phase == Phase::Reading || c.phase == Phase::Writing) && options.now() >= c.deadline) close(c);
    }

    // Does not remove the connection from the list, so it can be called while run() walks over it.
    void close(Connection& c) {
        c.phase = Phase::Closed;
        c.answer.reset();
        c.fd.reset();
    }

    // Reads until the message is complete or the socket is empty. It asks for no more than the
    // current message needs, so a following request stays in the kernel's buffer until this one
    // has been answered.
    void read_message(Connection& c) {
        for (;;) {
            std::uint8_t* into = nullptr;
            std::size_t wanted = 0;
            if (c.header_filled < c.header.size()) {
                into = c.header.data() + c.header_filled;
                wanted = c.header.size() - c.header_filled;
            } else {
                into = c.payload.data() + c.payload_filled;
                wanted = c.payload.size() - c.payload_filled;
            }
            const ssize_t got = ::recv(c.fd.get(), into, wanted, 0);
            // 0 means the client closed its end. That reading holds because `wanted` is at least 1
            // here: a full header has led to a payload of at least one byte, and a full payload
            // has left the loop.
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return close(c);
            if (got < 0) return;
            if (c.header_filled < c.header.size()) {
                c.header_filled += static_cast<std::size_t>(got);
                if (c.header_filled < c.header.size()) continue;
                // Widened before the shift, so that a high first byte does not land in the sign
                // bit of an int. Example: 0, 0, 0, 1 is a message of one byte, as a list request
                // is.
                const std::uint32_t length = std::uint32_t{c.header[0]} << 24 | std::uint32_t{c.header[1]} << 16 |
                                             std::uint32_t{c.header[2]} << 8 | std::uint32_t{c.header[3]};
                // An impossible length leaves no way to find the next message.
                if (length < 1 || length > kAgentMaxMessage) return close(c);
                c.payload.assign(length, 0);
                c.payload_filled = 0;
                continue;
            }
            c.payload_filled += static_cast<std::size_t>(got);
            if (c.payload_filled == c.payload.size()) return decide(c);
        }
    }

    void decide(Connection& c) {
        // The parsed message owns its bytes, so the buffers can be reset for the next request
        // straight away.
        AgentMessage message = parse_agent_message(c.payload);
        c.header_filled = 0;
        c.payload.clear();
        c.payload_filled = 0;
        // A refusal costs the client this request, not the connection.
        if (std::holds_alternative<AgentRefused>(message)) return start_reply(c, agent_failure());
        auto [sender, receiver] = make_oneshot<AgentReply>();
        // The same instant goes into the request and the connection, so both sides agree on when
        // the decision comes too late.
        const AgentInstant deadline = options.now() + options.decision_timeout;
        std::variant<AgentListRequest, AgentSignRequest> kind;
        if (auto* sign = std::get_if<AgentSignRequest>(&message))
            kind = std::move(*sign);
        else
            kind = AgentListRequest{};
        // A true result means the request was not queued; the client gets its failure now instead
        // of waiting out the deadline.
        if (requests.try_send(AgentRequest{std::move(kind), AgentAnswer(std::move(sender), wake), deadline}))
            return start_reply(c, agent_failure());
        // The other thread may have answered already, as the request is visible to it once queued.
        // Its wake-up is still pending then, and the next turn collects the reply.
        c.answer.emplace(std::move(receiver));
        c.phase = Phase::Waiting;
        c.deadline = deadline;
        if (notify) notify();
    }

    void collect_answer(Connection& c, AgentInstant now) {
        // Looked at before the deadline, so a reply that is already there goes out even if the
        // time ran out in the same turn.
        if (auto reply = c.answer->try_receive()) {
            c.answer.reset();
            return start_reply(c, std::move(*reply));
        }
        if (c.answer->disconnected() || now >= c.deadline) {
            c.answer.reset();  // the interface thread sees the agent gone and drops the dialog
            start_reply(c, agent_failure());
        }
    }

    void start_reply(Connection& c, AgentReply reply) {
        const auto size = static_cast<std::uint32_t>(reply.size());
        // The length in front is big-endian and does not count itself: a failure goes out as 0, 0,
        // 0, 1, 5.
        c.out = {static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                 static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
        c.out.insert(c.out.end(), reply.begin(), reply.end());
        c.written = 0;
        c.phase = Phase::Writing;
        c.deadline = options.now() + options.write_timeout;
        // Tries at once; what the socket does not take waits for POLLOUT with `written` as the
        // place to go on from.
        write_reply(c);
    }

    void write_reply(Connection& c) {
        while (c.written < c.out.size()) {
            // MSG_NOSIGNAL turns a vanished client into an error here; otherwise SIGPIPE would by
            // default end the whole process.
            const ssize_t sent = ::send(c.fd.get(), c.out.data() + c.written, c.out.size() - c.written, MSG_NOSIGNAL);
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
            if (sent <= 0) return close(c);
            c.written += static_cast<std::size_t>(sent);
        }
        c.out.clear();
        // The last permitted reply is sent in full before the close: with a limit of 32, served
        // goes from 31 to 32 here.
        if (++c.served >= kAgentRequestsPerConnection) return close(c);
        c.phase = Phase::Reading;
        c.deadline = options.now() + options.read_timeout;
        // Restarts the grace, so a client between two requests is not pushed out the moment its
        // reply is done.
        c.idle_since = options.now();
    }
};

}  // namespace

Result<std::unique_ptr<SshAgent>> SshAgent::start(Sender<AgentRequest> requests, std::function<void()> notify,
                                                  AgentOptions options) {
    // From here on an early return runs the destructor, which removes whatever has been recorded
    // in the agent so far.
    std::unique_ptr<SshAgent> agent(new SshAgent());
    if (!agent->wake_->valid()) return fail(platform::os_error_text(errno));

    std::filesystem::path folder;
    if (options.folder) {
        folder = *options.folder;
    } else if (auto runtime = platform::runtime_folder()) {
        folder = std::move(*runtime);
    } else {
        // mkdtemp replaces the XXXXXX in place, so the string itself then holds the real name.
        std::string pattern = (std::filesystem::temp_directory_path() / "kelvara-agent-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) return fail(platform::os_error_text(errno));
        folder = pattern;
        agent->own_folder_ = folder;  // mkdtemp makes it 0700
    }
    std::string name;
    if (options.name) {
        name = *options.name;
    } else {
        auto uuid = new_uuid();
        if (!uuid) return fail(uuid.error());
        name = "orvens-kelvara-" + *uuid;
    }
    const std::filesystem::path path = folder / name;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // >= leaves room for the closing zero, which the zeroed address provides: if sun_path has 108
    // bytes, a path of 107 fits and one of 108 does not.
    if (path.native().size() >= sizeof address.sun_path) return fail("Der Socket-Pfad ist zu lang: " + path.string());
    std::copy(path.native().begin(), path.native().end(), address.sun_path);

    auto loop = std::make_unique<AgentLoop>(AgentLoop{Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)),
                                            agent->wake_, agent->stopped_, std::move(requests), std::move(notify),
                                            std::move(options), {}});
    if (loop->listener.get() < 0) return fail(platform::os_error_text(errno));
    // bind never replaces an existing name, so a second agent on the same name fails here.
    if (::bind(loop->listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Saved first, since building the message below may change errno.
        const int error = errno;
        if (error == EADDRINUSE) return fail("Der Socket " + path.string() + " ist bereits belegt.");
        return fail(platform::os_error_text(error));
    }
    // Recorded only after bind succeeded. Any earlier, a failed start would make the destructor
    // delete the socket of the agent already using that name.
    agent->socket_path_ = path;
    // The mode is set before listen(), so no client can connect while the file still has its
    // default permissions.
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(loop->listener.get(), SOMAXCONN) != 0)
        return fail(platform::os_error_text(errno));
    try {
        // The thread owns the loop, so the listener and all connections are closed by the time it
        // has been joined.
        agent->thread_ = std::thread([loop = std::move(loop)] { loop->run(); });
    } catch (const std::system_error& error) {
        return fail(platform::os_error_text(error.code().value()));
    }
    return agent;
}

SshAgent::~SshAgent() {
    // The flag comes before the wake-up, so the woken loop sees it and returns before another
    // step.
    stopped_->store(true);
    wake_->notify();
    if (thread_.joinable()) thread_.join();
    std::error_code ignored;
    // The socket goes before its folder, because remove() deletes a folder only when it is empty.
    // Errors are dropped, as a destructor has nobody to report them to.
    if (!socket_path_.empty()) std::filesystem::remove(socket_path_, ignored);
    if (own_folder_) std::filesystem::remove(*own_folder_, ignored);
}

}  // namespace kelvara
