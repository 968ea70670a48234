/*
 * Runs one update job at a time on a worker thread and brings its result back to the interface
 * thread. A start function copies its inputs into the thread, keeps the receiving end of a
 * one-shot channel and sets job_; poll later collects the result, joins the thread and returns
 * job_ to Idle. The jobs build on each other: a check fills found_ for the download, the download
 * fills downloaded_ for the handoff, and the handoff fills ready_helper_ for the caller. start has
 * to run first, since it supplies the configuration, keys and state.
 */
#include "updates/update_controller.hpp"

#include "platform/thread_name.hpp"

namespace kelvara {

// The cancel signal comes before the join so that a running check or download can end early. A
// handoff worker holds no cancel object, so the join lasts until its runner returns. Without the
// join, destroying a running std::thread would terminate the program.
UpdateController::~UpdateController() {
    cancel_->fire();
    check_result_.reset();
    download_result_.reset();
    handoff_result_.reset();
    finish_thread();
}

void UpdateController::finish_thread() {
    if (worker_.joinable()) worker_.join();
}

// The returned text covers the keys alone; a state that fails to load is reported through
// message_. In an unconfigured build no keys are loaded, so can_check() stays false, yet the state
// is still read.
std::optional<std::string> UpdateController::start(UpdateConfig config, std::function<void()> wake) {
    config_ = std::move(config);
    wake_ = std::move(wake);
    std::optional<std::string> status;
    if (config_.configured()) {
        auto keys = load_trust_keys(config_.trust_keys_text);
        if (keys) keys_ = std::move(*keys);
        else status = "Update-Vertrauensschlüssel konnten nicht geladen werden: " + keys.error().text();
    }
    reload_state();
    return status;
}

// A failure clears state_, which stops the daily schedule and blocks set_automatic, while a manual
// check remains possible. Callers with a message of their own set it after this call, or the one
// from here would replace it.
void UpdateController::reload_state() {
    auto loaded = load_update_state(config_.state_folder);
    if (loaded) {
        state_ = *loaded;
        return;
    }
    state_.reset();
    if (loaded.error().kind == UpdateFailure::NoSafeLocation)
        set_message("Kein sicherer Speicherort für die Updateeinstellungen verfügbar.", true);
    else
        set_message("Updateeinstellungen nicht verfügbar: " + loaded.error().text(), true);
}

void UpdateController::start_check(Instant now) {
    if (!can_check()) return;
    set_message("Versionsinformationen werden geprüft …", false);
    // Set before the thread is created, so a launch that fails also waits a day instead of being
    // repeated by poll on the next frame.
    next_automatic_ = now + kDailyCheck;
    auto [tx, rx] = make_oneshot<CheckOutcome>();
    // A state that could not be loaded is passed as the default one: the check then fails on
    // the file again (Corrupt stays Corrupt) rather than silently starting over.
    UpdateState state = state_.value_or(UpdateState{});
    const bool loaded = state_.has_value();
    try {
        worker_ = std::thread([tx = std::move(tx), state, loaded, keys = *keys_, config = config_, cancel = cancel_,
                               wake = wake_]() mutable {
            platform::set_current_thread_name("update-check");
            // Without a loaded state the file is read again: a repaired file lets the check run,
            // a damaged one fails it again and is never overwritten.
            std::optional<UpdateState> base = state;
            std::optional<UpdateError> load_error;
            if (!loaded) {
                auto reloaded = load_update_state(config.state_folder);
                if (reloaded) base = *reloaded;
                else load_error = reloaded.error();
            }
            // A load error travels without a state, so poll leaves state_ as it is and just shows
            // the error.
            CheckOutcome outcome = load_error ? CheckOutcome{std::nullopt, std::unexpected(*load_error)}
                                              : check_for_update(kInstalledVersion, *base, keys, config, cancel.get());
            tx.send(std::move(outcome));
            // Runs on the worker thread, after the send, so that the woken interface can already
            // find the result.
            if (wake) wake();
        });
    } catch (const std::system_error& e) {
        reload_state();
        set_message(std::string("Prüfung konnte nicht starten: ") + e.what(), true);
        return;
    }
    // Reached only when the thread was created. A failed launch leaves job_ Idle and stores no
    // receiver, so the user can try again.
    check_result_ = std::move(rx);
    job_ = UpdateJob::Checking;
}

// A download already held blocks another one. poll drops it when a check finds a different payload
// hash or when a handoff fails, and then this can run again.
void UpdateController::start_download() {
    if (!idle() || !found_ || downloaded_) return;
    set_message("Update wird heruntergeladen und geprüft …", false);
    auto [tx, rx] = make_oneshot<UpdateResult<DownloadedUpdate>>();
    try {
        worker_ = std::thread([tx = std::move(tx), update = *found_, config = config_, cancel = cancel_,
                               wake = wake_]() mutable {
            platform::set_current_thread_name("update-download");
            tx.send(download_update(update, config, cancel.get()));
            if (wake) wake();
        });
    } catch (const std::system_error& e) {
        set_message(std::string("Download konnte nicht starten: ") + e.what(), true);
        return;
    }
    download_result_ = std::move(rx);
    job_ = UpdateJob::Downloading;
}

void UpdateController::start_handoff() {
    if (!idle() || !downloaded_) return;
    set_message("Geprüftes Setup wird vorbereitet …", false);
    auto [tx, rx] = make_oneshot<UpdateResult<ReadyHelper>>();
    HandoffRunner runner = handoff_runner_ ? handoff_runner_ : [](const std::filesystem::path& installer,
                                                                  const VerifiedUpdate& update,
                                                                  const UpdateConfig& config) {
        return prepare_handoff(installer, update, config);
    };
    try {
        // The thread works on copies of the path and the metadata, but the installer itself lies
        // in the folder owned by downloaded_. That object must outlive the job, which is why the
        // destructor joins before the members go.
        worker_ = std::thread([tx = std::move(tx), runner = std::move(runner), installer = downloaded_->installer(),
                               update = downloaded_->update(), config = config_, wake = wake_]() mutable {
            platform::set_current_thread_name("update-handoff");
            tx.send(runner(installer, update, config));
            if (wake) wake();
        });
    } catch (const std::system_error& e) {
        reload_state();
        set_message(std::string("Setup konnte nicht vorbereitet werden: ") + e.what(), true);
        return;
    }
    handoff_result_ = std::move(rx);
    job_ = UpdateJob::Preparing;
}

std::optional<ReadyHelper> UpdateController::take_ready_helper() {
    std::optional<ReadyHelper> taken;
    if (ready_helper_) {
        taken.emplace(std::move(*ready_helper_));
        // A moved-from optional still counts as filled, so without this reset the next call would
        // hand out an emptied helper.
        ready_helper_.reset();
    }
    return taken;
}

void UpdateController::set_automatic(bool on, Instant now) {
    if (!can_switch_automatic() || state_->automatic == on) return;
    UpdateState next = *state_;
    next.automatic = on;
    // Saved before state_ changes, so a failed write leaves the old setting both displayed and in
    // effect.
    if (auto saved = save_update_state(config_.state_folder, next); !saved) {
        set_message("Einstellung konnte nicht gespeichert werden: " + saved.error().text(), true);
        return;
    }
    state_ = next;
    // Makes the schedule due at once, though poll still holds back while the last recorded attempt
    // is less than a day old.
    if (on) next_automatic_ = now;
}

void UpdateController::poll(Instant now, std::int64_t unix_now, bool busy,
                            const std::function<void(std::chrono::steady_clock::duration)>& repaint_after) {
    if (job_ == UpdateJob::Checking && check_result_) {
        auto outcome = check_result_->try_receive();
        if (outcome) {
            // The join must come before job_ turns Idle: assigning a new thread to worker_ while
            // the old one is still joinable would terminate the program.
            finish_thread();
            check_result_.reset();
            job_ = UpdateJob::Idle;
            // Taken over even when the check failed, because the recorded attempt time keeps poll
            // from checking again too soon.
            if (outcome->state) state_ = outcome->state;
            if (!outcome->result) {
                set_message("Updateprüfung nicht möglich: " + outcome->result.error().text(), true);
            } else if (!*outcome->result) {
                set_message("Keine neuere freigegebene Version gefunden.", false);
            } else {
                // Copied now because the manifest is moved into found_ before the message is
                // built.
                const std::string version = (*outcome->result)->manifest.version;
                // A different release replaces an earlier download.
                if (!found_ || found_->payload_sha256 != (*outcome->result)->payload_sha256) downloaded_.reset();
                found_ = std::move(**outcome->result);
                set_message("Version " + version + " ist verfügbar.", false);
            }
        } else if (check_result_->disconnected()) {
            // The sender is gone without a value, so no result can arrive any more. Ending the job
            // here keeps it from staying in Checking forever.
            finish_thread();
            check_result_.reset();
            job_ = UpdateJob::Idle;
            reload_state();
            set_message("Updateprüfung wurde unterbrochen. Bitte erneut prüfen.", true);
        }
    }
    if (job_ == UpdateJob::Downloading && download_result_) {
        auto result = download_result_->try_receive();
        if (result) {
            finish_thread();
            download_result_.reset();
            job_ = UpdateJob::Idle;
            if (*result) {
                // DownloadedUpdate can be moved but not assigned, so a new object is built from
                // the result.
                downloaded_ = std::make_unique<DownloadedUpdate>(std::move(**result));
                set_message("Download vollständig geprüft. Bereit zur Installation.", false);
            } else {
                set_message("Update konnte nicht geladen werden: " + result->error().text(), true);
            }
        } else if (download_result_->disconnected()) {
            finish_thread();
            download_result_.reset();
            job_ = UpdateJob::Idle;
            set_message("Download wurde unterbrochen. Bitte erneut versuchen.", true);
        }
    }

    if (job_ == UpdateJob::Preparing && handoff_result_) {
        auto result = handoff_result_->try_receive();
        if (result) {
            finish_thread();
            handoff_result_.reset();
            job_ = UpdateJob::Idle;
            if (*result) {
                // downloaded_ is left in place here; the helper waits in ready_helper_ until
                // take_ready_helper collects it.
                ready_helper_.emplace(std::move(**result));
            } else {
                // A failed handoff starts over from the state on disk and a fresh download.
                downloaded_.reset();
                confirming = false;
                reload_state();
                set_message("Installation nicht gestartet: " + result->error().text(), true);
            }
        } else if (handoff_result_->disconnected()) {
            finish_thread();
            handoff_result_.reset();
            job_ = UpdateJob::Idle;
            downloaded_.reset();
            confirming = false;
            set_message("Vorbereitung wurde unterbrochen. Bitte erneut herunterladen.", true);
        }
    }

    if (state_ && state_->automatic) {
        repaint_after(kAutomaticRepaint);
        // Wall-clock time from the saved state carries the daily limit across restarts, while
        // next_automatic_ covers the current run. With a last attempt at 1,000,000, the time
        // 1,086,399 is still recent and 1,086,400 is not. An attempt time later than unix_now also
        // counts as recent.
        const bool recent = state_->last_attempt && unix_now - *state_->last_attempt < kDailyCheck.count();
        if (idle() && keys_loaded() && !busy && !recent && (!next_automatic_ || now >= *next_automatic_))
            start_check(now);
    }
    // Placed after the schedule so that a check started just above already gets the short repaint
    // interval.
    if (!idle()) repaint_after(kJobRepaint);
}

}  // namespace kelvara
