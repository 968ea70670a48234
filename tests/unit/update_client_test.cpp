/*
 * Drives the update check, the installer download and the controller that schedules checks. The
 * fixture tests publish a signed release on a local test server, check for it, and compare the
 * returned state with the one on disk; the download tests start from the update that such a check
 * accepted. A release has to be published before the check, and the state passed to a check
 * decides which revisions it may accept. The schedule tests need no server: they use an
 * unreachable address and hand the time to poll, so a day passes without waiting.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>

#include "update_server.hpp"
#include "updates/update_client.hpp"
#include "updates/update_controller.hpp"
#include "updates/update_state.hpp"

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

std::int64_t wall_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Holds one release key, the trust set made from it, the server and a temporary folder. Members
// are initialised in the order they are declared, so key has to come before keys.
class UpdateClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from this function only. A derived SetUp goes on running and has to
        // ask IsSkipped() itself.
        if (!server.running()) GTEST_SKIP() << "openssl or python3 could not start the test server";
        config = server.config(key, dir.path());
    }
    // Checks with the state it is given, not with the one on disk: a test that wants continuity
    // passes the earlier state, and the default stands for a first run. The state that comes back
    // is kept in last_state for comparison with the file.
    UpdateResult<std::optional<VerifiedUpdate>> check(UpdateState state = {}) {
        auto outcome = check_for_update(kInstalledVersion, state, keys, config);
        last_state = outcome.state;
        return std::move(outcome.result);
    }
    // Dereferences without a test, so it may only be called when the state file is expected to be
    // valid.
    UpdateState stored() { return *load_update_state(config.state_folder); }
    bool temp_is_empty() { return fs::is_empty(config.temp_folder); }

    test::ReleaseKey key;
    TrustKeySet keys = *load_trust_keys(key.key_file());
    test::UpdateServer server;
    test::TempDir dir;
    UpdateConfig config;
    std::optional<UpdateState> last_state;
    // 100,003 bytes, so a transfer that stalls after 1,000 bytes stops well inside the body.
    const std::string installer = std::string(100'000, 'i') + "end";
};

TEST_F(UpdateClientTest, FindsANewerReleaseAndRemembersItsRevision) {
    const std::string envelope = server.publish(key, "1.5.0", 9, installer, wall_now());
    auto found = check();
    ASSERT_TRUE(found) << found.error().text();
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->manifest.version, "1.5.0");
    EXPECT_EQ((*found)->envelope, envelope);
    const UpdateState s = stored();
    EXPECT_EQ(s.highest_revision, 9u);
    EXPECT_EQ(s.accepted_payload_sha256, (*found)->payload_sha256);
    ASSERT_TRUE(s.last_attempt);
    // The state handed back and the state on disk must agree, or a caller going on with the
    // returned one would drift from the file.
    EXPECT_EQ(last_state, s);
    // One request in all: the check reads the metadata and leaves the installer alone.
    EXPECT_EQ(server.requests(), std::vector<std::string>{"/kelvara/stable.json"});
    const std::string text = read_file(*config.state_folder / "update-state.json");
    // Twenty characters pin the layout: two spaces of indent, "automatic" as the first key, and a
    // value that begins like false, since a check does not switch the schedule on.
    EXPECT_EQ(text.substr(0, 20), "{\n  \"automatic\": fal");

    // The same envelope again passes; the same revision with other data does not.
    EXPECT_TRUE(check(s));
    // Only the version changes while the revision stays 9, so the payload digest differs from the
    // one stored in s.
    server.publish(key, "1.5.1", 9, installer, wall_now());
    auto replaced = check(s);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().text(), "Gleiche Update-Revision enthält andere signierte Daten; Update abgewiesen.");
    // A refused payload must not replace the accepted digest, or the next check would let it pass
    // as already known.
    EXPECT_EQ(stored().highest_revision, 9u);
    EXPECT_EQ(stored().accepted_payload_sha256, s.accepted_payload_sha256);
}

TEST_F(UpdateClientTest, AnOlderRevisionIsRefusedWhateverItsVersion) {
    server.publish(key, "2.0.0", 4, installer, wall_now());
    UpdateState s;
    // Revision and digest belong together: a state file with a revision above zero and no digest
    // counts as damaged, and stored() reads this state back from disk.
    s.highest_revision = 5;
    s.accepted_payload_sha256 = std::string(64, 'b');
    auto found = check(s);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind, UpdateFailure::OlderRevision);
    // The floor stays at 5 and does not fall to the refused 4, although 2.0.0 is newer than the
    // installed version.
    EXPECT_EQ(stored().highest_revision, 5u);
}

TEST_F(UpdateClientTest, TheInstalledVersionIsNoUpdateButItsRevisionCounts) {
    server.publish(key, "1.4.0", 3, installer, wall_now());
    auto found = check();
    ASSERT_TRUE(found) << found.error().text();
    // Success with an empty optional means that there is nothing to install; a failure would have
    // no value at all. The revision is still raised to 3, so revision 2 would be refused from then
    // on.
    EXPECT_FALSE(*found);
    EXPECT_EQ(stored().highest_revision, 3u);
}

TEST_F(UpdateClientTest, AFailedCheckStillRecordsItsAttempt) {
    config.base_url = "https://localhost:1";
    auto found = check();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind, UpdateFailure::Connection);
    EXPECT_TRUE(stored().last_attempt);
    EXPECT_EQ(last_state, stored());
}

TEST_F(UpdateClientTest, AnswersOutsideTheRulesAreRefused) {
    server.publish(key, "1.5.0", 9, installer, wall_now());
    const std::string path = "/kelvara/stable.json";
    // The redirect leads back to the same server, so it is refused for being a redirect and not
    // for its target. Status 203 is refused although it is a success code. The 65,536 added spaces
    // are tried with a declared length and without one, so the limit has to hold before the body
    // is read as well as during reading.
    struct Case {
        const char* name;
        json behavior;
        UpdateFailure kind;
    } cases[] = {
        {"redirect", {{"redirect", server.base_url() + "/elsewhere.json"}}, UpdateFailure::BadResponse},
        {"gzip", {{"gzip", true}}, UpdateFailure::BadResponse},
        {"content range", {{"content_range", true}}, UpdateFailure::BadResponse},
        {"status 203", {{"status", 203}}, UpdateFailure::BadResponse},
        {"declared too long", {{"append", std::string(65'536, ' ')}}, UpdateFailure::DownloadTooLarge},
        {"too long without a length", {{"append", std::string(65'536, ' ')}, {"no_length", true}},
         UpdateFailure::DownloadTooLarge},
    };
    for (const auto& c : cases) {
        server.behave({{path, c.behavior}});
        auto found = check();
        ASSERT_FALSE(found) << c.name;
        EXPECT_EQ(found.error().kind, c.kind) << c.name << ": " << found.error().text();
    }
    server.behave({{path, {{"no_length", true}}}});
    EXPECT_TRUE(check()) << "a body that ends with the connection is fine";
}

TEST_F(UpdateClientTest, ADamagedStateIsNeitherUsedNorOverwritten) {
    // No check has run yet, so the folder for the hand-written file may not exist.
    fs::create_directories(*config.state_folder);
    // A digest beside revision 0 contradicts itself: the syntax is fine and only the pairing is
    // wrong.
    const std::string damaged =
        R"({"automatic":true,"last_attempt":null,"highest_revision":0,"accepted_payload_sha256":")" +
        std::string(64, 'a') + R"("})";
    const fs::path file = *config.state_folder / "update-state.json";
    // After the pairing fault come an unknown key, a repeated key, a missing "automatic", a
    // revision without its digest, a negative time and a text of more than 65,537 bytes. All of
    // them give the same error, since none may be mended by silently starting afresh with a lower
    // revision.
    const std::string cases[] = {
        damaged,
        R"({"automatic":true,"highest_revision":0,"extra":1})",
        R"({"automatic":true,"automatic":true,"highest_revision":0})",
        R"({"highest_revision":0})",
        R"({"automatic":true,"highest_revision":1,"accepted_payload_sha256":null})",
        R"({"automatic":true,"last_attempt":-5,"highest_revision":0})",
        std::string(65'537, ' ') + "{}",
    };
    for (const auto& text : cases) {
        write_file(file, text);
        auto loaded = load_update_state(config.state_folder);
        ASSERT_FALSE(loaded) << text.substr(0, 80);
        EXPECT_EQ(loaded.error().text(),
                  "Die Update-Zustandsdatei ist beschädigt oder ungültig. Sie wurde nicht zurückgesetzt.");
    }
    write_file(file, R"({"automatic":true,"highest_revision":0})");
    EXPECT_TRUE(load_update_state(config.state_folder)) << "missing optional keys read as null";

    // A controller started on the damaged file keeps failing and leaves it as it was.
    write_file(file, damaged);
    // A valid newer release is on offer, so only the state file can stop the check.
    server.publish(key, "1.5.0", 9, installer, wall_now());
    UpdateController controller;
    controller.start(config);
    EXPECT_FALSE(controller.state());
    EXPECT_EQ(controller.message(), "Updateeinstellungen nicht verfügbar: Die Update-Zustandsdatei ist beschädigt oder "
                                    "ungültig. Sie wurde nicht zurückgesetzt.");
    controller.start_check(std::chrono::steady_clock::now());
    // poll has to be called again and again to take in the result of the running check. The loop
    // gives up after 500 rounds of 10 ms, about five seconds.
    for (int i = 0; i < 500 && !controller.idle(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        controller.poll(std::chrono::steady_clock::now(), wall_now(), false, [](auto) {});
    }
    EXPECT_TRUE(controller.message_is_error());
    EXPECT_EQ(controller.message(), "Updateprüfung nicht möglich: Die Update-Zustandsdatei ist beschädigt oder "
                                    "ungültig. Sie wurde nicht zurückgesetzt.");
    EXPECT_EQ(read_file(file), damaged);
    // No request arrived, so the state is read before the network is used.
    EXPECT_TRUE(server.requests().empty());
}

// Starts each test with an accepted update to 1.5.0, whose installer the server offers at
// /kelvara/1.5.0/setup.
class DownloadTest : public UpdateClientTest {
protected:
    void SetUp() override {
        UpdateClientTest::SetUp();
        // After a skip in the base class there is no server to publish on.
        if (IsSkipped()) return;
        server.publish(key, "1.5.0", 9, installer, wall_now());
        auto found = check();
        ASSERT_TRUE(found && *found);
        // The first dereference opens the result, the second the optional inside it.
        update = **found;
    }
    // Meant for downloads that should fail: the temp folder is inspected while the result is still
    // alive, so a download that succeeded would still hold its folder there and fail the
    // expectation.
    std::string outcome(const json& behavior) {
        server.behave({{"/kelvara/1.5.0/setup", behavior}});
        auto downloaded = download_update(update, config);
        EXPECT_TRUE(temp_is_empty());
        return downloaded ? "passes" : downloaded.error().text();
    }
    VerifiedUpdate update;
};

TEST_F(DownloadTest, KeepsTheCheckedInstallerInAPrivateFolderWhileHeld) {
    fs::path folder;
    {
        // The inner block ends the life of the download, and its folder has to vanish with it.
        auto downloaded = download_update(update, config);
        ASSERT_TRUE(downloaded) << downloaded.error().text();
        folder = downloaded->folder();
        EXPECT_EQ(folder.parent_path(), config.temp_folder);
        EXPECT_TRUE(folder.filename().string().starts_with("orvens-verified-update-"));
        // The keyword struct is needed because a function named stat hides the type.
        struct stat info {};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0);
        // The mask drops the file type bits; what is left must give access to the owner alone.
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        EXPECT_EQ(read_file(downloaded->installer()), installer);
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    }
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(DownloadTest, EveryFaultLeavesNothingBehind) {
    const std::string too_large = "Update-Download überschreitet die erlaubte Größe.";
    const std::string mismatch = "Größe oder SHA-256 des Updates stimmt nicht mit der Signatur überein.";
    EXPECT_EQ(outcome({{"append", "x"}}), too_large) << "declared one byte too long";
    EXPECT_EQ(outcome({{"append", "x"}, {"no_length", true}}), too_large) << "one byte too many arrives";
    EXPECT_EQ(outcome({{"redirect", server.base_url() + "/kelvara/1.5.0/other"}}),
              "Update-Server lieferte keine vollständige unveränderte Datei.");
    EXPECT_EQ(outcome({{"gzip", true}}), "Update-Server lieferte keine vollständige unveränderte Datei.");

    // The manifest still promises 100,003 bytes while the server now holds 100,002.
    server.put("/kelvara/1.5.0/setup", installer.substr(1));
    EXPECT_EQ(outcome(json::object()), mismatch) << "declared one byte short";
    EXPECT_EQ(outcome({{"no_length", true}}), mismatch) << "ends one byte short";
    std::string altered = installer;
    // The length stays right, so only the digest can reveal the change.
    altered[5] = 'X';
    server.put("/kelvara/1.5.0/setup", altered);
    EXPECT_EQ(outcome(json::object()), mismatch) << "one byte different";

    // The true file is back, so nothing but the time limit can fail now. The limit is cut to 1.5
    // seconds to keep the test short.
    server.put("/kelvara/1.5.0/setup", installer);
    config.download_timeout = std::chrono::milliseconds(1500);
    EXPECT_EQ(outcome({{"stall_after", 1000}}), "Zeitlimit beim Update-Download oder Speichern überschritten.");
}

TEST_F(DownloadTest, TheManifestMustStillBeValidWhenTheDownloadStarts) {
    // Only the clock moves, three days on, after SetUp accepted the manifest in its own time. The
    // validity check of the earlier step therefore does not carry over to the download.
    config.unix_clock = [] { return wall_now() + 3 * 86400; };
    auto downloaded = download_update(update, config);
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error().kind, UpdateFailure::Expired);
    // The single request is the metadata fetch made in SetUp.
    EXPECT_TRUE(server.requests().size() == 1) << "no download was attempted";
}

// The schedule runs on the steady clock and the stored attempt; with the server unreachable a
// started check ends quickly.
TEST(UpdateSchedule, ChecksOnceADayWhileSwitchedOn) {
    test::TempDir dir;
    test::ReleaseKey key;
    UpdateConfig config;
    config.base_url = "https://localhost:1";
    config.trust_keys_text = key.key_file();
    config.state_folder = dir.path() / "state";
    config.temp_folder = dir.path();
    // A fixed time that poll receives as an argument. Until the check has ended, t0 stays the same
    // and only this value moves, so the stored attempt alone decides when a check is due.
    const std::int64_t unix_now = 1'750'000'000;
    UpdateState state;
    state.automatic = true;
    state.last_attempt = unix_now - 23 * 3600;
    // Saved before start, which loads the state from this folder.
    ASSERT_TRUE(save_update_state(config.state_folder, state));

    UpdateController controller;
    controller.start(config);
    const auto t0 = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration asked{};
    // The callback receives the delay after which the controller wants to be polled again: a
    // minute while idle, 150 ms while a check runs.
    controller.poll(t0, unix_now, false, [&](auto d) { asked = d; });
    EXPECT_TRUE(controller.idle()) << "23 hours after the last attempt";
    EXPECT_EQ(asked, std::chrono::seconds(60));

    // The check is due, as 23 hours plus 3,600 seconds make a full day, but the busy flag holds it
    // back. The next call differs in that flag alone.
    controller.poll(t0, unix_now + 3600, true, [](auto) {});
    EXPECT_TRUE(controller.idle()) << "not while the update window is busy";
    controller.poll(t0, unix_now + 3600, false, [](auto) {});
    EXPECT_EQ(controller.job(), UpdateJob::Checking) << "24 hours after the last attempt";
    controller.poll(t0, unix_now + 3600, false, [&](auto d) { asked = d; });
    EXPECT_EQ(asked, std::chrono::milliseconds(150));
    for (int i = 0; i < 500 && !controller.idle(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        controller.poll(t0, unix_now + 3600, false, [](auto) {});
    }
    ASSERT_TRUE(controller.idle());
    EXPECT_TRUE(controller.message().starts_with("Updateprüfung nicht möglich: Update-Verbindung fehlgeschlagen: "));
    // The failed check recorded its attempt with the real clock; the next one waits a day.
    controller.poll(t0 + std::chrono::hours(1), wall_now() + 3600, false, [](auto) {});
    EXPECT_TRUE(controller.idle());
}

TEST(UpdateSchedule, SwitchingIsSavedAtOnce) {
    test::TempDir dir;
    test::ReleaseKey key;
    UpdateConfig config;
    config.base_url = "https://localhost:1";
    config.trust_keys_text = key.key_file();
    config.state_folder = dir.path() / "state";
    UpdateController controller;
    controller.start(config);
    // The state folder is still missing here, so an absent file counts as a fresh state and not as
    // a damaged one.
    ASSERT_TRUE(controller.can_switch_automatic());
    controller.set_automatic(true, std::chrono::steady_clock::now());
    // Read from disk with no poll in between: the switch does not wait for the next round.
    EXPECT_TRUE(load_update_state(config.state_folder)->automatic);

    UpdateController without_keys;
    config.trust_keys_text = R"({"schema":1,"keys":[]})";
    // start returns its message when it fails. Without a usable key neither checking nor the daily
    // schedule is offered.
    EXPECT_EQ(*without_keys.start(config),
              "Update-Vertrauensschlüssel konnten nicht geladen werden: Ungültige Update-Vertrauensschlüssel: Schema "
              "oder Schlüsselanzahl");
    EXPECT_FALSE(without_keys.can_check());
    EXPECT_FALSE(without_keys.can_switch_automatic());
}

}  // namespace
}  // namespace kelvara
