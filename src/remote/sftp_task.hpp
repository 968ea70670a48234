#pragma once
// The file side of a session: jobs run one after another over the SFTP byte stream, on a thread
// of their own, so that waiting for the server or the disk never holds up the terminal. The
// connection worker only carries the bytes between this stream and the SSH channel.
#include <functional>
#include <stop_token>

#include "remote/remote.hpp"
#include "remote/sftp_wire.hpp"

namespace kelvara {

struct SftpTaskSetup {
    int stream = -1;  // a socket to the server's SFTP subsystem, after the version handshake; the task closes it
    SftpExtensions extensions;
    Receiver<SftpJob> jobs;
    Sender<RemoteEvent> events;
    std::function<void()> on_event;  // after each queued event
    RemoteClock now;
    SftpLimits limits;
};

// Returns when the job queue's last sender is gone, stop is requested, the stream ends, or a
// time-out ends the task; then the job queue is closed, so later jobs cannot be queued.
void run_sftp_task(SftpTaskSetup setup, std::stop_token stop);

}  // namespace kelvara
