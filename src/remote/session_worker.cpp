/*
 * Runs an SSH session on one thread, from connecting to the closing event. session() takes the
 * phases in order, each returning a Step that goes on, ends with a message or, when cancelled,
 * ends with nothing; run() turns that end into the last events. Between non-blocking libssh calls
 * the thread sleeps in wait(), which watches the interface, the SSH socket and the SFTP task's
 * stream together. Once the channels are open, main_loop() alternates between commands and
 * forwarding bytes, with SFTP data passing through to_task_ and to_server_.
 */
#include "remote/session_worker.hpp"

#include <libssh/server.h>  // ssh_send_keepalive
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "remote/sftp_task.hpp"

namespace kelvara {
namespace {

using namespace std::chrono_literals;

constexpr auto kChannelTime = 30s;
constexpr auto kSendTime = 30s;
constexpr auto kKeepAliveInterval = 15s;
constexpr int kMaxUnansweredKeepAlives = 3;
// Server bytes waiting for the SFTP task. Large pieces keep more of the server's data moving per
// turn of the loop while the task writes to disk (downloads measured faster than with 1 MiB).
constexpr std::size_t kBridgeBuffer = 8 * 1024 * 1024;
constexpr std::size_t kBridgePiece = 4 * 1024 * 1024;  // one read or write between the channel and the task
// libssh opens the SFTP channel's window only as far as a read asks for, else to 1.25 MiB once
// half of it is used; a server that runs out of window stops reading its disk. A read that asks
// for this much, once every kWindowTopUp bytes, keeps 3 to 4 MiB open with few adjust messages.
constexpr std::uint32_t kSftpWindow = 4 * 1024 * 1024;
constexpr std::size_t kWindowTopUp = 1024 * 1024;
static_assert(kSftpWindow <= kBridgePiece, "a read into the task buffer takes the whole window");
constexpr const char* kSftpUnavailable = "SFTP ist nicht verfügbar oder die Datei-Warteschlange ist voll.";

}  // namespace

// Order matters: the task is joined first, then the channels are freed while their session still
// exists, because ssh_free() would release them too.
SessionWorker::~SessionWorker() {
    stop_sftp_task();
    if (terminal_) ssh_channel_free(terminal_);
    if (sftp_) ssh_channel_free(sftp_);
    if (session_) {
        if (ssh_is_connected(session_)) ssh_disconnect(session_);
        ssh_free(session_);
    }
    if (socket_ >= 0 && !socket_owned_by_libssh_) ::close(socket_);
}

void SessionWorker::run() {
    auto result = session();
    stop_sftp_task();  // nothing of it may come after the session's last events
    if (result || !result.error()) return;  // cancelled: the interface is gone already
    emit(SessionError{*result.error()});
    emit(SessionClosed{});
}

// Ready may come from the SFTP stream as well as from the socket, so callers look at their own
// condition again. A deadline already past gives Timeout without polling.
SessionWorker::Wait SessionWorker::wait(short socket_events, Instant deadline) {
    pollfd fds[3] = {{shared_->wake->fd(), POLLIN, 0}, {socket_, socket_events, 0}, {bridge_, bridge_events(), 0}};
    const nfds_t count = 3;
    if (socket_ < 0) fds[1].fd = -1;  // poll skips negative descriptors
    // poll() reports a hang-up even when no events are asked for, so a stream with nothing to wait
    // for is left out, or the loop would spin on it.
    if (bridge_ < 0 || !fds[2].events) fds[2].fd = -1;
    for (;;) {
        // Rounded up: 0.4 ms left becomes 1 ms, where rounding down would give 0 and a Timeout
        // before the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now());
        if (left.count() <= 0) return Wait::Timeout;
        // The clock may be a test's: look at it again at least once a second.
        const int timeout = static_cast<int>(std::min<std::int64_t>(left.count(), 1000));
        const int ready = ::poll(fds, count, timeout);
        if (ready < 0 && errno != EINTR) return Wait::Timeout;
        if (ready <= 0) continue;
        if (fds[0].revents) {
            std::uint64_t drained = 0;
            (void)!::read(shared_->wake->fd(), &drained, sizeof drained);
            return Wait::Woken;
        }
        if (fds[1].revents || fds[2].revents) {
            // Room to write or traffic from the SFTP task is no sign of life from the server;
            // main_loop() resets its keep-alive count on this flag.
            received_ = (fds[1].revents & POLLIN) != 0;
            return Wait::Ready;
        }
    }
}

short SessionWorker::libssh_events() const {
    const bool hold = !terminal_ && sftp_ && bridge_ >= 0 && to_task_.size() >= kBridgeBuffer;
    // A socket is writable nearly all the time, so POLLOUT is asked for only while libssh has
    // bytes left to send; otherwise the waits would return at once.
    return static_cast<short>((hold ? 0 : POLLIN) | ((ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) ? POLLOUT : 0));
}

short SessionWorker::bridge_events() const {
    // Has to match what pump_sftp() would do: it sends whole replies, or any rest at the channel's
    // end, and receives only into an empty to_server_. Asking for more would wake the loop with
    // nothing to do.
    const bool owed = to_task_whole_ > 0 || (!to_task_.empty() && sftp_ && ssh_channel_is_eof(sftp_));
    return static_cast<short>((to_server_.empty() ? POLLIN : 0) | (owed ? POLLOUT : 0));
}


bool SessionWorker::emit(RemoteEvent event) {
    while (events_.full()) {
        if (is_cancelled() || !events_.receiver_alive()) return false;
        wait(0, now() + 20ms);  // the interface drains once per frame
    }
    if (events_.try_send(std::move(event))) return false;
    if (on_event_) on_event_();
    return true;
}

SessionWorker::Step SessionWorker::emit_or_end(RemoteEvent event) {
    if (!emit(std::move(event))) return is_cancelled() ? cancelled() : ending("Verbindung geschlossen.");
    return {};
}

SessionWorker::Step SessionWorker::session() {
    if (auto step = connect_tcp(); !step) return step;
    // Includes the check of the server's identity, so it has to stand before authenticate().
    if (auto step = handshake(); !step) return step;
    if (auto step = authenticate(); !step) return step;
    if (auto step = open_channels(); !step) return step;
    if (auto step = emit_or_end(SessionConnected{}); !step) return step;
    if (auto step = emit_or_end(SessionCapabilities{terminal_ != nullptr, sftp_ != nullptr}); !step) return step;
    return main_loop();
}

SessionWorker::Step SessionWorker::until_done(const std::function<int()>& call, Instant deadline, const char* failed) {
    for (;;) {
        const int result = call();
        if (result == SSH_OK) return {};
        if (result != SSH_AGAIN) return ending(failed);
        if (wait(libssh_events(), deadline) == Wait::Timeout) return ending(failed);
        if (is_cancelled()) return cancelled();
    }
}

SessionWorker::Step SessionWorker::open_channels() {
    // An error without a message means cancelled and stops here. A failure with a message is
    // dropped, and the session goes on if the other channel opens.
    if (auto step = open_terminal(); !step && !step.error()) return step;
    if (auto step = open_sftp(); !step && !step.error()) return step;
    if (!terminal_ && !sftp_) return ending("Der Server erlaubt weder ein Terminal noch SFTP für dieses Konto.");
    return {};
}

SessionWorker::Step SessionWorker::open_terminal() {
    const Instant deadline = now() + kChannelTime;
    ssh_channel channel = ssh_channel_new(session_);
    if (!channel) return ending("Terminal konnte nicht geöffnet werden.");
    auto step = until_done([&] { return ssh_channel_open_session(channel); }, deadline,
                           "Terminal konnte nicht geöffnet werden.");
    if (step) {
        step = until_done([&] { return ssh_channel_request_pty_size(channel, "xterm-256color", 100, 30); },
                          deadline, "Der Server hat die Terminal-Anforderung abgelehnt.");
    }
    if (step) {
        step = until_done([&] { return ssh_channel_request_shell(channel); }, deadline,
                          "Shell konnte nicht angefordert werden.");
    }
    // terminal_ is set only after the shell has been granted, so until then the channel belongs to
    // this function, which frees it on failure.
    if (!step) {
        ssh_channel_free(channel);
        return step;
    }
    terminal_ = channel;
    return {};
}

SessionWorker::Step SessionWorker::open_sftp() {
    const Instant deadline = now() + kChannelTime;
    ssh_channel channel = ssh_channel_new(session_);
    if (!channel) return ending("SFTP-Kanal konnte nicht geöffnet werden.");
    auto step = until_done([&] { return ssh_channel_open_session(channel); }, deadline,
                           "SFTP-Kanal konnte nicht geöffnet werden.");
    if (step) {
        step = until_done([&] { return ssh_channel_request_subsystem(channel, "sftp"); }, deadline,
                          "SFTP-Subsystem wurde vom Server abgelehnt.");
    }
    // The version exchange reads the channel directly, so it has to finish before the task starts
    // and pump_sftp() takes over the reading.
    if (step) step = sftp_version_handshake(channel, deadline);
    if (step) step = start_sftp_task();
    if (!step) {
        ssh_channel_free(channel);
        return step;
    }
    sftp_ = channel;
    return {};
}

SessionWorker::Step SessionWorker::start_sftp_task() {
    int ends[2];
    // ends[0] stays with this loop and ends[1] goes to the task. Non-blocking, so that a slow task
    // shows up as EAGAIN and not as a stuck loop.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0)
        return ending("SFTP konnte nicht angefordert werden.");
    auto [job_sender, job_receiver] = make_channel<SftpJob>(kSftpJobCapacity);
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

// One pass in a fixed order: channel to to_task_, to_task_ to the stream, stream to to_server_,
// to_server_ to the channel. Errors only set `ended`, so the pass still delivers what it can
// before end_sftp() frees the channel at the bottom.
void SessionWorker::pump_sftp() {
    if (!sftp_ || bridge_ < 0) return;
    bool ended = false;
    // Checked before each read, so the queue can pass 8 MiB by up to one read. With the limit
    // reached nothing more is taken, and a slow disk holds back the server.
    while (to_task_.size() < kBridgeBuffer) {
        const auto room = to_task_.room(kBridgePiece);
        // Both return at once: the session is non-blocking.
        const bool top_up = read_since_top_up_ >= kWindowTopUp;
        const int got = top_up ? ssh_channel_read(sftp_, room.data(), kSftpWindow, 0)
                               : ssh_channel_read_nonblocking(sftp_, room.data(), static_cast<std::uint32_t>(room.size()), 0);
        // The counter starts at SIZE_MAX, which makes the first read a top-up. It returns to 0
        // before the addition below, so the sum does not wrap; a read that found no bytes has
        // still asked for the window.
        if (top_up && got != SSH_ERROR) read_since_top_up_ = 0;
        if (got == SSH_ERROR) ended = true;
        if (got <= 0) break;
        to_task_.commit(static_cast<std::size_t>(got));
        read_since_top_up_ += static_cast<std::size_t>(got);
    }
    sftp_drained_at_ = socket_counter_.in_bytes;  // empty, or held while the task is behind
    // The task gets whole replies only: it can do nothing with a part, and waking it for every
    // SSH packet of a large read costs more than the transfer itself. At the channel's end it
    // gets what there is.
    to_task_whole_ = sftp_whole_replies(to_task_.front(), to_task_whole_);
    const bool channel_ended = ssh_channel_is_eof(sftp_);
    while (!to_task_.empty() && (to_task_whole_ > 0 || channel_ended)) {
        const auto owed = channel_ended ? to_task_.front() : to_task_.front().first(to_task_whole_);
        const ssize_t n = ::send(bridge_, owed.data(), owed.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) ended = true;
        if (n <= 0) break;
        to_task_.consume(static_cast<std::size_t>(n));
        // At the channel's end more can be sent than the whole replies: with 100 whole bytes and
        // 130 sent, min() leaves 0, where a plain subtraction would wrap around.
        to_task_whole_ -= std::min(to_task_whole_, static_cast<std::size_t>(n));
    }
    // Takes more from the task only when libssh has accepted the last piece, so a slow upload
    // fills the stream and slows the task instead of growing this buffer.
    if (to_server_.empty()) {
        const auto room = to_server_.room(kBridgePiece);
        const ssize_t n = ::recv(bridge_, room.data(), room.size(), 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) ended = true;  // the task is over
        if (n > 0) to_server_.commit(static_cast<std::size_t>(n));
    }
    if (!to_server_.empty()) {
        const auto owed = to_server_.front();
        const int written = ssh_channel_write(sftp_, owed.data(), static_cast<std::uint32_t>(owed.size()));
        if (written < 0) ended = true;
        if (written > 0) to_server_.consume(static_cast<std::size_t>(written));
    }
    if (channel_ended && to_task_.empty() && ssh_channel_poll(sftp_, 0) <= 0) ended = true;
    if (ended) end_sftp();
}

// Called by run() and again by the destructor, where the second call finds nothing left to close
// or join. Queue and stream close before the join, so that a task waiting on either can notice and
// end.
void SessionWorker::stop_sftp_task() {
    jobs_.reset();
    if (bridge_ >= 0) ::close(bridge_);
    bridge_ = -1;
    if (sftp_task_.joinable()) {
        sftp_task_.request_stop();
        sftp_task_.join();
    }
}

// Does not join the task, as waiting for it would stall the terminal; stop_sftp_task() does that
// later. Resetting jobs_ makes run_command() answer later jobs with an error. Needs an open stream
// and channel, which pump_sftp() has checked.
void SessionWorker::end_sftp() {
    ::close(bridge_);
    bridge_ = -1;
    jobs_.reset();
    to_task_.clear();
    to_task_whole_ = 0;
    to_server_.clear();
    ssh_channel_free(sftp_);
    sftp_ = nullptr;
}

SessionWorker::Step SessionWorker::sftp_version_handshake(ssh_channel channel, Instant deadline) {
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
        reply.insert(reply.end(), buffer, buffer + got);
        // Two answers in one: no value means the packet is not complete yet and reading goes on; a
        // value that is itself empty means the server's version cannot be used.
        if (auto version = parse_sftp_version(reply)) {
            if (!*version) return ending(kNoVersion3);
            sftp_extensions_ = **version;
            return {};
        }
        if (wait(libssh_events(), deadline) == Wait::Timeout) return ending(kNoVersion3);
        if (is_cancelled()) return cancelled();
    }
}

SessionWorker::Step SessionWorker::write_terminal(const WipedBuffer& bytes) {
    if (!terminal_) return ending("Für dieses Konto ist kein Terminal verfügbar.");
    const Instant deadline = now() + kSendTime;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const int written =
            ssh_channel_write(terminal_, bytes.data() + sent, static_cast<std::uint32_t>(bytes.size() - sent));
        if (written < 0) return ending("Terminal-Verbindung unterbrochen.");
        sent += static_cast<std::size_t>(written);
        if (sent == bytes.size()) break;
        // The write may have pulled the server's bytes into libssh, where poll() does not see
        // them, so they are forwarded before any sleep.
        if (!bytes_waiting_in_libssh() && wait(libssh_events(), deadline) == Wait::Timeout)
            return ending("Terminal-Sendezeit überschritten.");
        if (is_cancelled()) return cancelled();
        // Output has to flow meanwhile: a shell echoing a long paste can stop reading once its own
        // output is stuck, and both sides would wait for each other until the 30 s are over.
        if (auto step = forward_output(); !step) return step;  // the window opens as the server reads
    }
    return {};
}

SessionWorker::Step SessionWorker::run_command(RemoteCommand command) {
    if (auto* input = std::get_if<TerminalInput>(&command)) return write_terminal(input->bytes);
    if (auto* job = std::get_if<SftpJob>(&command)) {
        // A job that finds no SFTP or a full queue is refused with an error and the session goes
        // on; terminal commands without a terminal end it.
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

SessionWorker::Step SessionWorker::forward_output() {
    pump_sftp();
    return forward_terminal();
}

bool SessionWorker::bytes_waiting_in_libssh() {
    // Uses pump_sftp()'s own limit: bytes it would not take while to_task_ is full must not count,
    // or main_loop() would spin.
    return (terminal_ && (ssh_channel_poll(terminal_, 0) > 0 || ssh_channel_poll(terminal_, 1) > 0)) ||
           (sftp_ && bridge_ >= 0 && to_task_.size() < kBridgeBuffer && ssh_channel_poll(sftp_, 0) > 0);
}

SessionWorker::Step SessionWorker::forward_terminal() {
    if (!terminal_) return {};
    for (const int is_stderr : {0, 1}) {
        for (;;) {
            WipedBuffer piece(kMaxTerminalChunk);
            const int got = ssh_channel_read_nonblocking(terminal_, piece.data(),
                                                         static_cast<std::uint32_t>(kMaxTerminalChunk), is_stderr);
            if (got == SSH_ERROR) return ending("Terminal-Verbindung unterbrochen.");
            if (got <= 0) break;
            piece.set_filled(static_cast<std::size_t>(got));
            if (auto step = emit_or_end(TerminalOutput{std::move(piece)}); !step) return step;
        }
    }
    return {};
}

SessionWorker::Step SessionWorker::main_loop() {
    Instant keep_alive_at = now() + kKeepAliveInterval;
    int unanswered = 0;
    for (;;) {
        if (is_cancelled()) return cancelled();
        while (auto command = commands_.try_receive())
            if (auto step = run_command(std::move(*command)); !step) return step;
        // Looked at after the queue is drained, so commands sent before the interface let go are
        // still carried out.
        if (commands_.disconnected()) return ending("SSH-Verbindung wurde geschlossen.");
        const std::uint64_t read_before = socket_counter_.in_bytes;
        if (auto step = forward_output(); !step) return step;
        if (!ssh_is_connected(session_) || (terminal_ && ssh_channel_is_closed(terminal_)) ||
            (terminal_ && ssh_channel_is_eof(terminal_) && ssh_channel_poll(terminal_, 0) <= 0))
            return ending("SSH-Verbindung wurde geschlossen.");

        // Bytes can wait in libssh only if some came from the socket after the SFTP channel was
        // found empty: the terminal's reads come after it and found theirs empty too.
        const std::uint64_t settled_at = sftp_ && bridge_ >= 0 ? sftp_drained_at_ : read_before;
        const bool waiting = socket_counter_.in_bytes != settled_at && bytes_waiting_in_libssh();
        const Wait waited = waiting ? Wait::Ready : wait(libssh_events(), keep_alive_at);
        if (waiting || (waited == Wait::Ready && received_)) {
            unanswered = 0;  // the server sent something
            keep_alive_at = now() + kKeepAliveInterval;
        } else if (waited == Wait::Timeout) {
            // With a silent server, keep-alives go out at 15, 30 and 45 s; the fourth time-out, at
            // 60 s, raises the count to 4 and ends the session.
            if (++unanswered > kMaxUnansweredKeepAlives) return ending("SSH-Server antwortet nicht mehr.");
            (void)ssh_send_keepalive(session_);
            keep_alive_at = now() + kKeepAliveInterval;
        }
    }
}

void run_session_worker(SessionRequest request, std::shared_ptr<RemoteSession::Shared> shared,
                        Receiver<RemoteCommand> commands, Sender<RemoteEvent> events, std::function<void()> on_event) {
    SessionWorker worker(std::move(request), std::move(shared), std::move(commands), std::move(events),
                         std::move(on_event));
    worker.run();
}

}  // namespace kelvara
