#pragma once
// The security check: every distinct login and server password is scored by a strength
// worker child process, and reuse is found through a keyed hash table, on the thread
// "klv-health-check". SecurityCheck is the session's handle on it.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "secrets/secret_memory.hpp"
#include "util/channel.hpp"
#include "util/result.hpp"

namespace kelvara {

struct VaultData;

// The program's own executable as the kernel knows it, valid even after the file was
// replaced on disk.
inline const std::filesystem::path kOwnExecutable = "/proc/self/exe";
inline constexpr std::chrono::seconds kWorkerTimeLimit{3};
inline constexpr std::chrono::milliseconds kWorkerPollInterval{10};

inline constexpr std::string_view kCheckFailedText = "Passwortprüfung fehlgeschlagen oder abgebrochen. Bitte erneut starten.";
inline constexpr std::string_view kCheckEndedText = "Passwortprüfung wurde beendet. Bitte erneut starten.";
inline constexpr std::string_view kCheckNotStartedText = "Passwortprüfung konnte nicht gestartet werden";

struct SecurityFinding {
    std::string entry_id;
    bool weak = false;
    bool reused = false;
    bool operator==(const SecurityFinding&) const = default;
};

// "Schwach und wiederverwendet", "Schwach" or "Wiederverwendet".
std::string_view finding_label(const SecurityFinding& finding);

struct CheckItem {
    std::string entry_id;
    ProtectedSecret password;
};

using SecurityCheckResult = Result<std::vector<SecurityFinding>>;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Scores one password (its first 100 characters) in a worker child started from `executable`
// with the single argument "--password-score-worker". The child is killed after 3 seconds or
// on cancellation and never outlives the call.
Result<int> score_password(std::string_view password, const std::atomic<bool>& cancel,
                           const std::filesystem::path& executable = kOwnExecutable);

// Login and server entries with a password, in vault order; other kinds are never checked.
std::vector<CheckItem> collect_check_items(const VaultData& vault);

// The body of the check thread: sends exactly one result unless the receiver is gone.
void run_security_check(std::vector<CheckItem> items, CancelFlag cancel, Sender<SecurityCheckResult> result,
                        const std::filesystem::path& executable = kOwnExecutable);

// What the check thread runs; run_security_check with the own executable unless a test
// substitutes another worker program.
using SecurityCheckBody = std::function<void(std::vector<CheckItem>, CancelFlag, Sender<SecurityCheckResult>)>;

// The session's view of the check: idle or running, the last findings, and the per-frame poll.
class SecurityCheck {
public:
    // Workers are started from `executable`: the program itself, or a stand-in in tests.
    explicit SecurityCheck(const std::filesystem::path& executable = kOwnExecutable);
    explicit SecurityCheck(SecurityCheckBody body) : body_(std::move(body)) {}
    SecurityCheck(const SecurityCheck&) = delete;
    SecurityCheck& operator=(const SecurityCheck&) = delete;
    ~SecurityCheck();

    static constexpr std::chrono::milliseconds kRepaintInterval{100};

    // Cancels a running check and starts a new one; on failure the returned text goes to the
    // status line and the state stays idle.
    Status start(std::vector<CheckItem> items);
    // Stops a running check; its result is never shown.
    void cancel();
    // Stops a running check and forgets the findings (after a save, on locking).
    void discard() {
        cancel();
        findings_.reset();
    }
    // Once per frame: takes a result if one arrived. Returns a text for the status line when
    // the check failed or ended without a result.
    std::optional<std::string> poll();

    bool running() const { return receiver_.has_value(); }
    const std::optional<std::vector<SecurityFinding>>& findings() const { return findings_; }

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    void join_finished_workers(bool wait);

    SecurityCheckBody body_;
    std::optional<Receiver<SecurityCheckResult>> receiver_;
    CancelFlag cancel_;
    std::optional<std::vector<SecurityFinding>> findings_;
    std::vector<Worker> workers_;  // cancelled threads end within one poll interval
};

}  // namespace kelvara
