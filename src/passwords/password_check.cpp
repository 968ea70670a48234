/*
 * Scores vault passwords in child processes and finds reused ones on a background thread.
 * collect_check_items() picks the entries, SecurityCheck::start() hands them to a new thread,
 * check_items() builds the findings, and poll() fetches the single result from a channel. Two
 * atomic flags per run connect the threads besides the channel: one asks the worker to stop, the
 * other says it is done. The SecurityCheck methods take no lock, so they must be called from one
 * thread.
 */
#include "passwords/password_check.hpp"

#include <system_error>
#include <thread>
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
    platform::OwnedChild worker(child->pid);  // whoever leaves while it runs kills it
    platform::Fd input = std::move(child->input), output = std::move(child->output);

    // The worker refuses more than 100 characters, so a longer password is cut and scored by its
    // beginning. At four bytes per character at most, the cut text also fits the 400-byte limit.
    const std::string_view cut = password.substr(0, utf8_offset(password, kWorkerMaxInputCharacters));
    if (!platform::write_to_pipe(input, cut)) return fail("Prüfeingabe konnte nicht übergeben werden");
    // Closing the pipe is the end of input the worker reads up to; left open, it would keep the
    // worker waiting until the time limit.
    input.reset();

    // The outer optional is empty while the child runs; the inner one holds the exit status. An
    // empty inner value differs from 0 and so counts as a failure below.
    std::optional<std::optional<int>> ended;
    while (!(ended = worker.try_wait())) {
        if (cancel.load()) return fail(std::string(kAborted));
        if (std::chrono::steady_clock::now() - start >= kWorkerTimeLimit) return fail(std::string(kAborted));
        std::this_thread::sleep_for(kWorkerPollInterval);
    }
    if (*ended != 0) return fail("Passwortprüfung fehlgeschlagen");

    // The worker is gone: what it wrote is all there.
    const std::string result = platform::read_available(output, kMaxWorkerOutput);
    // The worker exits with 0 even when it rejects its input, so only this strict form, such as
    // "3\n", counts as a score.
    if (result.size() != 2 || result[0] < '0' || result[0] > '4' || result[1] != '\n')
        return fail("Ungültiges Prüfergebnis");
    return result[0] - '0';
}

// Expects at least one flag to be set, as check_items() ensures; with neither it would answer
// "Wiederverwendet".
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

// Works in two passes, because reuse is known only once all passwords are counted. For the
// passwords A, B, A the first pass starts two workers and ends with counts 2 and 1; the second
// reports both entries with A as reused, and B only if it is weak. A failure drops the whole run,
// without partial findings.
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
            // Scores 0 to 2 count as weak, meaning fewer than 100,000,005 estimated guesses.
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

// Cancelling first keeps the wait short; joining alone would sit out the whole check.
SecurityCheck::~SecurityCheck() {
    cancel();
    join_finished_workers(true);
}

// Each run gets its own flags, so a cancelled thread that is still winding down keeps seeing its
// stop request while the new one works. The new receiver and flag are stored only after the thread
// exists, and a failed launch keeps the earlier findings.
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

// Doesn't wait: the thread holds its own reference to the flag and stops when it next looks at it.
// Earlier findings remain.
void SecurityCheck::cancel() {
    if (cancel_) cancel_->store(true);
    cancel_.reset();
    receiver_.reset();
}

// An empty return covers idle, still running and success alike; success shows in findings().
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

// Without `wait` only threads that have set their flag are joined, so a per-frame call doesn't
// stall. The join comes before the erase because destroying a joinable std::thread terminates the
// program.
void SecurityCheck::join_finished_workers(bool wait) {
    std::erase_if(workers_, [wait](Worker& worker) {
        if (!wait && !worker.finished->load()) return false;
        worker.thread.join();
        return true;
    });
}

}  // namespace kelvara
