/*
 * Starts SSH workers and passes commands and events between them and the interface. start() makes
 * two bounded queues, gives the worker thread one end of each and keeps the others in a
 * RemoteSession. send() checks and queues a command and then wakes the worker, while drain()
 * collects events without waiting. Dropping the session sets a flag and wakes the worker but does
 * not join it, so LiveWorkers counts the threads for the exit handler.
 */
#include "remote/remote.hpp"

#include <openssl/crypto.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/thread_name.hpp"
#include "remote/sftp_paths.hpp"

namespace kelvara {

// The body of the worker thread: start() moves the request and its queue ends in, and the thread
// counts as live until after this returns.
void run_session_worker(SessionRequest request, std::shared_ptr<RemoteSession::Shared> shared,
                        Receiver<RemoteCommand> commands, Sender<RemoteEvent> events, std::function<void()> on_event);

namespace {

// Nobody waits for a worker once its session is dropped, but one still closing its connection
// when the program ends uses OpenSSL: exit waits for it (at most 5 s; on a busy machine its close
// can take seconds) before OpenSSL's own clean-up (registered earlier, so it runs later).
class LiveWorkers {
public:
    static LiveWorkers& get() {
        static LiveWorkers* workers = new LiveWorkers;  // never destroyed: exit handlers use it
        static std::once_flag registered;
        std::call_once(registered, [] {
            // OpenSSL registers its clean-up on its first real initialisation (no options do
            // nothing); made to happen now, it runs after ours.
            OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
            std::atexit([] { get().wait_until_none(); });
        });
        return *workers;
    }
    void started() {
        std::lock_guard lock(mutex_);
        ++count_;
    }
    void ended() {
        std::lock_guard lock(mutex_);
        --count_;
        none_.notify_all();
    }

private:
    void wait_until_none() {
        std::unique_lock lock(mutex_);
        // Returns at once when no worker is counted; when the time runs out, exit goes on
        // regardless.
        none_.wait_for(lock, std::chrono::seconds(5), [&] { return count_ == 0; });
    }
    std::mutex mutex_;
    std::condition_variable none_;
    int count_ = 0;
};

// With two bad paths the first message wins, so the user sees one error per job.
std::optional<std::string> first_of(std::optional<std::string> a, std::optional<std::string> b) { return a ? a : b; }

struct JobCheck {
    std::optional<std::string> operator()(const ListDir& job) const { return invalid_remote_path(job.path); }
    std::optional<std::string> operator()(const Upload& job) const {
        return first_of(invalid_concrete_remote_path(job.remote), invalid_local_path(job.local));
    }
    std::optional<std::string> operator()(const Download& job) const {
        return first_of(invalid_concrete_remote_path(job.remote), invalid_local_path(job.local));
    }
    std::optional<std::string> operator()(const Rename& job) const {
        return first_of(invalid_concrete_remote_path(job.from), invalid_concrete_remote_path(job.to));
    }
    // Takes MakeDir, RemoveFile and RemoveDir. A new job type with a `path` member would land here
    // too, without a compile error, even if it needed further checks.
    std::optional<std::string> operator()(const auto& job) const { return invalid_concrete_remote_path(job.path); }
};

}  // namespace

// Limits are inclusive: 16384 input bytes and a terminal of 500 by 300 still pass.
std::optional<std::string> invalid_command(const RemoteCommand& command) {
    if (const auto* job = std::get_if<SftpJob>(&command)) return std::visit(JobCheck{}, *job);
    if (const auto* input = std::get_if<TerminalInput>(&command); input && input->bytes.size() > kMaxTerminalChunk)
        return "Terminal-Eingabe ist zu groß (maximal 16 KiB pro Nachricht).";
    if (const auto* resize = std::get_if<TerminalResize>(&command);
        resize && (resize->columns < 1 || resize->columns > 500 || resize->rows < 1 || resize->rows > 300))
        return "Ungültige Terminalgröße.";
    return std::nullopt;
}

bool HostKeyAnswer::answer(bool trusted) {
    // The answer goes in before the wake; the other way round, the worker could look, find nothing
    // and sleep again.
    const bool delivered = sender_.send(trusted);
    if (wake_) wake_->notify();
    return delivered;
}

Result<std::unique_ptr<RemoteSession>> RemoteSession::start(SessionRequest request, std::function<void()> on_event,
                                                            SessionOptions options) {
    auto shared = std::make_shared<Shared>();
    shared->options = std::move(options);
    // Without a descriptor no notify() could reach the worker, so the session is refused before a
    // thread exists.
    if (!shared->wake->valid()) return fail("SSH-Arbeitsprozess konnte nicht gestartet werden.");
    auto [command_sender, command_receiver] = make_channel<RemoteCommand>(kRemoteCommandCapacity);
    auto [event_sender, event_receiver] = make_channel<RemoteEvent>(kRemoteEventCapacity);
    LiveWorkers& live = LiveWorkers::get();
    // Counted before the thread is created, so an exit that starts in between still waits for it.
    live.started();
    try {
        // `shared` is copied into the thread, so the block lives until both the worker and the
        // session have let go of it.
        std::thread([request = std::move(request), shared, commands = std::move(command_receiver),
                     events = std::move(event_sender), on_event = std::move(on_event), &live]() mutable {
            platform::set_current_thread_name("ssh-session");
            run_session_worker(std::move(request), std::move(shared), std::move(commands), std::move(events),
                               std::move(on_event));
            // OpenSSL frees this thread's own state (its random generators) when the thread ends,
            // which is after the count drops: freed here, an exit that waited for us finds
            // nothing of it half-released.
            OPENSSL_thread_stop();
            live.ended();
        }).detach();
    } catch (const std::system_error&) {
        // The thread did not start, so its own ended() will not run; without this, exit would wait
        // the full five seconds.
        live.ended();
        return fail("SSH-Arbeitsprozess konnte nicht gestartet werden.");
    }
    // The constructor is private, which rules out make_unique.
    return std::unique_ptr<RemoteSession>(
        new RemoteSession(std::move(shared), std::move(command_sender), std::move(event_receiver)));
}

RemoteSession::RemoteSession(std::shared_ptr<Shared> shared, Sender<RemoteCommand> commands,
                             Receiver<RemoteEvent> events)
    : shared_(std::move(shared)), commands_(std::move(commands)), events_(std::move(events)) {}

RemoteSession::~RemoteSession() {
    // The flag is set before the wake, so the worker that wakes finds it.
    shared_->cancelled = true;
    shared_->wake->notify();
}

Status RemoteSession::send(RemoteCommand command) {
    // Checked before queueing, so a refused command takes no slot and does not wake the worker.
    if (auto invalid = invalid_command(command)) return fail(*invalid);
    if (auto error = commands_.try_send(std::move(command))) {
        return fail(*error == SendError::Full ? "SSH-Warteschlange ist voll. Bitte kurz warten."
                                              : "SSH-Verbindung ist geschlossen.");
    }
    // Woken after the command is in the queue, or the worker might find it empty and sleep on.
    shared_->wake->notify();
    return {};
}

std::vector<RemoteEvent> RemoteSession::drain() {
    std::vector<RemoteEvent> drained;
    // The cap bounds the work of one frame; what is left waits for the next call. A full queue of
    // 128 events takes four calls.
    while (drained.size() < kMaxEventsPerFrame) {
        auto event = events_.try_receive();
        if (!event) break;
        // Remembered across calls, so the check below does not report the end a second time.
        if (std::holds_alternative<SessionClosed>(*event)) closed_seen_ = true;
        drained.push_back(std::move(*event));
    }
    // Events already received go out first; the end is made up on a call that found none. Setting
    // closed_seen_ makes it appear once, however often drain() is called afterwards.
    if (drained.empty() && !closed_seen_ && events_.disconnected()) {
        closed_seen_ = true;
        drained.emplace_back(SessionClosed{});
    }
    return drained;
}

void RemoteSession::wake() { shared_->wake->notify(); }

}  // namespace kelvara
