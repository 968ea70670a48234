// The connection worker: one thread, one poll loop, libssh in non-blocking mode. Name
// resolution and opening a private key run as blocking jobs on helper threads whose results
// wake the loop, so nothing here ever waits on the network without also watching for the end.
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "remote/remote.hpp"
#include "remote/sftp_task.hpp"
#include "remote/sftp_wire.hpp"
#include "remote/ssh_keys.hpp"
#include "util/base64.hpp"
#include "util/byte_queue.hpp"

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;

// The end of a phase: a message for the user, or nothing when the interface cancelled.
using Ending = std::optional<std::string>;
using Step = std::expected<void, Ending>;
// A failed Step carries an Ending that may itself be empty, which gives three outcomes: success,
// failure with a message to show, and failure without one. Callers separate the last two by
// testing `step.error()`, as open_channels() and run() do.
std::unexpected<Ending> ending(std::string message) { return std::unexpected(Ending(std::move(message))); }
std::unexpected<Ending> cancelled() { return std::unexpected(Ending()); }

// The algorithm lists here and below are in order of preference: the first entry of the client's
// list that the server also offers is used. Reordering them changes what gets negotiated.
constexpr const char* kKeyExchange =
    "curve25519-sha256,curve25519-sha256@libssh.org,diffie-hellman-group-exchange-sha256,"
    "diffie-hellman-group18-sha512,diffie-hellman-group16-sha512,diffie-hellman-group14-sha256";
constexpr const char* kHostKeys =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256,ssh-rsa";
constexpr const char* kCiphers =
    "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
// The first two ciphers above authenticate their own packets, so this list matters only when one
// of the CTR ciphers is chosen.
constexpr const char* kMacs = "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256";

constexpr auto kConnectTime = 15s;
constexpr auto kHandshakeTime = 15s;
constexpr auto kPromptHandshakeTime = 135s;
constexpr auto kPromptAnswerTime = 120s;
constexpr auto kLoginTime = 30s;
// Counted separately for each channel: open_terminal() and open_sftp() each start their own
// deadline, so opening both can take up to 60 seconds.
constexpr auto kChannelTime = 30s;
constexpr auto kSendTime = 30s;
constexpr auto kKeepAliveInterval = 15s;
// With 15 seconds between checks, silent intervals 1, 2 and 3 each send a keep-alive and the
// fourth ends the session, so a dead server is noticed after about 60 seconds.
constexpr int kMaxUnansweredKeepAlives = 3;
// Checked before each read rather than enforced as a hard cap: a read that starts just below this
// size may carry the queue past it.
constexpr std::size_t kBridgeBuffer = 1024 * 1024;  // server bytes waiting for the SFTP task
constexpr std::size_t kBridgePiece = 256 * 1024;    // one read or write between the channel and the task
constexpr const char* kSftpUnavailable = "SFTP ist nicht verfügbar oder die Datei-Warteschlange ist voll.";

// Every certificate type libssh can report has to be listed, because the default treats a type as
// a plain key and the result feeds decide_server_key().
bool is_certificate(ssh_key key) {
    switch (ssh_key_type(key)) {
        case SSH_KEYTYPE_DSS_CERT01:
        case SSH_KEYTYPE_RSA_CERT01:
        case SSH_KEYTYPE_ECDSA_P256_CERT01:
        case SSH_KEYTYPE_ECDSA_P384_CERT01:
        case SSH_KEYTYPE_ECDSA_P521_CERT01:
        case SSH_KEYTYPE_ED25519_CERT01:
        case SSH_KEYTYPE_SK_ECDSA_CERT01:
        case SSH_KEYTYPE_SK_ED25519_CERT01: return true;
        default: return false;
    }
}

// Returns the decoded bytes of the public key, the form that is compared with the pinned key and
// fingerprinted. Export and decoding failures both give nullopt, which check_server_key() turns
// into the end of the session.
std::optional<KeyBlob> key_blob(ssh_key key) {
    char* base64 = nullptr;
    if (ssh_pki_export_pubkey_base64(key, &base64) != SSH_OK) return std::nullopt;
    auto blob = base64_decode(base64);
    // The text was allocated by libssh and goes back through its own free function. This comes
    // before the check of `blob` so that a failed decode releases it too.
    ssh_string_free_char(base64);
    if (!blob) return std::nullopt;
    return std::move(*blob);
}

using Addresses = std::vector<sockaddr_storage>;

// The operating system's resolver; a literal address never reaches it.
Result<Addresses> resolve(const std::string& host, std::uint16_t port, bool numeric_only) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICHOST makes getaddrinfo() fail at once for anything but a literal address, with no
    // lookup. That is why connect_tcp() may make this call on the loop's own thread, while the
    // full lookup has to go through blocking().
    hints.ai_flags = AI_NUMERICSERV | (numeric_only ? AI_NUMERICHOST : 0);
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
        return fail("SSH-Server konnte nicht erreicht werden.");
    Addresses addresses;
    // The resolver's order is kept, and connect_tcp() tries the addresses in that order.
    for (const addrinfo* at = found; at; at = at->ai_next) {
        sockaddr_storage address{};
        // Copied by value because freeaddrinfo() releases the list before the caller sees the
        // result. The length is capped at the size of the destination.
        std::memcpy(&address, at->ai_addr, std::min<std::size_t>(at->ai_addrlen, sizeof address));
        addresses.push_back(address);
    }
    ::freeaddrinfo(found);
    return addresses;
}

// Holds one SSH session from connect to teardown. Its libssh handles, queues and plain members are
// used by the thread that calls run() alone; helper threads and the SFTP task get their own
// values, senders and descriptors. Each phase returns a Step, and the first failure unwinds
// through session() to run(), which decides what the interface is told.
class Worker {
public:
    Worker(SessionRequest request, std::shared_ptr<RemoteSession::Shared> shared, Receiver<RemoteCommand> commands,
           Sender<RemoteEvent> events, std::function<void()> on_event)
        : request_(std::move(request)),
          shared_(std::move(shared)),
          commands_(std::move(commands)),
          events_(std::move(events)),
          on_event_(std::move(on_event)) {}
    // The class owns raw handles, a descriptor and a thread that the destructor releases once, so
    // a copy would release them twice.
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    ~Worker() {
        // Does nothing after a normal run(), which has already stopped the task; every part of it
        // may be repeated.
        stop_sftp_task();
        // Channels belong to the session, so they are freed before ssh_free() takes the session
        // away.
        if (terminal_) ssh_channel_free(terminal_);
        if (sftp_) ssh_channel_free(sftp_);
        if (session_) {
            if (ssh_is_connected(session_)) ssh_disconnect(session_);
            ssh_free(session_);
        }
        // From a successful configure() on, the descriptor is libssh's to close. Closing it here
        // as well could hit an unrelated descriptor that had been given the same number.
        if (socket_ >= 0 && !socket_owned_by_libssh_) ::close(socket_);
    }

    void run() {
        auto result = session();
        stop_sftp_task();  // nothing of it may come after the session's last events
        // An empty error means cancellation, and then neither SessionError nor SessionClosed is
        // sent. In the other case the message goes first and SessionClosed is the last event.
        if (result || !result.error()) return;  // cancelled: the interface is gone already
        emit(SessionError{*result.error()});
        emit(SessionClosed{});
    }

private:
    enum class Wait { Ready, Woken, Timeout };

    // Every deadline has to come from this clock, because wait() compares against it; a time taken
    // from the system clock directly would not match when the options supply another one.
    Instant now() const { return shared_->options.now(); }
    bool is_cancelled() const { return shared_->cancelled.load(); }

    // Sleeps until the socket has one of `socket_events`, the interface wakes us, or the
    // deadline passes.
    Wait wait(short socket_events, Instant deadline) {
        // The bridge's events can be worked out once per call, since only this thread changes the
        // two queues and it does nothing else while it waits.
        pollfd fds[3] = {{shared_->wake->fd(), POLLIN, 0}, {socket_, socket_events, 0}, {bridge_, bridge_events(), 0}};
        const nfds_t count = 3;
        if (socket_ < 0) fds[1].fd = -1;  // poll skips negative descriptors
        // poll() reports hang-ups and errors even when no events are requested. Leaving the
        // descriptor in with nothing to do on it could make every wait return at once.
        if (bridge_ < 0 || !fds[2].events) fds[2].fd = -1;
        for (;;) {
            // Rounded up, so 0.4 ms left becomes a 1 ms sleep and not a zero timeout. A deadline
            // already past returns Timeout without polling at all, which is why callers expecting
            // an answer look once more after a Timeout.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now());
            if (left.count() <= 0) return Wait::Timeout;
            // The clock may be a test's: look at it again at least once a second.
            const int timeout = static_cast<int>(std::min<std::int64_t>(left.count(), 1000));
            const int ready = ::poll(fds, count, timeout);
            // A poll() failure other than an interrupting signal is reported as Timeout, so
            // callers leave through their time-out path and do not retry forever.
            if (ready < 0 && errno != EINTR) return Wait::Timeout;
            // Either a signal interrupted the sleep or a one-second slice ran out; the time left
            // is worked out again.
            if (ready <= 0) continue;
            if (fds[0].revents) {
                // The wake descriptor stays readable until it is read, so without this the next
                // wait would return immediately. One Woken may stand for several notifications, so
                // callers check their own condition again instead of counting wakes.
                std::uint64_t drained = 0;
                (void)!::read(shared_->wake->fd(), &drained, sizeof drained);
                return Wait::Woken;
            }
            // Any result counts, including a hang-up or error that was not asked for; the caller's
            // next call on the socket or bridge then meets the failure itself.
            if (fds[1].revents || fds[2].revents) {
                // Lets main_loop() tell server traffic from a wait that ended because of the
                // bridge or room to write. It is set only on the Ready path, so after Woken or
                // Timeout it still holds an older value and must not be read.
                received_ = (fds[1].revents & POLLIN) != 0;
                return Wait::Ready;
            }
        }
    }

    // What libssh waits for on its socket. Without a terminal nothing else reads the connection
    // while the SFTP task is behind, so then the loop waits for the task instead of spinning.
    short libssh_events() const {
        // While this holds, `to_task_` is not empty, so bridge_events() asks for POLLOUT and the
        // wait ends once the task takes bytes. With a terminal open POLLIN stays on, because both
        // channels share the one socket.
        const bool hold = !terminal_ && sftp_ && bridge_ >= 0 && to_task_.size() >= kBridgeBuffer;
        return static_cast<short>((hold ? 0 : POLLIN) | ((ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) ? POLLOUT : 0));
    }

    // What the loop waits for on its end of the SFTP task's stream.
    short bridge_events() const {
        // The task's output is read only after the previous piece has gone to the server, which
        // slows the task to the server's pace. With `to_server_` filled and `to_task_` empty the
        // result is 0, and wait() leaves the bridge out.
        return static_cast<short>((to_server_.empty() ? POLLIN : 0) | (to_task_.empty() ? 0 : POLLOUT));
    }

    // Runs `job` on a helper thread and waits for its result, the deadline or the end.
    template <class T>
    std::expected<T, Ending> blocking(std::function<T()> job, Instant deadline, const char* too_late) {
        // There are two layers of failure: the outer Ending covers cancellation, a time-out or a
        // thread that would not start, while a Result returned by the job itself arrives as a
        // normal value that callers check separately.
        auto [sender, receiver] = make_oneshot<T>();
        try {
            // The thread is detached and may outlive this Worker after a cancellation or time-out,
            // so a job must own all it touches and never capture `this`. The result is sent before
            // the notification, so the woken loop finds it.
            std::thread([job = std::move(job), sender = std::move(sender), wake = shared_->wake]() mutable {
                sender.send(job());
                wake->notify();
            }).detach();
        } catch (const std::system_error&) {
            return ending("SSH-Arbeitsprozess konnte nicht gestartet werden.");
        }
        for (;;) {
            if (auto result = receiver.try_receive()) return std::move(*result);
            if (is_cancelled()) return cancelled();
            if (wait(0, deadline) == Wait::Timeout) {
                // The result may have arrived between the last look and the deadline; it is still
                // taken.
                if (auto result = receiver.try_receive()) return std::move(*result);
                return ending(too_late);
            }
        }
    }

    // Queues an event, waiting for room; false once the interface is gone.
    bool emit(RemoteEvent event) {
        // The limit is what slows the server down: while the interface is behind, the worker stays
        // here and reads nothing more from the channels.
        while (events_.full()) {
            if (is_cancelled() || !events_.receiver_alive()) return false;
            wait(0, now() + 20ms);  // the interface drains once per frame
        }
        // A true result from try_send() means the event was not taken.
        if (events_.try_send(std::move(event))) return false;
        if (on_event_) on_event_();
        return true;
    }

    // Distinguishes the two reasons emit() can fail: a cancellation ends silently, while a
    // vanished receiver without one ends with a message.
    Step emit_or_end(RemoteEvent event) {
        if (!emit(std::move(event))) return is_cancelled() ? cancelled() : ending("Verbindung geschlossen.");
        return {};
    }

    // The order matters: authenticate() sends the login only after handshake() has accepted the
    // server key, and the capabilities can be reported only once open_channels() has settled which
    // channels exist.
    Step session() {
        if (auto step = connect_tcp(); !step) return step;
        if (auto step = handshake(); !step) return step;
        if (auto step = authenticate(); !step) return step;
        if (auto step = open_channels(); !step) return step;
        if (auto step = emit_or_end(SessionConnected{}); !step) return step;
        if (auto step = emit_or_end(SessionCapabilities{terminal_ != nullptr, sftp_ != nullptr}); !step) return step;
        return main_loop();
    }

    Step connect_tcp() {
        // One budget for name resolution and all the addresses together, so a slow lookup leaves
        // less time for connecting.
        const Instant deadline = now() + kConnectTime;
        // Local copies for the lookup job, which may still be running after this Worker is gone.
        const std::string host = request_.host;
        const std::uint16_t port = request_.port;
        auto literal = resolve(host, port, true);
        auto addresses = literal ? std::move(literal)
                                 : blocking<Result<Addresses>>([host, port] { return resolve(host, port, false); },
                                                               deadline, "Zeitüberschreitung beim SSH-Verbindungsaufbau.");
        // The outer error comes from blocking(), for example a time-out or cancellation, and is
        // passed on unchanged; the next line handles the lookup's own failure.
        if (!addresses) return std::unexpected(addresses.error());
        if (!*addresses) return ending(addresses->error());
        for (const sockaddr_storage& address : **addresses) {
            const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) continue;
            // Stored before connecting because wait() watches `socket_`, and because the
            // destructor then closes it if this returns early.
            socket_ = fd;
            const socklen_t length = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
            int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
            // The socket is non-blocking, so EINPROGRESS is the usual answer and only means that
            // the outcome comes later. Other errors move on to the next address.
            if (result != 0 && errno == EINPROGRESS) {
                const Wait waited = wait(POLLOUT, deadline);
                if (is_cancelled()) return cancelled();
                // The deadline is shared, so running out of time ends the whole attempt and later
                // addresses are not tried.
                if (waited == Wait::Timeout) return ending("Zeitüberschreitung beim SSH-Verbindungsaufbau.");
                // A non-blocking connect leaves its outcome in SO_ERROR: 0 for no error, otherwise
                // the errno of the failure.
                int error = 0;
                socklen_t size = sizeof error;
                result = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0 ? 0 : -1;
                // Woken by a command before the connection stood: look again.
                if (result == 0 && waited == Wait::Woken) {
                    pollfd p{fd, POLLOUT, 0};
                    if (::poll(&p, 1, 0) != 1) result = -1;
                }
            }
            if (result == 0) {
                const int on = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                return {};
            }
            ::close(fd);
            // Reset together with the close, so that neither wait() nor the destructor uses a
            // number that may since belong to another descriptor.
            socket_ = -1;
        }
        return ending("SSH-Server konnte nicht erreicht werden.");
    }

    Step configure() {
        session_ = ssh_new();
        if (!session_) return ending("SSH-Schlüsselaustausch fehlgeschlagen.");
        // libssh reads option values through untyped pointers, so the types of these variables are
        // part of the call: bool for the config switch, 64 bits for the byte limit, 32 bits for
        // the seconds.
        const bool no = false;
        const int port = request_.port;
        // 2^30 is 1,073,741,824 bytes; new session keys are due after that much data or after an
        // hour.
        const std::uint64_t rekey_bytes = std::uint64_t{1} << 30;
        const std::uint32_t rekey_seconds = 3600;
        // The chain stops at the first failure. The switch at its head keeps libssh from loading
        // the user's and system's SSH configuration, which could override these values. The
        // descriptor comes last, so a failure in any earlier option leaves the socket with this
        // class.
        const bool configured =
            ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no) == SSH_OK &&
            ssh_options_set(session_, SSH_OPTIONS_HOST, request_.host.c_str()) == SSH_OK &&
            ssh_options_set(session_, SSH_OPTIONS_PORT, &port) == SSH_OK &&
            ssh_options_set(session_, SSH_OPTIONS_USER, request_.user.c_str()) == SSH_OK &&
            ssh_options_set(session_, SSH_OPTIONS_KEY_EXCHANGE, kKeyExchange) == SSH_OK &&
            ssh_options_set(session_, SSH_OPTIONS_HOSTKEYS, kHostKeys) == SSH_OK &&
            ssh_options_set(session_, SSH_OPTIONS_CIPHERS_C_S, kCiphers) == SSH_OK &&
            ssh_options_set(session_, SSH_OPTIONS_CIPHERS_S_C, kCiphers) == SSH_OK &&
            ssh_options_set(session_, SSH_OPTIONS_HMAC_C_S, kMacs) == SSH_OK &&
            ssh_options_set(session_, SSH_OPTIONS_HMAC_S_C, kMacs) == SSH_OK &&
            ssh_options_set(session_, SSH_OPTIONS_COMPRESSION, "no") == SSH_OK &&
            ssh_options_set(session_, SSH_OPTIONS_REKEY_DATA, &rekey_bytes) == SSH_OK &&
            ssh_options_set(session_, SSH_OPTIONS_REKEY_TIME, &rekey_seconds) == SSH_OK &&
            ssh_options_set(session_, SSH_OPTIONS_FD, &socket_) == SSH_OK;
        if (!configured) return ending("SSH-Schlüsselaustausch fehlgeschlagen.");
        socket_owned_by_libssh_ = true;
        // Without this, ssh_connect() and the calls after it would block inside libssh, where
        // neither a wake nor a deadline could reach them.
        ssh_set_blocking(session_, 0);
        return {};
    }

    Step handshake() {
        if (auto step = configure(); !step) return step;
        Instant deadline = now() + kHandshakeTime;
        for (;;) {
            // Each call continues where the last one stopped; SSH_AGAIN falls through to the wait
            // below.
            const int result = ssh_connect(session_);
            if (result == SSH_OK) break;
            if (result == SSH_ERROR) return ending("SSH-Schlüsselaustausch fehlgeschlagen.");
            if (wait(libssh_events(), deadline) == Wait::Timeout)
                return ending("Zeitüberschreitung beim SSH-Schlüsselaustausch.");
            if (is_cancelled()) return cancelled();
        }
        return check_server_key();
    }

    // No credential leaves before this accepted the server's identity. libssh finishes the key
    // exchange before the check, so the prompt's answer window is all that is left of the
    // stretched handshake time.
    Step check_server_key() {
        ssh_key offered = nullptr;
        if (ssh_get_server_publickey(session_, &offered) != SSH_OK)
            return ending("SSH-Schlüsselprüfung fehlgeschlagen.");
        const bool certificate = is_certificate(offered);
        auto blob = key_blob(offered);
        // Freed before the first check that can return, since both things needed from the key have
        // been taken by then.
        ssh_key_free(offered);
        if (!blob) return ending("SSH-Schlüsselprüfung fehlgeschlagen.");
        switch (decide_server_key(request_.pinned_key, *blob, certificate)) {
            case KeyDecision::Accept: return {};
            case KeyDecision::RejectCertificate: return ending(kCertificateMessage);
            case KeyDecision::RejectChanged: return ending(kChangedKeyMessage);
            case KeyDecision::AskUser: break;
        }
        auto [sender, receiver] = make_oneshot<bool>();
        // The smaller of 120 and 135 seconds, so the user has 120 seconds, counted from just
        // before the prompt is queued.
        const Instant answer_deadline = now() + std::min(kPromptAnswerTime, kPromptHandshakeTime);
        HostKeyPrompt prompt{request_.host, request_.port, sha256_fingerprint(*blob), *blob,
                             HostKeyAnswer(std::move(sender), shared_->wake)};
        if (auto step = emit_or_end(std::move(prompt)); !step) return step;
        // The first pass looks without waiting. After a Timeout `last_look` is true for one more
        // pass, so an answer that came in at the deadline still counts before the key is treated
        // as not confirmed.
        for (bool last_look = false;; last_look = wait(0, answer_deadline) == Wait::Timeout) {
            if (auto answer = receiver.try_receive()) {
                if (!*answer) return ending(kNotConfirmedMessage);
                request_.pinned_key = std::move(*blob);  // a re-key must show the same key
                return {};
            }
            if (is_cancelled()) return cancelled();
            // A prompt dropped without an answer disconnects the receiver and counts as a refusal,
            // so silence never accepts a key.
            if (last_look || receiver.disconnected()) return ending(kNotConfirmedMessage);
        }
    }

    Step authenticate() {
        const Instant deadline = now() + kLoginTime;
        constexpr const char* kTooLong = "SSH-Anmeldung hat zu lange gedauert.";
        // `attempt` captures by reference, so `password` and `key` are declared out here to stay
        // alive through the retry loop below; inside the branches they would be gone before the
        // first call.
        std::function<int()> attempt;
        WipedBuffer password;
        SshSigningKey key;
        if (const auto* login = std::get_if<PasswordLogin>(&request_.login)) {
            auto opened = login->password.reveal();
            if (!opened) return ending("Passwort konnte nicht im Speicher geöffnet werden.");
            if (opened->size() > kMaxSshPasswordSize) return ending("SSH-Passwort ist zu lang.");
            password = std::move(*opened);
            // libssh takes the password as a C string, and the revealed bytes are not assumed to
            // end in a zero. The length check above runs first, so the terminator does not count
            // towards the limit.
            password.push_back('\0');
            attempt = [&] { return ssh_userauth_password(session_, nullptr, reinterpret_cast<const char*>(password.data())); };
        } else {
            const auto& key_login = std::get<KeyLogin>(request_.login);
            // Locals that the job captures by value, since it runs on a detached thread and must
            // not reach into `request_`.
            ProtectedSecret private_key = key_login.private_key, passphrase = key_login.passphrase;
            auto opened = blocking<Result<SshSigningKey>>(
                [private_key, passphrase]() -> Result<SshSigningKey> {
                    auto pass = passphrase.reveal();
                    if (!pass) return fail("SSH-Schlüssel konnte nicht geöffnet werden.");
                    return open_private_key(private_key, pass->view());
                },
                deadline, kTooLong);
            if (!opened) return std::unexpected(opened.error());
            if (!*opened) return ending(opened->error());
            key = std::move(**opened);
            attempt = [&] { return ssh_userauth_publickey(session_, nullptr, key.get()); };
        }
        // The same call with the same arguments is repeated until it stops returning
        // SSH_AUTH_AGAIN; that is how libssh resumes a non-blocking login.
        for (;;) {
            switch (attempt()) {
                case SSH_AUTH_SUCCESS: return {};
                case SSH_AUTH_DENIED:
                // Partial success means the server wants a further method. Only one is configured
                // per request, so this counts as a rejection.
                case SSH_AUTH_PARTIAL: return ending("SSH-Anmeldung vom Server abgelehnt.");
                case SSH_AUTH_AGAIN: break;
                default: return ending("SSH-Anmeldung fehlgeschlagen.");
            }
            if (wait(libssh_events(), deadline) == Wait::Timeout) return ending(kTooLong);
            if (is_cancelled()) return cancelled();
        }
    }

    // Repeats a non-blocking libssh call until it is done; SSH_ERROR and time-outs are failures.
    Step until_done(const std::function<int()>& call, Instant deadline, const char* failed) {
        for (;;) {
            const int result = call();
            if (result == SSH_OK) return {};
            if (result != SSH_AGAIN) return ending(failed);
            if (wait(libssh_events(), deadline) == Wait::Timeout) return ending(failed);
            if (is_cancelled()) return cancelled();
        }
    }

    // A failed channel ends only itself; the session ends when neither is there.
    Step open_channels() {
        // Only an empty error, a cancellation, stops here. A message is dropped, and the missing
        // channel shows up in SessionCapabilities instead.
        if (auto step = open_terminal(); !step && !step.error()) return step;
        if (auto step = open_sftp(); !step && !step.error()) return step;
        if (!terminal_ && !sftp_) return ending("Der Server erlaubt weder ein Terminal noch SFTP für dieses Konto.");
        return {};
    }

    Step open_terminal() {
        const Instant deadline = now() + kChannelTime;
        ssh_channel channel = ssh_channel_new(session_);
        if (!channel) return ending("Terminal konnte nicht geöffnet werden.");
        auto step = until_done([&] { return ssh_channel_open_session(channel); }, deadline,
                               "Terminal konnte nicht geöffnet werden.");
        if (step) {
            // The terminal starts at 100 columns by 30 rows and keeps that size until a
            // TerminalResize command arrives.
            step = until_done([&] { return ssh_channel_request_pty_size(channel, "xterm-256color", 100, 30); },
                              deadline, "Der Server hat die Terminal-Anforderung abgelehnt.");
        }
        if (step) {
            step = until_done([&] { return ssh_channel_request_shell(channel); }, deadline,
                              "Shell konnte nicht angefordert werden.");
        }
        if (!step) {
            ssh_channel_free(channel);
            return step;
        }
        // Set only once the shell is running, so a non-null `terminal_` means a usable terminal;
        // until then the local channel is freed on failure.
        terminal_ = channel;
        return {};
    }

    Step open_sftp() {
        const Instant deadline = now() + kChannelTime;
        ssh_channel channel = ssh_channel_new(session_);
        if (!channel) return ending("SFTP-Kanal konnte nicht geöffnet werden.");
        auto step = until_done([&] { return ssh_channel_open_session(channel); }, deadline,
                               "SFTP-Kanal konnte nicht geöffnet werden.");
        if (step) {
            step = until_done([&] { return ssh_channel_request_subsystem(channel, "sftp"); }, deadline,
                              "SFTP-Subsystem wurde vom Server abgelehnt.");
        }
        // The version exchange happens directly on the channel before the task exists, so the
        // task's stream starts after it and the task receives the server's extensions in its
        // setup.
        if (step) step = sftp_version_handshake(channel, deadline);
        if (step) step = start_sftp_task();
        if (!step) {
            ssh_channel_free(channel);
            return step;
        }
        // Assigned last, so pump_sftp() ignores a channel that is still being opened.
        sftp_ = channel;
        return {};
    }

    // The task talks SFTP through a socket pair whose other end this loop joins to the channel.
    Step start_sftp_task() {
        int ends[2];
        // Both ends are non-blocking, so pump_sftp() can move what fits and return without
        // stalling the terminal.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0)
            return ending("SFTP konnte nicht angefordert werden.");
        auto [job_sender, job_receiver] = make_channel<SftpJob>(kSftpJobCapacity);
        // `ends[1]` goes to the task. From then on this class closes only its own end, except when
        // the thread cannot be started, where both are closed below.
        SftpTaskSetup setup{ends[1], sftp_extensions_, std::move(job_receiver), events_, on_event_, shared_->options.now,
                            SftpLimits{}};
        try {
            sftp_task_ = std::jthread(
                [setup = std::move(setup)](std::stop_token stop) mutable { run_sftp_task(std::move(setup), stop); });
        } catch (const std::system_error&) {
            ::close(ends[0]);
            ::close(ends[1]);
            return ending("SFTP konnte nicht angefordert werden.");
        }
        bridge_ = ends[0];
        jobs_.emplace(std::move(job_sender));
        return {};
    }

    // Carries bytes between the SFTP channel and the task's stream, as far as each side takes
    // them now. Either side ending ends SFTP; the terminal stays.
    void pump_sftp() {
        if (!sftp_ || bridge_ < 0) return;
        bool ended = false;
        // Stops at the buffer limit and leaves further bytes in libssh. The channel's receive
        // window then fills, which holds the server back.
        while (to_task_.size() < kBridgeBuffer) {
            const auto room = to_task_.room(kBridgePiece);
            const int got = ssh_channel_read_nonblocking(sftp_, room.data(), static_cast<std::uint32_t>(room.size()), 0);
            // Only a real error ends SFTP here. The end of the stream just stops the reading, so
            // that bytes already queued can still reach the task.
            if (got == SSH_ERROR) ended = true;
            if (got <= 0) break;
            to_task_.commit(static_cast<std::size_t>(got));
        }
        while (!to_task_.empty()) {
            const auto owed = to_task_.front();
            // MSG_NOSIGNAL turns a write to an end the task has closed into an error return;
            // otherwise SIGPIPE could kill the process.
            const ssize_t n = ::send(bridge_, owed.data(), owed.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            // EAGAIN means the task is behind: the bytes stay queued and bridge_events() asks for
            // POLLOUT.
            if (n < 0 && errno != EAGAIN) ended = true;
            if (n <= 0) break;
            to_task_.consume(static_cast<std::size_t>(n));
        }
        if (to_server_.empty()) {
            const auto room = to_server_.room(kBridgePiece);
            const ssize_t n = ::recv(bridge_, room.data(), room.size(), 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) ended = true;  // the task is over
            if (n > 0) to_server_.commit(static_cast<std::size_t>(n));
        }
        if (!to_server_.empty()) {
            const auto owed = to_server_.front();
            // May take only part, or nothing when the server's window is full. The rest stays in
            // `to_server_` and is offered again on the next pass.
            const int written = ssh_channel_write(sftp_, owed.data(), static_cast<std::uint32_t>(owed.size()));
            if (written < 0) ended = true;
            if (written > 0) to_server_.consume(static_cast<std::size_t>(written));
        }
        // After the server's end-of-stream, SFTP closes only when the queue and libssh's own
        // buffer are both empty, so the last replies are not cut off.
        if (ssh_channel_is_eof(sftp_) && to_task_.empty() && ssh_channel_poll(sftp_, 0) <= 0) ended = true;
        if (ended) end_sftp();
    }

    // The task sees its stream end and its queue close, and is joined before the connection it
    // talks through goes.
    void stop_sftp_task() {
        // Every step checks or resets its own state, so this may run twice, or after end_sftp()
        // has already closed the stream and only the thread is left to join.
        jobs_.reset();
        if (bridge_ >= 0) ::close(bridge_);
        bridge_ = -1;
        if (sftp_task_.joinable()) {
            sftp_task_.request_stop();
            sftp_task_.join();
        }
    }

    // Requires an open bridge and channel. The thread is not joined here, as that would hold up
    // the terminal; it sees its stream and queue close, and stop_sftp_task() joins it later.
    void end_sftp() {
        ::close(bridge_);
        bridge_ = -1;
        jobs_.reset();
        to_task_.clear();
        to_server_.clear();
        ssh_channel_free(sftp_);
        sftp_ = nullptr;
    }

    Step sftp_version_handshake(ssh_channel channel, Instant deadline) {
        constexpr const char* kNoVersion3 = "Der Server unterstützt nicht SFTP Version 3.";
        const auto init = sftp_init_packet();
        std::size_t sent = 0;
        while (sent < init.size()) {
            const int written = ssh_channel_write(channel, init.data() + sent, static_cast<std::uint32_t>(init.size() - sent));
            if (written < 0) return ending(kNoVersion3);
            sent += static_cast<std::size_t>(written);
            if (sent < init.size() && wait(libssh_events(), deadline) == Wait::Timeout) return ending(kNoVersion3);
        }
        std::vector<std::uint8_t> reply;
        for (;;) {
            std::uint8_t buffer[4096];
            const int got = ssh_channel_read_nonblocking(channel, buffer, sizeof buffer, 0);
            if (got < 0 || (got == 0 && ssh_channel_is_eof(channel))) return ending(kNoVersion3);
            // The reply may arrive in pieces, so it is collected and parsed again from the start
            // after each read. A read of zero bytes adds nothing.
            reply.insert(reply.end(), buffer, buffer + got);
            // There are three cases: no value means the packet is still incomplete, a value
            // holding an error is a reply that cannot be used, and otherwise the inner value is
            // the server's extensions.
            if (auto version = parse_sftp_version(reply)) {
                if (!*version) return ending(kNoVersion3);
                sftp_extensions_ = **version;
                return {};
            }
            if (wait(libssh_events(), deadline) == Wait::Timeout) return ending(kNoVersion3);
            if (is_cancelled()) return cancelled();
        }
    }

    // Does not return until all bytes are handed to libssh, so commands keep their order. Empty
    // input returns at once, and the deadline covers the whole buffer, not each piece.
    Step write_terminal(const WipedBuffer& bytes) {
        if (!terminal_) return ending("Für dieses Konto ist kein Terminal verfügbar.");
        const Instant deadline = now() + kSendTime;
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const int written =
                ssh_channel_write(terminal_, bytes.data() + sent, static_cast<std::uint32_t>(bytes.size() - sent));
            if (written < 0) return ending("Terminal-Verbindung unterbrochen.");
            sent += static_cast<std::size_t>(written);
            if (sent == bytes.size()) break;
            // Sleeps only when libssh holds nothing that can be read, since poll() would not
            // report those bytes.
            if (!bytes_waiting_in_libssh() && wait(libssh_events(), deadline) == Wait::Timeout)
                return ending("Terminal-Sendezeit überschritten.");
            if (is_cancelled()) return cancelled();
            if (auto step = forward_output(); !step) return step;  // the window opens as the server reads
        }
        return {};
    }

    Step run_command(RemoteCommand command) {
        if (auto* input = std::get_if<TerminalInput>(&command)) return write_terminal(input->bytes);
        if (auto* job = std::get_if<SftpJob>(&command)) {
            // Here too a true result from try_send() means refusal. A missing or full job queue is
            // only reported and the session goes on, whereas an Ending returned from this method
            // ends the session.
            if (!jobs_ || jobs_->try_send(std::move(*job))) return emit_or_end(SessionError{kSftpUnavailable});
            return {};
        }
        const auto& resize = std::get<TerminalResize>(command);
        if (!terminal_) return ending("Für dieses Konto ist kein Terminal verfügbar.");
        if (ssh_channel_change_pty_size(terminal_, static_cast<int>(resize.columns), static_cast<int>(resize.rows)) ==
            SSH_ERROR)
            return ending("Terminal-Verbindung unterbrochen.");
        return {};
    }

    // Moves what both channels have now.
    Step forward_output() {
        pump_sftp();
        return forward_terminal();
    }

    // Reading one channel can pull the other's bytes out of the socket into libssh, where poll()
    // cannot see them: the loop must not sleep while a channel holds bytes it could take.
    bool bytes_waiting_in_libssh() {
        // Both terminal streams are checked, 0 for standard output and 1 for standard error. SFTP
        // bytes count only while the task's queue has room; otherwise the loop would spin on bytes
        // it may not take yet.
        return (terminal_ && (ssh_channel_poll(terminal_, 0) > 0 || ssh_channel_poll(terminal_, 1) > 0)) ||
               (sftp_ && bridge_ >= 0 && to_task_.size() < kBridgeBuffer && ssh_channel_poll(sftp_, 0) > 0);
    }

    // Reads what the terminal channel has and hands it on in pieces.
    Step forward_terminal() {
        if (!terminal_) return {};
        // Both streams become the same kind of event, with standard output drained first, so the
        // order between the two is not preserved.
        for (const int is_stderr : {0, 1}) {
            for (;;) {
                // A fresh buffer for each piece, because the event takes it over.
                WipedBuffer piece(kMaxTerminalChunk);
                const int got = ssh_channel_read_nonblocking(terminal_, piece.data(),
                                                             static_cast<std::uint32_t>(kMaxTerminalChunk), is_stderr);
                if (got == SSH_ERROR) return ending("Terminal-Verbindung unterbrochen.");
                // Zero and end-of-stream both just stop this stream; main_loop() decides whether
                // the terminal is finished.
                if (got <= 0) break;
                piece.set_filled(static_cast<std::size_t>(got));
                if (auto step = emit_or_end(TerminalOutput{std::move(piece)}); !step) return step;
            }
        }
        return {};
    }

    // Each pass runs the queued commands, moves output, checks whether the connection is over and
    // only then sleeps. It has no successful return: it leaves through an Ending or a
    // cancellation.
    Step main_loop() {
        Instant keep_alive_at = now() + kKeepAliveInterval;
        int unanswered = 0;
        for (;;) {
            if (is_cancelled()) return cancelled();
            while (auto command = commands_.try_receive())
                if (auto step = run_command(std::move(*command)); !step) return step;
            // Checked after the queue has been emptied, so commands sent before the interface let
            // go of its sender are still carried out.
            if (commands_.disconnected()) return ending("SSH-Verbindung wurde geschlossen.");
            if (auto step = forward_output(); !step) return step;
            // A finished terminal ends the whole session, even with SFTP still open. At
            // end-of-stream it first waits until no standard output is left to deliver.
            if (!ssh_is_connected(session_) || (terminal_ && ssh_channel_is_closed(terminal_)) ||
                (terminal_ && ssh_channel_is_eof(terminal_) && ssh_channel_poll(terminal_, 0) <= 0))
                return ending("SSH-Verbindung wurde geschlossen.");

            const bool waiting = bytes_waiting_in_libssh();
            const Wait waited = waiting ? Wait::Ready : wait(libssh_events(), keep_alive_at);
            // Only data from the server resets the count. Wakes for commands and SFTP task
            // activity leave `keep_alive_at` alone, so steady typing cannot hide a silent server.
            if (waiting || (waited == Wait::Ready && received_)) {
                unanswered = 0;  // the server sent something
                keep_alive_at = now() + kKeepAliveInterval;
            } else if (waited == Wait::Timeout) {
                if (++unanswered > kMaxUnansweredKeepAlives) return ending("SSH-Server antwortet nicht mehr.");
                (void)ssh_send_keepalive(session_);
                keep_alive_at = now() + kKeepAliveInterval;
            }
        }
    }

    SessionRequest request_;
    std::shared_ptr<RemoteSession::Shared> shared_;
    Receiver<RemoteCommand> commands_;
    Sender<RemoteEvent> events_;
    std::function<void()> on_event_;
    int socket_ = -1;
    bool received_ = false;  // the last Ready wait found bytes to read, not only room to write
    bool socket_owned_by_libssh_ = false;  // it closes the socket it was given
    ssh_session session_ = nullptr;
    ssh_channel terminal_ = nullptr;
    ssh_channel sftp_ = nullptr;
    SftpExtensions sftp_extensions_;
    // It is opened and closed together with `jobs_`, and -1 means there is no running SFTP stream.
    // `sftp_` can still be set at that point, which is why pump_sftp() tests both.
    int bridge_ = -1;  // the worker's end of the SFTP task's stream
    // Bytes read from the SFTP channel and not yet taken by the task; `to_server_` below is the
    // opposite direction and is refilled only when empty.
    ByteQueue to_task_;
    ByteQueue to_server_;
    std::optional<Sender<SftpJob>> jobs_;
    std::jthread sftp_task_;
};

}  // namespace

// Runs the whole session on the calling thread and returns once it is over. The Worker's
// destructor has by then joined the SFTP task and released the connection; a detached lookup or
// key job may still be finishing.
void run_session_worker(SessionRequest request, std::shared_ptr<RemoteSession::Shared> shared,
                        Receiver<RemoteCommand> commands, Sender<RemoteEvent> events, std::function<void()> on_event) {
    Worker worker(std::move(request), std::move(shared), std::move(commands), std::move(events), std::move(on_event));
    worker.run();
}

}  // namespace kelvara
