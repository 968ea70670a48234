#pragma once
// The interface side of updates: the loaded state and trust keys, one job at a time on its own
// thread, the daily schedule and the message the update window shows. The interface thread
// calls everything here; the workers only report through channels.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "updates/handoff.hpp"
#include "updates/update_client.hpp"
#include "util/channel.hpp"

namespace kelvara {

enum class UpdateJob { Idle, Checking, Downloading, Preparing };

inline constexpr std::chrono::seconds kDailyCheck{86'400};
inline constexpr std::chrono::seconds kAutomaticRepaint{60};
inline constexpr std::chrono::milliseconds kJobRepaint{150};

class UpdateController {
public:
    using Instant = std::chrono::steady_clock::time_point;

    UpdateController() = default;
    ~UpdateController();
    UpdateController(const UpdateController&) = delete;
    UpdateController& operator=(const UpdateController&) = delete;

    // Loads trust keys and state. Returns the status message for keys that failed to load.
    std::optional<std::string> start(UpdateConfig config, std::function<void()> wake = {});
    void reload_state();

    const UpdateConfig& config() const { return config_; }
    bool configured() const { return config_.configured(); }
    const std::optional<UpdateState>& state() const { return state_; }
    bool keys_loaded() const { return keys_.has_value(); }
    UpdateJob job() const { return job_; }
    bool idle() const { return job_ == UpdateJob::Idle; }
    const std::string& message() const { return message_; }
    bool message_is_error() const { return message_is_error_; }
    const std::optional<VerifiedUpdate>& found() const { return found_; }
    const DownloadedUpdate* downloaded() const { return downloaded_.get(); }

    bool can_check() const { return idle() && keys_loaded(); }
    bool can_switch_automatic() const { return state_ && idle() && keys_loaded(); }
    void start_check(Instant now);
    void start_download();
    // "Jetzt schließen und installieren": prepares the handoff on the thread "update-handoff".
    void start_handoff();
    // The helper that reported ready; the caller saves and locks, then confirms it.
    std::optional<ReadyHelper> take_ready_helper();
    void show_error(std::string text) { set_message(std::move(text), true); }
    // Test seam: what prepares the handoff (prepare_handoff by default).
    using HandoffRunner = std::function<UpdateResult<ReadyHelper>(const std::filesystem::path& installer,
                                                                  const VerifiedUpdate&, const UpdateConfig&)>;
    void set_handoff_runner(HandoffRunner runner) { handoff_runner_ = std::move(runner); }
    void set_automatic(bool on, Instant now);
    // Collects finished jobs and runs the daily schedule; asks for the next frame through
    // `repaint_after`. `busy` is true while an update window action is running.
    void poll(Instant now, std::int64_t unix_now, bool busy,
              const std::function<void(std::chrono::steady_clock::duration)>& repaint_after);

    // The update window's flags.
    bool window_open = false;
    bool confirming = false;

private:
    void set_message(std::string text, bool error) {
        message_ = std::move(text);
        message_is_error_ = error;
    }
    void finish_thread();

    UpdateConfig config_;
    std::function<void()> wake_;
    std::optional<TrustKeySet> keys_;
    std::optional<UpdateState> state_;
    UpdateJob job_ = UpdateJob::Idle;
    std::optional<VerifiedUpdate> found_;
    std::unique_ptr<DownloadedUpdate> downloaded_;
    std::string message_ = "Noch nicht geprüft.";
    bool message_is_error_ = false;
    std::optional<Instant> next_automatic_;

    std::shared_ptr<platform::HttpsCancel> cancel_ = std::make_shared<platform::HttpsCancel>();
    std::thread worker_;
    std::optional<Receiver<CheckOutcome>> check_result_;
    std::optional<Receiver<UpdateResult<DownloadedUpdate>>> download_result_;
    std::optional<Receiver<UpdateResult<ReadyHelper>>> handoff_result_;
    std::optional<ReadyHelper> ready_helper_;
    HandoffRunner handoff_runner_;
};

}  // namespace kelvara
