// The whole handoff in a temporary installation: the stand-in app checks and downloads from
// the local HTTPS update server, hands off to its helper copy and ends; the helper waits, checks
// again and runs a fake installer that records how it was started. This test process adopts the
// orphaned helper (child subreaper) to read its exit status.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <thread>

#include "update_server.hpp"
#include "updates/handoff.hpp"
#include "updates/install_os.hpp"

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Polls every 20 ms. While the app still lives the helper is not this process's child and waitpid
// fails, which simply counts as not yet. A helper ended by a signal gives 128 plus its number, so
// SIGKILL gives 137; running out of time gives nothing.
std::optional<int> wait_for_adopted(pid_t pid, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

// The file gets mode 0700 so it can be started directly. The body has to bring its own final
// newline.
void write_script(const fs::path& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
}

class HandoffTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server.running()) GTEST_SKIP() << "openssl or python3 could not start the test server";
        // Orphaned descendants are now handed to this process instead of init. It must be set
        // before an app starts, or its helper could not be waited for.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        fs::create_directories(install);
        // The driver runs from this copy under the program's name, so the folder it finds itself
        // in is the temporary installation.
        fs::copy_file(KELVARA_HANDOFF_DRIVER, install / "kelvara");
        write_script(install / "kelvara-mcp", "exit 0\n");
        fs::create_directories(dir / "bin");
        // The helper's message box: records what it would show.
        write_script(dir / "bin" / "zenity", "printf '%s\\n' \"$@\" > '" + (dir / "dialog").string() + "'\n");
        // Kept for TearDown before the bin folder is put in front, where the fake zenity is found
        // ahead of a real one.
        saved_path_ = std::getenv("PATH");
        ::setenv("PATH", ((dir / "bin").string() + ":" + saved_path_).c_str(), 1);
        write_config();
    }
    void TearDown() override {
        // Empty when SetUp ended before changing PATH; then there is nothing to restore.
        if (!saved_path_.empty()) ::setenv("PATH", saved_path_.c_str(), 1);
        ::unsetenv("KELVARA_TEST_TAMPER");
    }

    void write_config(int watchdog_ms = 20'000) {
        // The keys must match those the driver reads, because a missing one silently falls back to
        // the driver's default. A test may call this again with a shorter watchdog, but before it
        // starts a process.
        json c = {{"base_url", server.base_url()},   {"trust_keys_text", key.key_file()},
                  {"ca_file", server.ca_file()},     {"state_folder", state.string()},
                  {"temp_folder", dir.path().string()}, {"helper_watchdog_ms", watchdog_ms},
                  {"helper_ready_ms", 20'000},       {"app_exit_ms", 10'000}};
        write_file(dir / "config.json", c.dump());
        ::setenv("KELVARA_TEST_UPDATE_CONFIG", (dir / "config.json").c_str(), 1);
    }

    // A release whose installer records its arguments and folder and ends with `exit_code`.
    void publish(int exit_code) {
        // The script writes its arguments one per line, then appends its working folder, so the
        // record ends with the folder it ran in. Without that file the installer never started.
        const std::string installer = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir / "installed").string() +
                                      "'\npwd >> '" + (dir / "installed").string() + "'\nexit " +
                                      std::to_string(exit_code) + "\n";
        // The 8 is the revision that the first test expects to find again as highest_revision.
        server.publish(key, "1.5.0", 8, installer, std::time(nullptr));
    }

    // app_status stays -1 when the app could not be started or did not end in time. helper_status
    // stays empty when no helper was announced or it outlived the wait.
    struct Run {
        int app_status = -1;
        std::string output;
        std::optional<int> helper_status;
    };
    // Runs the installed stand-in with `args`; with "--hand-off" also waits for its helper.
    Run run_app(const std::vector<std::string>& args) {
        std::vector<std::string> argv{(install / "kelvara").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto app = test::ChildProcess::spawn(argv, {.out = true});
        Run run;
        if (!app) return run;
        while (auto line = test::read_line(app->out_fd(), std::chrono::seconds(60))) run.output += *line + "\n";
        // Waits only after the output has been read, so the app cannot hang on a full pipe.
        run.app_status = app->wait_for(std::chrono::seconds(30)).value_or(-1);
        // The driver prints "helper 4711" once the handoff is prepared; substr(7) leaves the
        // number and stoi stops at the line end. The wait comes after the app's end, because only
        // then is the helper adopted.
        if (run.output.starts_with("helper ")) run.helper_status = wait_for_adopted(std::stoi(run.output.substr(7)), std::chrono::seconds(60));
        return run;
    }

    fs::path staging() const { return state / "update-staging"; }
    std::vector<fs::path> handoff_folders() const {
        std::vector<fs::path> out;
        std::error_code ec;
        // With the error code a staging folder that does not exist gives an empty list instead of
        // an exception.
        for (const auto& e : fs::directory_iterator(staging(), ec)) out.push_back(e.path());
        return out;
    }

    // Declared before install and state, whose initialisers use it.
    test::TempDir dir;
    test::UpdateServer server;
    test::ReleaseKey key;
    fs::path install = dir / "install";
    fs::path state = dir / "state";
    std::string saved_path_;
};

TEST_F(HandoffTest, TheHelperInstallsIntoTheRunningProgramsFolder) {
    publish(1);  // 1 counts as success too
    const Run run = run_app({"--hand-off"});
    ASSERT_EQ(run.app_status, 0) << run.output;
    ASSERT_EQ(run.helper_status, 0);
    const std::string installed = read_file(dir / "installed");
    const std::string canonical_install = fs::canonical(install).string();
    // The first line is the installer's argument with the target folder, the second its working
    // folder inside staging. starts_with leaves the changing rest of the handoff folder's name
    // open, and the canonical paths keep a symlink in the temporary path from mattering.
    EXPECT_TRUE(installed.starts_with("/D=" + canonical_install + "\n" + fs::canonical(staging()).string() +
                                      "/handoff-"))
        << installed;
    EXPECT_TRUE(handoff_folders().empty()) << "the helper removed its folder";
    EXPECT_FALSE(fs::exists(dir / "dialog"));
    EXPECT_EQ(load_update_state(state)->highest_revision, 8u);
}

TEST_F(HandoffTest, AFailedInstallerIsReportedInTheMessageBox) {
    // 2 is not among the exit codes taken as success, unlike 0 and 1. The app still ends with 0,
    // as it is gone before the installer runs.
    publish(2);
    const Run run = run_app({"--hand-off"});
    ASSERT_EQ(run.app_status, 0) << run.output;
    EXPECT_EQ(run.helper_status, 3);
    // Shows that the installer did run, which sets this failure apart from a refusal before its
    // start; both give status 3.
    EXPECT_TRUE(fs::exists(dir / "installed"));
    // The fake zenity writes one argument per line, so this checks their order too. The text
    // argument has line breaks of its own and spans several lines.
    EXPECT_EQ(read_file(dir / "dialog"),
              "--warning\n--no-markup\n--title=Orvens Kelvara – Update\n--text=Das Update konnte nicht abgeschlossen "
              "werden.\n\nDer Update-Installer wurde nicht erfolgreich abgeschlossen.\n\nBitte starte Orvens Kelvara "
              "erneut und prüfe das Update noch einmal.\n");
}

TEST_F(HandoffTest, ARunningBridgeProgramKeepsTheInstallerFromStarting) {
    publish(0);
    fs::remove(install / "kelvara-mcp");
    // A real binary instead of the script: a running script is a process of /bin/sh, while this
    // one has the file in the installation as its executable.
    fs::copy_file("/bin/sleep", install / "kelvara-mcp");
    // Sleeps for 30 seconds, longer than the ten of app_exit_ms, so it is still running when the
    // helper gives up.
    auto bridge = test::ChildProcess::spawn({(install / "kelvara-mcp").string(), "30"});
    ASSERT_TRUE(bridge);
    const Run run = run_app({"--hand-off"});
    ASSERT_EQ(run.app_status, 0) << run.output;
    EXPECT_EQ(run.helper_status, 3);
    // The published installer would end with 0, so the status 3 above can only come from the
    // refusal.
    EXPECT_FALSE(fs::exists(dir / "installed"));
    EXPECT_NE(read_file(dir / "dialog").find("Programm oder Browserbrücke ist noch aktiv"), std::string::npos);
}

TEST_F(HandoffTest, WithoutABridgeProgramTheInstallationGoesOn) {
    publish(0);
    // No bridge file at all must not be mistaken for one that is still in use.
    fs::remove(install / "kelvara-mcp");
    const Run run = run_app({"--hand-off"});
    ASSERT_EQ(run.app_status, 0) << run.output;
    EXPECT_EQ(run.helper_status, 0);
    EXPECT_TRUE(fs::exists(dir / "installed"));
}

TEST_F(HandoffTest, AChangedFolderIsRefusedBeforeTheAppCloses) {
    publish(0);
    for (const char* changed : {"update.json", "orvens-update-helper"}) {
        ::setenv("KELVARA_TEST_TAMPER", changed, 1);
        // The driver flips the lowest bit of the last byte of the named file before the helper
        // starts. In update.json the closing brace 0x7D becomes 0x7C, a vertical bar.
        const Run run = run_app({"--hand-off"});
        EXPECT_EQ(run.app_status, 1) << changed;
        // Both changes give the same text, as the app only learns that its helper did not become
        // ready.
        EXPECT_EQ(run.output, "error: Der Update-Helfer wurde nicht rechtzeitig bereit.\n") << changed;
        EXPECT_FALSE(fs::exists(dir / "installed")) << changed;
        EXPECT_FALSE(fs::exists(dir / "dialog")) << "nothing is shown before the confirmation";
    }
}

// A helper copy in a handoff folder, started by hand.
class HelperByHandTest : public HandoffTest {
protected:
    // Builds a handoff folder that holds the helper and no update. The names passed in have 16
    // characters after "handoff-".
    fs::path make_folder(const std::string& name) {
        const fs::path folder = staging() / name;
        fs::create_directories(folder);
        fs::copy_file(KELVARA_HANDOFF_DRIVER, folder / kHelperExecutable);
        return folder;
    }
};

TEST_F(HelperByHandTest, SilenceEndsInTheWatchdogAndNoInputInAFailure) {
    // One second instead of twenty, and written before the start, because the helper reads its
    // settings when it begins.
    write_config(1000);
    const fs::path folder = make_folder("handoff-silent0000000000");
    // The open input pipe stays silent, so the helper keeps waiting until its watchdog ends it
    // with 124.
    auto silent = test::ChildProcess::spawn({(folder / kHelperExecutable).string(), "--install-update"}, {.in = true});
    ASSERT_TRUE(silent);
    EXPECT_EQ(silent->wait_for(std::chrono::seconds(30)), 124);
    // A helper ended by the watchdog still leaves its 20-byte marker, which the later clean-up
    // depends on.
    const auto marker = decode_marker(std::span(reinterpret_cast<const std::uint8_t*>(read_file(folder / "completed").data()), 20));
    ASSERT_TRUE(marker);

    const fs::path other = make_folder("handoff-closed0000000000");
    // Without an input pipe there is nothing to wait for, so it fails with 3 on its own.
    auto closed = test::ChildProcess::spawn({(other / kHelperExecutable).string(), "--install-update"});
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->wait_for(std::chrono::seconds(30)), 3);
    EXPECT_FALSE(fs::exists(dir / "dialog"));

    // The next normal start removes what the ended helpers left.
    EXPECT_EQ(run_app({}).app_status, 0);
    EXPECT_TRUE(handoff_folders().empty());
}

TEST_F(HelperByHandTest, TheSwitchWithAnotherArgumentTouchesNothing) {
    const fs::path folder = make_folder("handoff-finished00000000");
    // The process id 1 << 22 is 4194304, the upper limit of Linux process ids, which no process
    // reaches. The marker thus names an ended helper and the folder is ready for removal.
    write_file(folder / "completed", std::string(reinterpret_cast<const char*>(encode_marker({1 << 22, 5}).data()), 20));
    EXPECT_EQ(run_app({"--install-update", "x"}).app_status, 2);
    EXPECT_EQ(run_app({"x", "--install-update"}).app_status, 2);
    // The folder could be removed, yet it stays: a misused switch is refused before any clean-up.
    // The plain start below then removes it.
    EXPECT_TRUE(fs::exists(folder / kHelperExecutable));
    EXPECT_EQ(run_app({}).app_status, 0);
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(HelperByHandTest, StartUpCleanUpRemovesOnlyFoldersOfEndedHelpers) {
    const auto marker_text = [](install::ProcessIdentity id) {
        const auto m = encode_marker(id);
        return std::string(reinterpret_cast<const char*>(m.data()), m.size());
    };
    auto ended = test::ChildProcess::spawn({"true"});
    ASSERT_TRUE(ended);
    const pid_t ended_pid = ended->pid();
    // Read before wait_for, since an ended process keeps its entry only until it is reaped. The
    // start time belongs to the identity because process ids are used again.
    const auto ended_start = install::process_start_time(ended_pid);
    ASSERT_EQ(ended->wait_for(std::chrono::seconds(10)), 0);

    const fs::path gone = make_folder("handoff-gone000000000000");
    write_file(gone / "completed", marker_text({ended_pid, ended_start.value_or(1)}));
    const fs::path alive = make_folder("handoff-alive00000000000");
    // This test process is itself still running, so its identity stands for a helper at work.
    write_file(alive / "completed", marker_text(install::own_identity()));
    const fs::path foreign = make_folder("handoff-foreign000000000");
    // Seven characters and 13 zero bytes make the usual 20, so only the content and not the length
    // sets this marker apart.
    write_file(foreign / "completed", "OVUPD02" + std::string(13, '\0'));
    const fs::path no_marker = make_folder("handoff-nomarker00000000");
    // As long as the other names and with a valid marker of an ended process; only the "handoff-"
    // at the start is missing.
    const fs::path odd_name = make_folder("other-folder-with-marker");
    write_file(odd_name / "completed", marker_text({ended_pid, ended_start.value_or(1)}));

    EXPECT_EQ(run_app({}).app_status, 0);
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_TRUE(fs::exists(alive / kHelperExecutable)) << "its helper still runs";
    EXPECT_TRUE(fs::exists(foreign / kHelperExecutable));
    EXPECT_TRUE(fs::exists(no_marker / kHelperExecutable));
    EXPECT_TRUE(fs::exists(odd_name / kHelperExecutable));
}

}  // namespace
}  // namespace kelvara
