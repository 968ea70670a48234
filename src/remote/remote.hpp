#pragma once
// One SSH session at a time, run by the worker thread "ssh-session": the interface sends
// commands through a bounded queue and drains events once per frame, and never waits on the
// network. The worker drives libssh without blocking from a single poll loop.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/stop_event.hpp"
#include "remote/trust.hpp"
#include "secrets/secret_memory.hpp"
#include "util/channel.hpp"
#include "util/result.hpp"

namespace kelvara {

inline constexpr std::size_t kRemoteCommandCapacity = 32;
inline constexpr std::size_t kRemoteEventCapacity = 128;
inline constexpr std::size_t kMaxEventsPerFrame = 32;
inline constexpr std::size_t kMaxTerminalChunk = 16384;
inline constexpr std::size_t kMaxSshPasswordSize = 4096;

struct PasswordLogin {
    ProtectedSecret password;
};
struct KeyLogin {
    ProtectedSecret private_key;  // OpenSSH text, possibly encrypted
    ProtectedSecret passphrase;
};

struct SessionRequest {
    std::string host;
    std::string user;
    std::uint16_t port = 22;
    std::variant<PasswordLogin, KeyLogin> login;
    std::optional<KeyBlob> pinned_key;
};

// Commands, interface → worker.
struct TerminalInput {
    WipedBuffer bytes;  // what the user types may be a password
};
struct TerminalResize {
    std::uint32_t columns = 0;
    std::uint32_t rows = 0;
};
// File jobs, run one after another by the session's SFTP task.
struct ListDir {
    std::string path;
};
struct Upload {
    std::string local;
    std::string remote;
    bool overwrite = false;
};
struct Download {
    std::string remote;
    std::string local;
    bool overwrite = false;
};
struct MakeDir {
    std::string path;
};
struct Rename {
    std::string from;
    std::string to;
    bool overwrite = false;  // only with the server's atomic rename
};
struct RemoveFile {
    std::string path;
};
struct RemoveDir {
    std::string path;
};
using SftpJob = std::variant<ListDir, Upload, Download, MakeDir, Rename, RemoveFile, RemoveDir>;
inline constexpr std::size_t kSftpJobCapacity = 8;

using RemoteCommand = std::variant<TerminalInput, TerminalResize, SftpJob>;
// The message of a command that must not be sent, or nothing.
std::optional<std::string> invalid_command(const RemoteCommand& command);

// The user's answer to a server-identity prompt. Dropping it unanswered means "no"; either way
// the worker is woken.
class HostKeyAnswer {
public:
    HostKeyAnswer(OneShotSender<bool> sender, std::shared_ptr<platform::StopEvent> wake)
        : sender_(std::move(sender)), wake_(std::move(wake)) {}
    HostKeyAnswer(HostKeyAnswer&&) noexcept = default;
    HostKeyAnswer& operator=(HostKeyAnswer&&) noexcept = default;
    ~HostKeyAnswer() {
        // Drop the sender before waking the worker, or it may wake, still see us, and sleep on.
        { auto gone = std::move(sender_); }
        if (wake_) wake_->notify();
    }
    // False when the worker stopped waiting.
    bool answer(bool trusted);
    bool worker_waiting() const { return sender_.receiver_alive(); }

private:
    OneShotSender<bool> sender_;
    std::shared_ptr<platform::StopEvent> wake_;
};

// Events, worker → interface.
struct HostKeyPrompt {
    std::string host;
    std::uint16_t port = 0;
    std::string fingerprint;  // "SHA256:…"
    KeyBlob key;
    HostKeyAnswer answer;
};
struct SessionConnected {};
struct SessionCapabilities {
    bool terminal = false;
    bool sftp = false;
};
struct TerminalOutput {
    WipedBuffer bytes;  // at most kMaxTerminalChunk
};
struct RemoteEntry {
    std::string name;
    std::string path;
    std::uint64_t size = 0;
    std::uint32_t permissions = 0;
    std::int64_t modified = 0;  // seconds since 1970
    bool is_folder = false;
    bool is_link = false;
};
struct Listing {
    std::string folder;
    std::vector<RemoteEntry> entries;
};
struct Progress {
    std::string label;  // "Upload" or "Download"
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};
struct OperationDone {
    std::string message;
};
struct SessionError {
    std::string message;
};
struct SessionClosed {};
using RemoteEvent = std::variant<HostKeyPrompt, SessionConnected, SessionCapabilities, TerminalOutput, Listing,
                                 Progress, OperationDone, SessionError, SessionClosed>;

using RemoteClock = std::function<std::chrono::steady_clock::time_point()>;

// The time limits of file jobs.
struct SftpLimits {
    std::chrono::steady_clock::duration request = std::chrono::seconds(30);     // one server reply
    std::chrono::steady_clock::duration job = std::chrono::seconds(30);         // a job other than a transfer
    std::chrono::steady_clock::duration local_step = std::chrono::seconds(30);  // one local file step
};

// What tests change: the worker's clock (moved forward by the test, which then calls wake()).
struct SessionOptions {
    RemoteClock now = [] { return std::chrono::steady_clock::now(); };
};

// The interface's end of a running session. Dropping it ends the session: the worker notices at
// once and ends on its own; nothing waits for it.
class RemoteSession {
public:
    // Starts the worker thread; `on_event` is called (from the worker) after each event is queued.
    static Result<std::unique_ptr<RemoteSession>> start(SessionRequest request, std::function<void()> on_event,
                                                        SessionOptions options = {});
    ~RemoteSession();
    RemoteSession(const RemoteSession&) = delete;
    RemoteSession& operator=(const RemoteSession&) = delete;

    // Validates and queues without waiting; the error is the text for the screen's error line.
    Status send(RemoteCommand command);
    // At most kMaxEventsPerFrame events; a worker gone without SessionClosed yields one.
    std::vector<RemoteEvent> drain();
    // Makes the worker look at its clock again (tests that move the clock).
    void wake();

    struct Shared;

private:
    explicit RemoteSession(std::shared_ptr<Shared> shared, Sender<RemoteCommand> commands,
                           Receiver<RemoteEvent> events);
    std::shared_ptr<Shared> shared_;
    Sender<RemoteCommand> commands_;
    Receiver<RemoteEvent> events_;
    bool closed_seen_ = false;
};

// What both ends of a session share besides the queues.
struct RemoteSession::Shared {
    std::shared_ptr<platform::StopEvent> wake = std::make_shared<platform::StopEvent>();
    std::atomic<bool> cancelled{false};  // the interface dropped the session
    SessionOptions options;
};

}  // namespace kelvara
