#include "passwords/password_check.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "platform/fd.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "passwords/strength_worker.hpp"
#include "platform/thread_name.hpp"
#include "util/siphash.hpp"
#include "util/text.hpp"
#include "vault/vault.hpp"


namespace kelvara {
namespace {

constexpr std::string_view kAborted = "Passwortprüfung abgebrochen";
constexpr std::size_t kMaxWorkerOutput = 17;

// A started worker; whoever leaves the scoring step while it still runs kills and reaps it.
class WorkerProcess {
public:
    explicit WorkerProcess(pid_t pid) : pid_(pid) {}
    WorkerProcess(const WorkerProcess&) = delete;
    WorkerProcess& operator=(const WorkerProcess&) = delete;
    ~WorkerProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    pid_t pid() const { return pid_; }
    void mark_reaped() { pid_ = -1; }

private:
    pid_t pid_;
};

// Writes to a pipe whose reader may be gone without letting SIGPIPE end the program: the
// signal is blocked for this thread and a pending one it caused is taken off again.
bool write_to_pipe(int fd, std::string_view data) {
    sigset_t pipe_signal, previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    sigset_t pending;
    sigpending(&pending);
    const bool already_pending = sigismember(&pending, SIGPIPE) == 1;

    bool ok = true;
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EPIPE && !already_pending) {
                const timespec no_wait{};
                while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
                }
            }
            ok = false;
            break;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return ok;
}

std::string read_worker_output(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);  // the child is gone: take what is there
    char buffer[kMaxWorkerOutput];
    std::size_t size = 0;
    while (size < sizeof buffer) {
        const ssize_t n = ::read(fd, buffer + size, sizeof buffer - size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size += static_cast<std::size_t>(n);
    }
    return std::string(buffer, size);
}

}  // namespace

Result<int> score_password(std::string_view password, const std::atomic<bool>& cancel,
                           const std::filesystem::path& executable) {
    if (cancel.load()) return fail(std::string(kAborted));

    const auto start = std::chrono::steady_clock::now();
    auto child = platform::spawn_process({executable.string(), std::string(kPasswordScoreWorkerSwitch)},
                                         {.program = executable,
                                          .input = platform::ChildStream::Pipe,
                                          .output = platform::ChildStream::Pipe});
    if (!child) return fail("Prüfprozess konnte nicht gestartet werden: " + child.error());
    WorkerProcess worker(child->pid);
    platform::Fd input = std::move(child->input), output = std::move(child->output);

    const std::string_view cut = password.substr(0, utf8_offset(password, kWorkerMaxInputCharacters));
    if (!write_to_pipe(input.get(), cut)) return fail("Prüfeingabe konnte nicht übergeben werden");
    input.reset();

    int status = 0;
    for (;;) {
        if (cancel.load()) return fail(std::string(kAborted));
        const pid_t done = ::waitpid(worker.pid(), &status, WNOHANG);
        if (done == worker.pid()) {
            worker.mark_reaped();
            break;
        }
        if (done < 0 && errno == ECHILD) {
            // Reaped elsewhere: nothing left to kill, and no exit status to trust.
            worker.mark_reaped();
            return fail("Passwortprüfung fehlgeschlagen");
        }
        if (std::chrono::steady_clock::now() - start >= kWorkerTimeLimit) return fail(std::string(kAborted));
        std::this_thread::sleep_for(kWorkerPollInterval);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("Passwortprüfung fehlgeschlagen");

    const std::string result = read_worker_output(output.get());
    if (result.size() != 2 || result[0] < '0' || result[0] > '4' || result[1] != '\n')
        return fail("Ungültiges Prüfergebnis");
    return result[0] - '0';
}

std::string_view finding_label(const SecurityFinding& finding) {
    if (finding.weak && finding.reused) return "Schwach und wiederverwendet";
    return finding.weak ? "Schwach" : "Wiederverwendet";
}

std::vector<CheckItem> collect_check_items(const VaultData& vault) {
    std::vector<CheckItem> items;
    for (const auto& entry : vault.entries) {
        if (entry.kind != EntryKind::Login && entry.kind != EntryKind::Server) continue;
        if (entry.password.empty()) continue;
        items.push_back({entry.id, entry.password});
    }
    return items;
}

namespace {

SecurityCheckResult check_items(const std::vector<CheckItem>& items, const std::atomic<bool>& cancel,
                                const std::filesystem::path& executable) {
    // A fresh key per run: the table never holds anything comparable across runs.
    WipedBuffer key(kSipHashKeySize);
    key.resize(kSipHashKeySize);
    if (!platform::fill_random(key.bytes())) return fail(std::string(kCheckFailedText));
    const SipHashKey hash_key(key.data(), kSipHashKeySize);

    struct Seen {
        std::size_t count;
        bool weak;
    };
    std::unordered_map<std::uint64_t, Seen> table;
    std::vector<std::uint64_t> hashes;  // one per item, in order
    hashes.reserve(items.size());
    for (const auto& item : items) {
        if (cancel.load()) return fail(std::string(kAborted));
        auto plain = item.password.reveal();
        if (!plain) return fail("Passwort konnte nicht geprüft werden");
        const std::uint64_t hash = siphash_1_3(hash_key, plain->view());
        if (auto seen = table.find(hash); seen != table.end()) {
            ++seen->second.count;
        } else {
            auto score = score_password(plain->view(), cancel, executable);
            if (!score) return fail(std::string(kCheckFailedText));
            table.emplace(hash, Seen{1, *score < 3});
        }
        hashes.push_back(hash);
    }

    std::vector<SecurityFinding> findings;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Seen& seen = table.at(hashes[i]);
        const bool reused = seen.count >= 2;
        if (seen.weak || reused) findings.push_back({items[i].entry_id, seen.weak, reused});
    }
    return findings;
}

}  // namespace

void run_security_check(std::vector<CheckItem> items, CancelFlag cancel, Sender<SecurityCheckResult> result,
                        const std::filesystem::path& executable) {
    auto outcome = check_items(items, *cancel, executable);
    result.try_send(std::move(outcome));  // a closed channel means nobody waits any more
}

// ---- SecurityCheck ----

SecurityCheck::SecurityCheck(const std::filesystem::path& executable)
    : body_([executable](std::vector<CheckItem> items, CancelFlag cancel, Sender<SecurityCheckResult> result) {
          run_security_check(std::move(items), std::move(cancel), std::move(result), executable);
      }) {}

SecurityCheck::~SecurityCheck() {
    cancel();
    join_finished_workers(true);
}

Status SecurityCheck::start(std::vector<CheckItem> items) {
    cancel();
    join_finished_workers(false);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto [sender, receiver] = make_channel<SecurityCheckResult>(1);
    try {
        std::thread thread([items = std::move(items), flag, sender = std::move(sender), finished,
                            body = body_]() mutable {
            // The kernel keeps 15 bytes of a thread name, so "klv-health-check" loses its last letter.
            platform::set_current_thread_name("klv-health-chec");
            try {
                body(std::move(items), flag, std::move(sender));
            } catch (...) {
                // Nothing sent: the session reports the check as ended.
            }
            finished->store(true);
        });
        workers_.push_back({std::move(thread), std::move(finished)});
    } catch (const std::system_error&) {
        return fail(std::string(kCheckNotStartedText));
    }
    receiver_.emplace(std::move(receiver));
    cancel_ = std::move(flag);
    findings_.reset();
    return {};
}

void SecurityCheck::cancel() {
    if (cancel_) cancel_->store(true);
    cancel_.reset();
    receiver_.reset();
}

std::optional<std::string> SecurityCheck::poll() {
    join_finished_workers(false);
    if (!receiver_) return std::nullopt;
    if (auto result = receiver_->try_receive()) {
        cancel_.reset();
        receiver_.reset();
        if (!*result) return std::move(result->error());
        findings_ = std::move(**result);
        return std::nullopt;
    }
    if (receiver_->disconnected()) {
        cancel_.reset();
        receiver_.reset();
        return std::string(kCheckEndedText);
    }
    return std::nullopt;
}

void SecurityCheck::join_finished_workers(bool wait) {
    std::erase_if(workers_, [wait](Worker& worker) {
        if (!wait && !worker.finished->load()) return false;
        worker.thread.join();
        return true;
    });
}

}  // namespace kelvara
