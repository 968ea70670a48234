// Connecting and logging in: the TCP connection, the key exchange, the server's identity
// against the pinned one (or the user's answer), and the password or key login.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "remote/session_worker.hpp"
#include "remote/ssh_keys.hpp"
#include "util/base64.hpp"

namespace kelvara {
namespace {

using namespace std::chrono_literals;

// In an SSH negotiation the client's order is the preference: the first name the server also
// offers is used, here and in the three lists below.
constexpr const char* kKeyExchange =
    "curve25519-sha256,curve25519-sha256@libssh.org,diffie-hellman-group-exchange-sha256,"
    "diffie-hellman-group18-sha512,diffie-hellman-group16-sha512,diffie-hellman-group14-sha256";
// A server with several host keys shows the one that comes first here, say its Ed25519 key before
// its RSA key. Reordering can therefore make a known server present another key than the pinned
// one.
constexpr const char* kHostKeys =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256,ssh-rsa";
constexpr const char* kCiphers =
    "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
constexpr const char* kMacs = "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256";

// One budget for name resolution and the connection attempts: after a lookup of 10 s, 5 s remain
// for all addresses together.
constexpr auto kConnectTime = 15s;
constexpr auto kHandshakeTime = 15s;
constexpr auto kPromptHandshakeTime = 135s;
constexpr auto kPromptAnswerTime = 120s;
constexpr auto kLoginTime = 30s;

// Tells decide_server_key() whether the server offered a certificate instead of a plain key. A
// type not listed here counts as a plain key, so a new certificate type in libssh needs its own
// case.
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

// Turns the public key into its raw bytes by way of libssh's base64 export; in this form it is
// compared with the pinned key and fingerprinted. Gives nullopt when the export or the decoding
// fails.
std::optional<KeyBlob> key_blob(ssh_key key) {
    char* base64 = nullptr;
    if (ssh_pki_export_pubkey_base64(key, &base64) != SSH_OK) return std::nullopt;
    auto blob = base64_decode(base64);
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
    // The port is passed as digits, so no service name is looked up; with AI_NUMERICHOST the host
    // is only parsed, which is quick enough for the worker thread.
    hints.ai_flags = AI_NUMERICSERV | (numeric_only ? AI_NUMERICHOST : 0);
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
        return fail("SSH-Server konnte nicht erreicht werden.");
    Addresses addresses;
    for (const addrinfo* at = found; at; at = at->ai_next) {
        sockaddr_storage address{};
        std::memcpy(&address, at->ai_addr, std::min<std::size_t>(at->ai_addrlen, sizeof address));
        addresses.push_back(address);
    }
    ::freeaddrinfo(found);
    return addresses;
}

}  // namespace

// The thread is detached, so a lookup that hangs cannot delay the end of the session. It may then
// outlive this worker: a job has to own what it uses, by value, and must not capture `this`.
template <class T>
std::expected<T, SessionWorker::Ending> SessionWorker::blocking(std::function<T()> job, Instant deadline, const char* too_late) {
    auto [sender, receiver] = make_oneshot<T>();
    try {
        std::thread([job = std::move(job), sender = std::move(sender), wake = shared_->wake]() mutable {
            // Result first, then the wake-up: the other way round the loop could wake, find
            // nothing and sleep on towards the deadline.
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
            if (auto result = receiver.try_receive()) return std::move(*result);
            return ending(too_late);
        }
    }
}

SessionWorker::Step SessionWorker::connect_tcp() {
    const Instant deadline = now() + kConnectTime;
    const std::string host = request_.host;
    const std::uint16_t port = request_.port;
    // First the host is tried as a literal address on this thread. When that fails, a helper
    // thread looks it up with its own copies of host and port.
    auto literal = resolve(host, port, true);
    auto addresses = literal ? std::move(literal)
                             : blocking<Result<Addresses>>([host, port] { return resolve(host, port, false); },
                                                           deadline, "Zeitüberschreitung beim SSH-Verbindungsaufbau.");
    // Two layers of failure: the outer one is the wait itself (time-out, cancel, no thread), the
    // inner one the resolver's answer.
    if (!addresses) return std::unexpected(addresses.error());
    if (!*addresses) return ending(addresses->error());
    for (const sockaddr_storage& address : **addresses) {
        const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        // Set before the connection stands, because wait() polls socket_ and the destructor closes
        // it on an early return.
        socket_ = fd;
        const socklen_t length = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
        if (result != 0 && errno == EINPROGRESS) {
            const Wait waited = wait(POLLOUT, deadline);
            if (is_cancelled()) return cancelled();
            if (waited == Wait::Timeout) return ending("Zeitüberschreitung beim SSH-Verbindungsaufbau.");
            int error = 0;
            socklen_t size = sizeof error;
            // A refused connection makes the socket writable too; SO_ERROR tells the outcomes
            // apart.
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
        socket_ = -1;
    }
    return ending("SSH-Server konnte nicht erreicht werden.");
}

SessionWorker::Step SessionWorker::configure() {
    session_ = ssh_new();
    if (!session_) return ending("SSH-Schlüsselaustausch fehlgeschlagen.");
    // Stops libssh from reading the user's and the system's ssh configuration files, so the
    // connection does not depend on them.
    const bool no = false;
    const int port = request_.port;
    // New session keys come after 1 GiB or one hour, whichever is first. The widths matter, as
    // ssh_options_set() reads each value through an untyped pointer.
    const std::uint64_t rekey_bytes = std::uint64_t{1} << 30;
    const std::uint32_t rekey_seconds = 3600;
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
    // The descriptor is the last option in the chain: when an earlier one fails, libssh has not
    // been given the socket and the destructor still closes it.
    if (!configured) return ending("SSH-Schlüsselaustausch fehlgeschlagen.");
    socket_owned_by_libssh_ = true;
    ssh_set_blocking(session_, 0);
    // pump_sftp() notes in_bytes when it stops reading, and main_loop() compares it to learn
    // whether libssh has read anything since.
    ssh_set_counters(session_, &socket_counter_, nullptr);
    return {};
}

SessionWorker::Step SessionWorker::handshake() {
    if (auto step = configure(); !step) return step;
    Instant deadline = now() + kHandshakeTime;
    for (;;) {
        const int result = ssh_connect(session_);
        if (result == SSH_OK) break;
        if (result == SSH_ERROR) return ending("SSH-Schlüsselaustausch fehlgeschlagen.");
        if (wait(libssh_events(), deadline) == Wait::Timeout)
            return ending("Zeitüberschreitung beim SSH-Schlüsselaustausch.");
        if (is_cancelled()) return cancelled();
    }
    return check_server_key();
}

SessionWorker::Step SessionWorker::check_server_key() {
    ssh_key offered = nullptr;
    if (ssh_get_server_publickey(session_, &offered) != SSH_OK)
        return ending("SSH-Schlüsselprüfung fehlgeschlagen.");
    const bool certificate = is_certificate(offered);
    auto blob = key_blob(offered);
    ssh_key_free(offered);
    if (!blob) return ending("SSH-Schlüsselprüfung fehlgeschlagen.");
    switch (decide_server_key(request_.pinned_key, *blob, certificate)) {
        case KeyDecision::Accept: return {};
        case KeyDecision::RejectCertificate: return ending(kCertificateMessage);
        case KeyDecision::RejectChanged: return ending(kChangedKeyMessage);
        case KeyDecision::AskUser: break;
    }
    auto [sender, receiver] = make_oneshot<bool>();
    const Instant answer_deadline = now() + std::min(kPromptAnswerTime, kPromptHandshakeTime);
    // The prompt carries the sending half and the wake handle, so that an answer can end the sleep
    // in the loop below. It gets a copy of the blob, which is still needed for the pin.
    HostKeyPrompt prompt{request_.host, request_.port, sha256_fingerprint(*blob), *blob,
                         HostKeyAnswer(std::move(sender), shared_->wake)};
    if (auto step = emit_or_end(std::move(prompt)); !step) return step;
    // Looks first, then sleeps. When the sleep times out, last_look turns true and the body runs
    // once more, so an answer given just before the 120 s are over still counts; after that pass
    // the key is refused.
    for (bool last_look = false;; last_look = wait(0, answer_deadline) == Wait::Timeout) {
        if (auto answer = receiver.try_receive()) {
            if (!*answer) return ending(kNotConfirmedMessage);
            request_.pinned_key = std::move(*blob);  // a re-key must show the same key
            return {};
        }
        if (is_cancelled()) return cancelled();
        if (last_look || receiver.disconnected()) return ending(kNotConfirmedMessage);
    }
}

SessionWorker::Step SessionWorker::authenticate() {
    // One budget for opening the private key and for the server's replies: 12 s spent on the key
    // leave 18 s.
    const Instant deadline = now() + kLoginTime;
    constexpr const char* kTooLong = "SSH-Anmeldung hat zu lange gedauert.";
    // The lambdas below hold password and key by reference, so both are declared at function level
    // and live through every retry.
    std::function<int()> attempt;
    WipedBuffer password;
    SshSigningKey key;
    if (const auto* login = std::get_if<PasswordLogin>(&request_.login)) {
        auto opened = login->password.reveal();
        if (!opened) return ending("Passwort konnte nicht im Speicher geöffnet werden.");
        if (opened->size() > kMaxSshPasswordSize) return ending("SSH-Passwort ist zu lang.");
        password = std::move(*opened);
        password.push_back('\0');
        attempt = [&] { return ssh_userauth_password(session_, nullptr, reinterpret_cast<const char*>(password.data())); };
    } else {
        const auto& key_login = std::get<KeyLogin>(request_.login);
        // Copies for the helper thread, which may still be running when this worker and its
        // request are gone.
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
    for (;;) {
        switch (attempt()) {
            case SSH_AUTH_SUCCESS: return {};
            case SSH_AUTH_DENIED:
            // The server took this login but wants another method as well; there is no second one
            // to give, so it ends like a refusal.
            case SSH_AUTH_PARTIAL: return ending("SSH-Anmeldung vom Server abgelehnt.");
            case SSH_AUTH_AGAIN: break;
            default: return ending("SSH-Anmeldung fehlgeschlagen.");
        }
        if (wait(libssh_events(), deadline) == Wait::Timeout) return ending(kTooLong);
        if (is_cancelled()) return cancelled();
    }
}

}  // namespace kelvara
