#include "bridge/ipc.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "bridge/ipc_connection.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "platform/random.hpp"
#include "util/text.hpp"

namespace kelvara {
namespace {

// Sole owner of a descriptor, with -1 meaning none. A move leaves -1 behind, so the descriptor is
// closed once.
class Socket {
public:
    explicit Socket(int fd = -1) : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket& operator=(Socket&&) = delete;
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

Result<Socket> listen_on_loopback() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo("127.0.0.1", "0", &hints, &found); rc != 0) return fail(::gai_strerror(rc));
    std::string last_error = platform::os_error_text(EADDRNOTAVAIL);
    for (const addrinfo* address = found; address; address = address->ai_next) {
        // Non-blocking, so that accept returns EAGAIN instead of hanging when a connection
        // vanishes between poll and accept.
        Socket listener(::socket(address->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (listener.get() < 0 || ::bind(listener.get(), address->ai_addr, address->ai_addrlen) != 0 ||
            ::listen(listener.get(), 128) != 0) {
            // Read errno before the continue: that destroys the listener, and its close may
            // overwrite the value.
            last_error = platform::os_error_text(errno);
            continue;
        }
        ::freeaddrinfo(found);
        return listener;
    }
    ::freeaddrinfo(found);
    return fail(last_error);
}

// Needed because the socket was bound to port 0; the kernel's choice can only be read back here.
Result<std::uint16_t> local_port(int socket) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return fail(platform::os_error_text(errno));
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
}

// 16 random bytes as 32 lower-case hex digits, built straight into a wiped buffer.
Result<WipedBuffer> make_token() {
    std::array<std::uint8_t, 16> bytes{};
    if (auto filled = platform::fill_random(bytes); !filled) return fail(filled.error());
    static constexpr char kDigits[] = "0123456789abcdef";
    WipedBuffer token(32);
    for (const std::uint8_t b : bytes) {
        // High half first: the byte 0xA7 becomes "a7".
        token.push_back(kDigits[b >> 4]);
        token.push_back(kDigits[b & 0x0F]);
    }
    // A plain array is not cleared on its own, and these bytes are the token in another form.
    wipe(bytes.data(), bytes.size());
    return token;
}

// Network errors of a connection that died before accept() took it, and temporary shortages,
// must not end the server.
bool accept_error_is_transient(int error) {
    switch (error) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        // Compiled only where the two values differ, since equal case labels would not build.
        case EWOULDBLOCK:
#endif
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            return true;
        default:
            return false;
    }
}

// Takes ownership of listener_fd but only borrows wake_fd, which the server keeps open until this
// thread is joined. Without a wake descriptor (-1) poll watches the listener alone, and a stop is
// noticed when the poll interval runs out.
void accept_loop(int listener_fd, int wake_fd, ConnectionShared shared) {
    Socket listener(listener_fd);
    const auto& stopped = *shared.stopped;
    while (!stopped.load()) {
        std::array<pollfd, 2> waits{pollfd{listener.get(), POLLIN, 0}, pollfd{wake_fd, POLLIN, 0}};
        const int ready = ::poll(waits.data(), wake_fd >= 0 ? 2 : 1, static_cast<int>(kBridgeAcceptPoll.count()));
        if (ready < 0 && errno != EINTR) return;
        if (stopped.load()) return;
        // Covers a timeout, an interrupted poll and a wake-up that did not come from the listener;
        // the loop condition then looks at the stop flag again.
        if (ready <= 0 || waits[0].revents == 0) continue;
        // The accepted socket does not inherit non-blocking mode on Linux, so the connection
        // thread can use blocking calls with a send timeout.
        const int peer = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) {
            if (!accept_error_is_transient(errno)) return;
            // Out of descriptors: the pending connection stays readable, so wait a poll interval.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                std::this_thread::sleep_for(kBridgeAcceptPoll);
            continue;
        }
        // Only this thread counts up, so reading and then adding cannot overshoot.
        if (shared.active->load() >= kBridgeMaxConnections) {
            ::close(peer);
            continue;
        }
        // Counted before the thread exists, because the connection uncounts itself on leaving.
        // Counting afterwards would let a quick connection take the unsigned count below zero.
        shared.active->fetch_add(1);
        try {
            std::thread(serve_bridge_connection, peer, shared).detach();
        } catch (const std::system_error&) {
            // No connection thread started, so the count and the socket have to be given back
            // here.
            shared.active->fetch_sub(1);
            ::close(peer);
        }
    }
}

}  // namespace

// The old value is wiped before it is replaced, as the move alone could leave a password in freed
// memory.
BridgeAnswer& BridgeAnswer::operator=(BridgeAnswer&& other) noexcept {
    if (this != &other) {
        if (outcome_) wipe_json(*outcome_);
        outcome_ = std::move(other.outcome_);
    }
    return *this;
}

BridgeAnswer::~BridgeAnswer() {
    if (outcome_) wipe_json(*outcome_);
}

bool bridge_method_needs_approval(std::string_view method) {
    return method == "get_password" || method == "browser_fill" || method == kRevealFieldsMethod ||
           method == kGitCredentialMethod;
}

// For display only, not for parsing back. For example, {"/usr/bin/kelvara-cli", "run", "a b"}
// becomes "kelvara-cli run 'a b'". The limit must be at least 1, since limit - 1 is computed
// unsigned.
std::string describe_command_line(const std::vector<std::string>& command, std::size_t limit) {
    std::string shown;
    for (std::size_t i = 0; i < command.size(); ++i) {
        std::string_view arg = command[i];
        if (i == 0) arg = arg.substr(arg.rfind('/') == std::string_view::npos ? 0 : arg.rfind('/') + 1);
        if (i > 0) shown.push_back(' ');
        const bool quote = i > 0 && (arg.empty() || arg.find_first_of(" \t\"'") != std::string_view::npos);
        if (quote) shown.push_back('\'');
        for (const char c : arg) shown.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c);
        if (quote) shown.push_back('\'');
    }
    // One invalid sequence turns every non-ASCII byte into "?", so the counting and cutting below
    // work on valid text.
    if (!is_valid_utf8(shown))
        for (char& c : shown)
            if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    if (utf8_length(shown) > limit) {
        // With a limit of 160, a text of 200 characters keeps 159 and gains the ellipsis, 160 in
        // all.
        shown.resize(utf8_offset(shown, limit - 1));
        shown += "…";
    }
    return shown;
}

// The callback runs with the mutex held, so it must not call back into the queue. On false the
// request is dropped, and its connection closes without an answer.
bool BridgeQueue::try_push(BridgeRequest request, const std::atomic<bool>& stopped) {
    std::lock_guard lock(mutex_);
    if (stopped.load() || requests_.size() >= kBridgeQueueLimit) return false;
    requests_.push_back(std::move(request));
    if (notify_) notify_();
    return true;
}

std::vector<BridgeRequest> BridgeQueue::take_all() {
    std::lock_guard lock(mutex_);
    std::vector<BridgeRequest> taken(std::make_move_iterator(requests_.begin()), std::make_move_iterator(requests_.end()));
    requests_.clear();
    return taken;
}

void BridgeQueue::put_back(std::vector<BridgeRequest> requests) {
    std::lock_guard lock(mutex_);
    for (auto& request : requests) requests_.push_back(std::move(request));
}

void BridgeQueue::clear() {
    // Declared before the lock so that it is destroyed after the unlock; the requests and their
    // reply senders are then torn down without holding up other threads.
    std::deque<BridgeRequest> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(requests_);
}

std::size_t BridgeQueue::size() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

// Sharing the mutex with try_push means that once this returns, the previous callback is neither
// running nor called again.
void BridgeQueue::set_notify(std::function<void()> notify) {
    std::lock_guard lock(mutex_);
    notify_ = std::move(notify);
}

bool is_loopback_peer(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        return IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
    }
    return false;
}

std::filesystem::path bridge_session_file_path() {
    const auto folder = platform::data_folder();
    return folder ? *folder / "mcp-session.json" : std::filesystem::path("mcp-session.json");
}

Result<std::unique_ptr<BridgeServer>> BridgeServer::start(std::shared_ptr<BridgeQueue> queue,
                                                          const std::filesystem::path& session_file) {
    auto listener = listen_on_loopback();
    if (!listener) return fail(listener.error());
    auto port = local_port(listener->get());
    if (!port) return fail(port.error());
    auto token = make_token();
    if (!token) return fail(token.error());

    // From here on an early return runs the destructor, which copes with a half-built server: no
    // session file, no stop event, no thread.
    std::unique_ptr<BridgeServer> server(new BridgeServer());
    server->port_ = *port;
    if (auto created = platform::create_folders(session_file.parent_path()); !created) return fail(created.error());
    // "mcp-session.json" is guarded by "mcp-session.lock" beside it, locked before the session
    // file is touched.
    auto lock = platform::lock_file_exclusive(std::filesystem::path(session_file).replace_extension("lock"));
    if (!lock) return fail(lock.error().text);
    server->lock_ = std::move(*lock);

    WipedBuffer content;
    content.append(R"({"port":)" + std::to_string(*port) + R"(,"token":")");
    // Goes in without escaping because it holds only hex digits. It must be copied before the
    // token is moved into the shared state below.
    content.append(token->view());
    content.append(R"("})");
    if (auto written = platform::write_file_atomically(session_file, content.bytes(), platform::Replace::Yes); !written)
        return fail(written.error());
    // Only now is the file ours to delete: a copy that failed to get the lock must leave the
    // running copy's file alone.
    server->session_file_ = session_file;

    server->wake_ = std::make_unique<platform::StopEvent>();
    ConnectionShared shared{server->stopped_, std::make_shared<const WipedBuffer>(std::move(*token)), std::move(queue),
                            server->active_};
    const int wake_fd = server->wake_->valid() ? server->wake_->fd() : -1;
    try {
        // The listener still owns the descriptor while the thread is created, so a failure closes
        // it here, and dropping the server deletes the session file.
        server->accept_thread_ = std::thread(accept_loop, listener->get(), wake_fd, std::move(shared));
    } catch (const std::system_error& error) {
        return fail(platform::os_error_text(error.code().value()));
    }
    listener->release();  // the accept thread owns it now
    return server;
}

BridgeServer::~BridgeServer() {
    // Set before the wake-up, so the woken thread finds the flag raised.
    stopped_->store(true);
    if (wake_) wake_->notify();
    // The file goes while the lock is still held. In the other order a new server could take the
    // lock and write its own file, which this one would then delete.
    if (!session_file_.empty()) {
        std::error_code ignored;
        std::filesystem::remove(session_file_, ignored);
    }
    lock_ = platform::FileLock();
    // Woken at once by the stop event; it closes the listening socket as it ends.
    if (accept_thread_.joinable()) accept_thread_.join();
}

}  // namespace kelvara
