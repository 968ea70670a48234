/*
 * Tests password scoring on three levels: one password through a worker process, a whole list
 * through run_security_check, and the pollable SecurityCheck handle that runs such a list on its
 * own thread. A helper program stands in as the worker; the environment tells it how to behave and
 * where to log its starts and process ids. The tests read those two files back to count workers
 * and to prove that none is left running. A mode must therefore be set before the worker it is
 * meant for starts.
 */
#include "passwords/password_check.hpp"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "vault/vault.hpp"

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kHelper = KELVARA_SCORE_WORKER_HELPER;
constexpr const char* kWeak = "password";
constexpr const char* kStrong = "tR7#qL9!vX2@mK5$wZ8&";
constexpr const char* kStrongOther = "Xq4!zP8#mW2$vL6&kJ9@";

// A temporary folder for the helper's start log and process ids; the helper's behaviour is
// chosen through its environment, which every started worker inherits.
class WorkerFixture : public ::testing::Test {
protected:
    // The process id and the test name together keep the folders apart when several tests run at
    // the same time.
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kelvara-check-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        ::setenv("KELVARA_TEST_WORKER_LOG", (dir_ / "starts").c_str(), 1);
        ::setenv("KELVARA_TEST_WORKER_PID", (dir_ / "pids").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("KELVARA_TEST_WORKER_LOG");
        ::unsetenv("KELVARA_TEST_WORKER_PID");
        ::unsetenv("KELVARA_TEST_WORKER_MODE");
        fs::remove_all(dir_);
    }
    // Replaces an earlier mode, but reaches only workers started afterwards; TearDown removes it
    // so that the next test begins without one.
    static void set_mode(const char* mode) { ::setenv("KELVARA_TEST_WORKER_MODE", mode, 1); }

    // Counts one line per started worker. If no worker ever ran, the file doesn't exist, the first
    // getline fails and the result is 0.
    int starts() const {
        std::ifstream in(dir_ / "starts");
        int lines = 0;
        for (std::string line; std::getline(in, line);) ++lines;
        return lines;
    }
    // Reads numbers until extraction fails. A file that doesn't exist yet gives an empty list,
    // which lets tests call this repeatedly while they wait for a worker to appear.
    std::vector<pid_t> worker_pids() const {
        std::ifstream in(dir_ / "pids");
        std::vector<pid_t> pids;
        for (pid_t pid; in >> pid;) pids.push_back(pid);
        return pids;
    }
    // Every worker started so far is gone, reaped by us (not left as a zombie).
    void expect_no_worker_left() const {
        // Signal 0 delivers nothing and only asks whether the process exists. A zombie still
        // counts as existing, so kill() would return 0 for a worker nobody waited for. ESRCH is
        // checked as well because a lack of permission also returns -1.
        for (pid_t pid : worker_pids()) {
            errno = 0;
            EXPECT_EQ(::kill(pid, 0), -1) << pid;
            EXPECT_EQ(errno, ESRCH) << pid;
        }
    }

    fs::path dir_;
};

using ScorePassword = WorkerFixture;

TEST_F(ScorePassword, ScoresThroughTheWorker) {
    std::atomic<bool> cancel{false};
    EXPECT_EQ(score_password(kWeak, cancel, kHelper), 0);
    EXPECT_EQ(score_password(kStrong, cancel, kHelper), 4);
    // Only the first 100 characters reach the worker, which refuses 101.
    std::string long_password;
    // 15 times 20 characters make 300, so an uncut password would be refused by the worker.
    for (int i = 0; i < 15; ++i) long_password += kStrong;
    EXPECT_EQ(score_password(long_password, cancel, kHelper), 4);
    std::string umlauts;
    // 150 characters of two bytes each in UTF-8. A cut after 100 characters leaves 200 bytes, so
    // counting bytes instead of characters would give a different cut.
    for (int i = 0; i < 150; ++i) umlauts += i % 3 ? "ä" : "ö";
    EXPECT_TRUE(score_password(umlauts, cancel, kHelper).has_value());
    expect_no_worker_left();
}

TEST_F(ScorePassword, FailureTexts) {
    std::atomic<bool> cancel{false};
    const struct {
        const char* mode;
        const char* error;
    } cases[] = {{"exit3", "Passwortprüfung fehlgeschlagen"},
                 {"garbage", "Ungültiges Prüfergebnis"},
                 {"long", "Ungültiges Prüfergebnis"}};
    for (const auto& c : cases) {
        set_mode(c.mode);
        EXPECT_EQ(score_password(kStrong, cancel, kHelper).error(), c.error) << c.mode;
    }
    ::unsetenv("KELVARA_TEST_WORKER_MODE");
    // Input the worker refuses gives no output at all.
    EXPECT_EQ(score_password("abc\xff", cancel, kHelper).error(), "Ungültiges Prüfergebnis");
    // Here no process comes into being at all, unlike the cases above, where a worker ran and its
    // answer was unusable. Only the beginning of the text is compared.
    auto missing = score_password(kStrong, cancel, dir_ / "no-such-program");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Prüfprozess konnte nicht gestartet werden")) << missing.error();
    expect_no_worker_left();
}

TEST_F(ScorePassword, CancelledBeforeStartStartsNothing) {
    std::atomic<bool> cancel{true};
    EXPECT_EQ(score_password(kStrong, cancel, kHelper).error(), "Passwortprüfung abgebrochen");
    EXPECT_EQ(starts(), 0);
}

// Nobody sets cancel here, so only the time limit inside score_password can end the call. It
// reports the same text as a cancellation.
TEST_F(ScorePassword, HangingWorkerIsKilledAfterTheTimeLimit) {
    set_mode("sleep");
    std::atomic<bool> cancel{false};
    EXPECT_EQ(score_password(kStrong, cancel, kHelper).error(), "Passwortprüfung abgebrochen");
    // Without a recorded process id the check below would loop over nothing and pass.
    ASSERT_EQ(worker_pids().size(), 1u);
    expect_no_worker_left();
}

TEST_F(ScorePassword, CancelWhileRunningKillsTheWorker) {
    set_mode("sleep");
    std::atomic<bool> cancel{false};
    // Waits for the worker's process id before cancelling; a flag set sooner could take the path
    // that starts no worker.
    std::jthread canceller([&] {
        while (worker_pids().empty()) std::this_thread::sleep_for(5ms);
        cancel = true;
    });
    EXPECT_EQ(score_password(kStrong, cancel, kHelper).error(), "Passwortprüfung abgebrochen");
    canceller.join();
    expect_no_worker_left();
}

// The order of the list is kept and stands for the vault order in which findings are expected.
std::vector<CheckItem> items(std::initializer_list<std::pair<const char*, const char*>> list) {
    std::vector<CheckItem> result;
    for (auto [id, password] : list) result.push_back({id, *ProtectedSecret::protect(password)});
    return result;
}

// Runs the check on the calling thread, so its result already lies in the channel when
// try_receive() looks. If none arrived, the expectation fails and an error result is returned,
// which the callers can still examine.
SecurityCheckResult run_check(std::vector<CheckItem> list, bool cancelled = false) {
    auto [sender, receiver] = make_channel<SecurityCheckResult>(1);
    run_security_check(std::move(list), std::make_shared<std::atomic<bool>>(cancelled), std::move(sender), kHelper);
    auto result = receiver.try_receive();
    EXPECT_TRUE(result.has_value());
    return result ? std::move(*result) : fail("kein Ergebnis");
}

using RunSecurityCheck = WorkerFixture;

// The passwords of a and d match, as do those of b and e. The one of g is c's without its last
// character, so neither counts as reused, and both are strong enough to stay out of the findings.
// Seven entries hold five different passwords, hence five worker starts.
TEST_F(RunSecurityCheck, WeakReusedAndBothInVaultOrder) {
    auto result = run_check(items({{"a", kStrong},
                                   {"b", kWeak},
                                   {"c", kStrongOther},
                                   {"d", kStrong},
                                   {"e", kWeak},
                                   {"f", "123456"},
                                   {"g", "Xq4!zP8#mW2$vL6&kJ9"}}));
    ASSERT_TRUE(result) << result.error();
    // The two flags are weak, then reused.
    const std::vector<SecurityFinding> expected = {
        {"a", false, true}, {"b", true, true}, {"d", false, true}, {"e", true, true}, {"f", true, false}};
    EXPECT_EQ(*result, expected);
    EXPECT_EQ(starts(), 5);  // repeated passwords are scored once
}

TEST_F(RunSecurityCheck, NothingToReport) {
    auto result = run_check(items({{"a", kStrong}, {"b", kStrongOther}}));
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->empty());
    // An empty list is a success with no findings, not an error.
    auto none = run_check({});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// A cancellation keeps its own text, while a worker's failure is replaced by the general
// kCheckFailedText. Had the check gone on after the first failure, the second password would have
// made it two starts.
TEST_F(RunSecurityCheck, CancelledAndFailedChecksReportOneError) {
    EXPECT_EQ(run_check(items({{"a", kStrong}}), true).error(), "Passwortprüfung abgebrochen");
    EXPECT_EQ(starts(), 0);
    set_mode("garbage");
    EXPECT_EQ(run_check(items({{"a", kStrong}, {"b", kWeak}})).error(), kCheckFailedText);
    EXPECT_EQ(starts(), 1);  // the first failure ends the check
}

// The check does its work without looking at the channel first: one worker starts, and the result
// that can't be delivered is dropped without harm to the caller.
TEST_F(RunSecurityCheck, ClosedChannelIsIgnored) {
    auto [sender, receiver] = make_channel<SecurityCheckResult>(1);
    receiver.close();
    run_security_check(items({{"a", kWeak}}), std::make_shared<std::atomic<bool>>(false), std::move(sender), kHelper);
    EXPECT_EQ(starts(), 1);
}

// Of six entries two remain, in the order they were added. Kind and content both decide: the entry
// "empty" is a login but has no password to score.
TEST(CollectCheckItems, OnlyLoginAndServerPasswordsCount) {
    VaultData vault;
    auto add = [&](const char* id, EntryKind kind, const char* password) {
        Entry entry;
        entry.id = id;
        entry.kind = kind;
        entry.password = *ProtectedSecret::protect(password);
        vault.entries.push_back(std::move(entry));
    };
    add("login", EntryKind::Login, kWeak);
    add("api", EntryKind::ApiKey, kWeak);
    add("empty", EntryKind::Login, "");
    add("totp", EntryKind::Totp, "JBSWY3DPEHPK3PXP");
    add("server", EntryKind::Server, kWeak);
    add("ssh", EntryKind::SshKey, kWeak);
    const auto collected = collect_check_items(vault);
    ASSERT_EQ(collected.size(), 2u);
    EXPECT_EQ(collected[0].entry_id, "login");
    EXPECT_EQ(collected[1].entry_id, "server");
    EXPECT_EQ(collected[1].password.reveal()->view(), kWeak);
}

TEST(FindingLabel, Texts) {
    EXPECT_EQ(finding_label({"x", true, true}), "Schwach und wiederverwendet");
    EXPECT_EQ(finding_label({"x", true, false}), "Schwach");
    EXPECT_EQ(finding_label({"x", false, true}), "Wiederverwendet");
}

// The session's handle, polled like the frame loop does.
class SecurityCheckState : public WorkerFixture {
protected:
    // The handle takes the function that does the work as a parameter, which lets the tests put
    // the helper, or a function of their own, in place of the worker.
    static SecurityCheck with_helper() {
        return SecurityCheck([](std::vector<CheckItem> list, CancelFlag cancel, Sender<SecurityCheckResult> result) {
            run_security_check(std::move(list), std::move(cancel), std::move(result), kHelper);
        });
    }
    // Polls until the check is idle again; returns the status text, if any.
    static std::optional<std::string> poll_until_idle(SecurityCheck& check) {
        std::optional<std::string> status;
        for (int frames = 0; check.running() && frames < 2000; ++frames) {
            status = check.poll();
            if (check.running()) std::this_thread::sleep_for(SecurityCheck::kRepaintInterval / 10);
        }
        EXPECT_FALSE(check.running());
        return status;
    }
};

TEST_F(SecurityCheckState, RunsToFindingsAndANewStartDiscardsThem) {
    auto check = with_helper();
    EXPECT_FALSE(check.running());
    ASSERT_TRUE(check.start(items({{"a", kWeak}, {"b", kStrong}})));
    EXPECT_TRUE(check.running());
    EXPECT_FALSE(poll_until_idle(check));
    ASSERT_TRUE(check.findings());
    EXPECT_EQ(*check.findings(), (std::vector<SecurityFinding>{{"a", true, false}}));

    ASSERT_TRUE(check.start(items({{"a", kStrong}})));
    EXPECT_FALSE(check.findings());  // previous findings are gone while the new check runs
    EXPECT_FALSE(poll_until_idle(check));
    ASSERT_TRUE(check.findings());
    // Findings that are present but empty mean a finished check with nothing to report; absent
    // findings mean there is no finished check.
    EXPECT_TRUE(check.findings()->empty());
    check.discard();
    EXPECT_FALSE(check.findings());
}

TEST_F(SecurityCheckState, ErrorGoesToTheStatusLine) {
    set_mode("exit3");
    auto check = with_helper();
    ASSERT_TRUE(check.start(items({{"a", kStrong}})));
    EXPECT_EQ(poll_until_idle(check), std::string(kCheckFailedText));
    EXPECT_FALSE(check.findings());
}

// The function returns at once and its sender is destroyed unused. poll() has to tell this closed
// channel from one whose result is still to come.
TEST_F(SecurityCheckState, ThreadEndingWithoutResultIsReported) {
    SecurityCheck check([](std::vector<CheckItem>, CancelFlag, Sender<SecurityCheckResult>) {});
    ASSERT_TRUE(check.start({}));
    EXPECT_EQ(poll_until_idle(check), std::string(kCheckEndedText));
}

// Carries the thread's name out as the entry id of a finding, since the result channel is the only
// way back to the test.
TEST_F(SecurityCheckState, RunsOnANamedThread) {
    SecurityCheck check([](std::vector<CheckItem>, CancelFlag, Sender<SecurityCheckResult> result) {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        result.try_send(std::vector<SecurityFinding>{{name, true, false}});
    });
    ASSERT_TRUE(check.start({}));
    EXPECT_FALSE(poll_until_idle(check));
    ASSERT_TRUE(check.findings());
    EXPECT_EQ(check.findings()->at(0).entry_id, "klv-health-chec");  // the kernel keeps 15 bytes
}

TEST_F(SecurityCheckState, LockingDuringACheckLeavesNoWorkerAndNoResult) {
    set_mode("sleep");
    {
        auto check = with_helper();
        ASSERT_TRUE(check.start(items({{"a", kStrong}})));
        while (worker_pids().empty()) std::this_thread::sleep_for(5ms);
        // The worker is already running here, so this covers giving up in the middle of a check.
        // The handle is idle at once, although its thread may still be ending; that is why the
        // search for leftover workers waits until the handle is gone.
        check.discard();
        EXPECT_FALSE(check.running());
        EXPECT_FALSE(check.poll());
        EXPECT_FALSE(check.findings());
    }  // dropping the session joins the cancelled thread
    expect_no_worker_left();
}

}  // namespace
}  // namespace kelvara
