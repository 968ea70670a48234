/*
 * Puts text on the clipboard and takes it away again after a delay, using one thread that owns the
 * X11 connection. Callers post a request carrying a one-shot reply and wait for the answer. The
 * thread loops over three duties: serving pastes, clearing when the deadline has passed, and
 * handling at most one request per turn. The text, deadline and ownership are touched by that
 * thread alone, so they need no lock. The calling side starts the thread on the first copy, and
 * the service's destructor asks it to clear and end.
 */
#include "session_guard/clipboard.hpp"

#include <algorithm>
#include <system_error>
#include <variant>

#include "platform/thread_name.hpp"
#include "platform/desktop/x11_clipboard.hpp"
#include "secrets/secret_memory.hpp"
#include "util/text.hpp"

namespace kelvara {

// Carries no data; its arrival is the message.
struct ClipboardAck {};

struct ClipboardCopy {
    WipedBuffer text;
    // Already clamped by copy_with_timed_clear; the thread uses it as it is.
    int delay_seconds;
    OneShotSender<ClipboardResult> reply;
};
struct ClipboardClearNow {
    OneShotSender<ClipboardAck> reply;
};
struct ClipboardShutdown {
    OneShotSender<ClipboardAck> reply;
};
struct ClipboardRequest {
    std::variant<ClipboardCopy, ClipboardClearNow, ClipboardShutdown> body;
};

namespace {

using Clock = std::chrono::steady_clock;

// Callers wait for every answer, so only a timed-out ClearNow or Shutdown ever queues up.
constexpr std::size_t kRequestQueue = 64;
// How late a due clear is noticed and how long paste requests wait while nothing else happens.
constexpr std::chrono::milliseconds kTurn{25};
// How long a shutdown keeps retrying a clear that fails before the thread ends without it.
constexpr std::chrono::seconds kShutdownGrace{2};
// Connecting to a local X server takes milliseconds; a hung one must not hang the window.
constexpr std::chrono::seconds kStartWait{5};

std::unexpected<ClipboardError> unknown(std::string description) {
    return std::unexpected(ClipboardError{ClipboardErrorKind::Unknown, std::move(description)});
}

// Only an unknown fault keeps its description, because ClipboardError::text() has a fixed sentence
// for the other kinds.
ClipboardError from_fault(const platform::ClipboardFault& fault) {
    switch (fault.kind) {
        case platform::ClipboardFailure::NotSupported: return {ClipboardErrorKind::NotSupported, {}};
        case platform::ClipboardFailure::Occupied: return {ClipboardErrorKind::Occupied, {}};
        case platform::ClipboardFailure::Unknown: break;
    }
    return {ClipboardErrorKind::Unknown, fault.description};
}

// A set `deadline_` means that a copy has not yet been cleared; it is reset only when
// clear_if_ours() succeeds.
class ClipboardThread {
public:
    ClipboardThread(std::unique_ptr<platform::X11ClipboardOwner> owner, Receiver<ClipboardRequest> requests)
        : owner_(std::move(owner)), requests_(std::move(requests)) {}

    void run() {
        for (;;) {
            // A false return drops the kept plaintext at once, ahead of the deadline, which itself
            // stays set.
            if (!owner_->serve(text_.bytes())) text_.clear();
            // Comes before the grace check, so a clear that succeeds during shutdown ends the loop
            // in the same turn.
            if (deadline_ && Clock::now() >= *deadline_) clear_due();
            // After a shutdown request the loop ends as soon as nothing is left to clear, or at
            // the latest when the grace time is over.
            if (grace_ && (!deadline_ || Clock::now() >= *grace_)) break;
            std::optional<ClipboardRequest> request;
            if (owner_->transfer_pending()) {
                // A large paste goes piece by piece; each piece waits for the requestor.
                owner_->wait(kTurn);
                // The wait above has already used up this turn, so the queue is only looked at,
                // not waited on.
                request = requests_.try_receive();
            } else {
                request = requests_.receive_for(kTurn);
            }
            if (request) {
                std::visit([this](auto& r) { handle(r); }, request->body);
            } else if (requests_.disconnected()) {
                break;
            }
        }
        // Sent after the loop, so the acknowledgement means that clearing is finished or was given
        // up. Without a shutdown request there is nobody to tell.
        if (shutdown_reply_) shutdown_reply_->send(ClipboardAck{});
    }

private:
    void clear_due() {
        // The generation ties the clear to the ownership taken by the latest copy.
        if (!owner_->clear_if_ours(kept_generation_)) return;  // retried on the next turn
        deadline_.reset();
        text_.clear();
    }

    // Both checks come before any state changes, so a refused copy leaves the kept text and its
    // deadline as they were.
    void handle(ClipboardCopy& copy) {
        if (!is_valid_utf8(copy.text.view())) {
            copy.reply.send(std::unexpected(ClipboardError{ClipboardErrorKind::ConversionFailure, {}}));
            return;
        }
        const auto generation = owner_->take_ownership();
        if (!generation) {
            copy.reply.send(std::unexpected(from_fault(generation.error())));
            return;
        }
        // Replaced after ownership is taken, yet no paste can be served in between, since serving
        // happens on this same thread.
        text_ = std::move(copy.text);
        kept_generation_ = *generation;
        // Replaces an earlier deadline: a copy at second 0 and another at second 20, both with a
        // delay of 30, lead to one clear at second 50.
        deadline_ = Clock::now() + std::chrono::seconds(copy.delay_seconds);
        copy.reply.send({});
    }

    void handle(ClipboardClearNow& clear) {
        if (deadline_) {
            // Moving the deadline to now keeps a failed attempt alive, as run() tries again on its
            // next turns. The reply follows in either case, so it says that a clear was tried, not
            // that it worked.
            deadline_ = Clock::now();
            clear_due();
        }
        clear.reply.send(ClipboardAck{});
    }

    void handle(ClipboardShutdown& shutdown) {
        // Only notes the wish to end; the clearing itself happens in the next turns of run().
        shutdown_reply_.emplace(std::move(shutdown.reply));
        grace_ = Clock::now() + kShutdownGrace;
        if (deadline_) deadline_ = Clock::now();
    }

    std::unique_ptr<platform::X11ClipboardOwner> owner_;
    Receiver<ClipboardRequest> requests_;
    WipedBuffer text_;  // what the clipboard shows while we own it
    std::uint64_t kept_generation_ = 0;
    std::optional<Clock::time_point> deadline_;
    std::optional<OneShotSender<ClipboardAck>> shutdown_reply_;
    std::optional<Clock::time_point> grace_;
};

// Receives everything by value and uses nothing of the service, so it can go on after being
// detached. The display is opened here, so a server that hangs holds up this thread while the
// starter's wait stays limited.
void clipboard_thread_main(std::string display, Receiver<ClipboardRequest> requests, OneShotSender<ClipboardResult> started) {
    platform::set_current_thread_name("klv-clipboard");
    auto owner = platform::X11ClipboardOwner::open(display);
    if (!owner) {
        started.send(std::unexpected(from_fault(owner.error())));
        return;
    }
    if (!started.send({})) return;  // the starter gave up waiting
    ClipboardThread(std::move(*owner), std::move(requests)).run();
}

}  // namespace

std::string ClipboardError::text() const {
    switch (kind) {
        case ClipboardErrorKind::ContentNotAvailable:
            return "The clipboard contents were not available in the requested format or the clipboard is empty.";
        case ClipboardErrorKind::NotSupported:
            return "The selected clipboard is not supported with the current system configuration.";
        case ClipboardErrorKind::Occupied:
            return "The native clipboard is not accessible due to being held by another party.";
        case ClipboardErrorKind::ConversionFailure:
            return "The image or the text that was about the be transferred to/from the clipboard could not be "
                   "converted to the appropriate format.";
        case ClipboardErrorKind::Unknown: break;
    }
    return "Unknown error while interacting with the clipboard: " + description;
}

// Clamps in 64 bits before narrowing; cast first, a request of 4294967296 seconds would turn into
// 0.
int clamp_clear_delay(std::int64_t requested_seconds) {
    return static_cast<int>(std::clamp<std::int64_t>(requested_seconds, kMinClearSeconds, kMaxClearSeconds));
}

ClipboardService::ClipboardService(std::string display) : display_(std::move(display)) {}

ClipboardService::~ClipboardService() {
    // `requests_` is set only while there is a thread to end; a failed start and forget_thread()
    // both leave it empty.
    if (!requests_) return;
    auto [reply, ack] = make_oneshot<ClipboardAck>();
    const auto send_error = requests_->try_send(ClipboardRequest{ClipboardShutdown{std::move(reply)}});
    const bool acknowledged = !send_error && ack.receive_for(kShutdownWait).has_value();
    // Dropping the sender also ends a thread that never got the shutdown request: run() stops when
    // it finds neither a request nor a sender.
    requests_.reset();
    // A thread that did not answer in time finishes by itself; it owns everything it uses.
    if (acknowledged || send_error == SendError::Disconnected)
        thread_.join();
    else
        thread_.detach();
}

ClipboardResult ClipboardService::start() {
    auto [requests, inbox] = make_channel<ClipboardRequest>(kRequestQueue);
    auto [report, started] = make_oneshot<ClipboardResult>();
    try {
        thread_ = std::thread(clipboard_thread_main, display_, std::move(inbox), std::move(report));
    } catch (const std::system_error& e) {
        return unknown(std::string("the clipboard thread could not be started: ") + e.what());
    }
    auto result = started.receive_for(kStartWait);
    if (!result) {
        // A report sender dropped without a report means the thread is finished, so joining is
        // quick. Otherwise it may still be stuck opening the display, and joining could block.
        const bool ended = started.disconnected();
        started.close();  // a late report then tells the thread to end
        if (ended)
            thread_.join();
        else
            thread_.detach();
        return unknown("the clipboard thread did not start");
    }
    if (!*result) {
        // The thread returns right after reporting a failure, so this join is short.
        thread_.join();
        return std::unexpected(result->error());
    }
    // Stored only after a successful report, so a failed start leaves no channel to a dead thread.
    requests_.emplace(std::move(requests));
    return {};
}

// The sender goes first, so a thread still in its loop notices and ends; joining before that could
// wait forever. The join also frees `thread_` for the next start, since assigning over a joinable
// std::thread terminates the program.
void ClipboardService::forget_thread() {
    requests_.reset();
    if (thread_.joinable()) thread_.join();
}

ClipboardResult copy_with_timed_clear(ClipboardService& service, std::string_view text, std::int64_t requested_seconds) {
    const int delay = clamp_clear_delay(requested_seconds);
    if (!service.running()) {
        if (auto started = service.start(); !started) return started;
    }
    auto [reply, answer] = make_oneshot<ClipboardResult>();
    const auto send_error =
        service.requests_->try_send(ClipboardRequest{ClipboardCopy{WipedBuffer::copy_of(text), delay, std::move(reply)}});
    if (send_error == SendError::Full) return unknown("the clipboard thread is busy");
    // No time limit on purpose: a copy either lands or reports why, and the thread answers in
    // milliseconds unless the X server itself hangs.
    for (;;) {
        if (!send_error) {
            // Waits in slices of a second. An empty slice leads to another one while the thread
            // still holds the reply; a reply dropped unanswered means the thread is gone.
            if (auto result = answer.receive_for(std::chrono::seconds(1))) return std::move(*result);
            if (!answer.disconnected()) continue;
        }
        // The thread has ended; the next copy starts a fresh one.
        service.forget_thread();
        return unknown("the clipboard thread has ended");
    }
}

// Never starts a thread, as without one there is no copy to clear.
void clear_clipboard_if_ours(ClipboardService& service) {
    if (!service.running()) return;
    auto [reply, ack] = make_oneshot<ClipboardAck>();
    const auto send_error = service.requests_->try_send(ClipboardRequest{ClipboardClearNow{std::move(reply)}});
    if (send_error == SendError::Disconnected) {
        service.forget_thread();
        return;
    }
    // The outcome is ignored: after the time limit the caller moves on, and the queued request is
    // still handled when the thread gets to it.
    if (!send_error) ack.receive_for(kClearNowWait);
}

}  // namespace kelvara
