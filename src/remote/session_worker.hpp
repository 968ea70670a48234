#pragma once
// The connection worker: one thread, one poll loop, libssh in non-blocking mode. Name
// resolution and opening a private key run as blocking jobs on helper threads whose results
// wake the loop, so nothing here ever waits on the network without also watching for the end.
// session_login.cpp connects and logs in; session_worker.cpp opens the channels and carries
// their bytes until the end.
#include <libssh/libssh.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "remote/remote.hpp"
#include "remote/sftp_wire.hpp"
#include "util/byte_queue.hpp"

namespace kelvara {

class SessionWorker {
public:
    SessionWorker(SessionRequest request, std::shared_ptr<RemoteSession::Shared> shared,
                  Receiver<RemoteCommand> commands, Sender<RemoteEvent> events, std::function<void()> on_event)
        : request_(std::move(request)),
          shared_(std::move(shared)),
          commands_(std::move(commands)),
          events_(std::move(events)),
          on_event_(std::move(on_event)) {}
    SessionWorker(const SessionWorker&) = delete;
    SessionWorker& operator=(const SessionWorker&) = delete;

    ~SessionWorker();
    void run();

private:
    using Instant = std::chrono::steady_clock::time_point;
    // The end of a phase: a message for the user, or nothing when the interface cancelled.
    using Ending = std::optional<std::string>;
    using Step = std::expected<void, Ending>;
    static std::unexpected<Ending> ending(std::string message) { return std::unexpected(Ending(std::move(message))); }
    static std::unexpected<Ending> cancelled() { return std::unexpected(Ending()); }

    enum class Wait { Ready, Woken, Timeout };

    Instant now() const { return shared_->options.now(); }
    bool is_cancelled() const { return shared_->cancelled.load(); }

    // Sleeps until the socket has one of `socket_events`, the interface wakes us, or the
    // deadline passes.
    Wait wait(short socket_events, Instant deadline);

    // What libssh waits for on its socket. Without a terminal nothing else reads the connection
    // while the SFTP task is behind, so then the loop waits for the task instead of spinning.
    short libssh_events() const;

    // What the loop waits for on its end of the SFTP task's stream.
    short bridge_events() const;

    // Runs `job` on a helper thread and waits for its result, the deadline or the end.
    template <class T>
    std::expected<T, Ending> blocking(std::function<T()> job, Instant deadline, const char* too_late);

    // Queues an event, waiting for room; false once the interface is gone.
    bool emit(RemoteEvent event);
    Step emit_or_end(RemoteEvent event);
    Step session();

    // Connecting and logging in (session_login.cpp).
    Step connect_tcp();
    Step configure();
    Step handshake();

    // No credential leaves before this accepted the server's identity. libssh finishes the key
    // exchange before the check, so the prompt's answer window is all that is left of the
    // stretched handshake time.
    Step check_server_key();
    Step authenticate();

    // Repeats a non-blocking libssh call until it is done; SSH_ERROR and time-outs are failures.
    Step until_done(const std::function<int()>& call, Instant deadline, const char* failed);

    // The channels and the loop that carries their bytes (session_worker.cpp).
    // A failed channel ends only itself; the session ends when neither is there.
    Step open_channels();
    Step open_terminal();
    Step open_sftp();

    // The task talks SFTP through a socket pair whose other end this loop joins to the channel.
    Step start_sftp_task();

    // Carries bytes between the SFTP channel and the task's stream, as far as each side takes
    // them now. Either side ending ends SFTP; the terminal stays.
    void pump_sftp();

    // The task sees its stream end and its queue close, and is joined before the connection it
    // talks through goes.
    void stop_sftp_task();
    void end_sftp();
    Step sftp_version_handshake(ssh_channel channel, Instant deadline);
    Step write_terminal(const WipedBuffer& bytes);
    Step run_command(RemoteCommand command);

    // Moves what both channels have now.
    Step forward_output();

    // Reading one channel can pull the other's bytes out of the socket into libssh, where poll()
    // cannot see them: the loop must not sleep while a channel holds bytes it could take.
    bool bytes_waiting_in_libssh();

    // Reads what the terminal channel has and hands it on in pieces.
    Step forward_terminal();
    Step main_loop();
    SessionRequest request_;
    std::shared_ptr<RemoteSession::Shared> shared_;
    Receiver<RemoteCommand> commands_;
    Sender<RemoteEvent> events_;
    std::function<void()> on_event_;
    int socket_ = -1;
    bool received_ = false;  // the last Ready wait found bytes to read, not only room to write
    ssh_counter_struct socket_counter_{};  // libssh counts what it reads from the connection here
    std::uint64_t sftp_drained_at_ = 0;  // what had been read when the SFTP channel was last found empty
    bool socket_owned_by_libssh_ = false;  // it closes the socket it was given
    ssh_session session_ = nullptr;
    ssh_channel terminal_ = nullptr;
    ssh_channel sftp_ = nullptr;
    SftpExtensions sftp_extensions_;
    int bridge_ = -1;  // the worker's end of the SFTP task's stream
    ByteQueue to_task_;
    std::size_t to_task_whole_ = 0;  // the part of to_task_ that holds whole replies
    std::size_t read_since_top_up_ = SIZE_MAX;  // of the SFTP channel's window
    ByteQueue to_server_;
    std::optional<Sender<SftpJob>> jobs_;
    std::jthread sftp_task_;
};

}  // namespace kelvara
