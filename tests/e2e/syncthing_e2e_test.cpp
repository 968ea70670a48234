// One vault on two computers through two real Syncthing instances on loopback: each has its
// own home, fixed ports, no discovery, relays, NAT, upgrades or usage reports, and knows the
// other by device id; they share one folder. Two session controllers in this process stand in
// for the two Kelvaras, each with the vault in its own copy of the folder. Syncthing's REST API
// pauses and resumes the link and tells when both sides are in sync.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/session/session_controller.hpp"
#include "child_process.hpp"
#include "session_rig.hpp"
#include "test_support.hpp"
#include "vault/vault_sync.hpp"

namespace kelvara {
namespace {

using namespace std::chrono_literals;

constexpr const char* kApiKey = "kelvara-test-api-key";
constexpr const char* kFolder = "kelvara";
constexpr const char* kPassword = "richtig-lang";

// A hand-driven clock: both readings move only through advance and by the same step, so steady
// time and Unix time stay together. Unix time starts at 1800000000, which is 15 January 2027,
// 08:00 UTC, and the conflict title expected in the first test carries that date, so changing the
// start changes that test.
class TestClock final : public Clock {
public:
    Instant now() const override { return now_; }
    std::int64_t unix_now() const override { return unix_; }
    void advance(std::chrono::seconds by) {
        now_ += by;
        unix_ += by.count();
    }

private:
    Instant now_{std::chrono::hours(1)};
    std::int64_t unix_ = 1800000000;
};

// Returns an empty string when the pipe cannot be opened and drops the command's exit status, so
// the caller has to judge success by the text. Lines longer than the buffer arrive in pieces and
// are joined again.
std::string run_and_read(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
    }
    return out;
}

// Write callback for curl, which may deliver one body in several calls. `out` must be the
// std::string set as CURLOPT_WRITEDATA, and any return value other than the byte count received
// would make curl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// The fixture fills the first four fields by position, so their order matters. id and process
// start empty and are set in SetUp, the id first because the other instance's configuration needs
// it.
struct Syncthing {
    std::filesystem::path home, folder;
    int gui_port = 0, sync_port = 0;
    std::string id{};
    std::optional<test::ChildProcess> process{};

    // GET, or POST when `post`; nothing when the instance does not answer.
    std::optional<nlohmann::json> call(const std::string& path, bool post = false) const {
        CURL* curl = curl_easy_init();
        if (!curl) return std::nullopt;
        const std::string url = "http://127.0.0.1:" + std::to_string(gui_port) + path;
        std::string body;
        // curl keeps only the pointer to this list, so it has to live until the transfer is over
        // and is freed by hand afterwards.
        curl_slist* headers = curl_slist_append(nullptr, (std::string("X-API-Key: ") + kApiKey).c_str());
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        // Caps a single request at ten seconds. The wait loops below count rounds, not time, so
        // slow answers stretch them beyond their sleeps.
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
        // Setting a body, even an empty one, turns the request into a POST; without this line curl
        // sends a GET.
        if (post) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
        long status = 0;
        // The status is read only after a transfer that worked, and only 200 counts: a refused API
        // key gives the same empty result as an instance that is not up yet.
        const bool ok = curl_easy_perform(curl) == CURLE_OK &&
                        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        if (!ok) return std::nullopt;
        // Some POST calls answer 200 without a body. They yield an empty object, so has_value()
        // still means success, and callers must read fields with a default.
        if (body.empty()) return nlohmann::json::object();
        // With the last argument false a parse error gives a discarded value instead of an
        // exception.
        auto parsed = nlohmann::json::parse(body, nullptr, false);
        if (parsed.is_discarded()) return nlohmann::json::object();
        return parsed;
    }
};

class SyncthingTest : public ::testing::Test {
protected:
    // Stands first because the initialisers of a and b build their paths from it; members are also
    // destroyed in reverse, so it outlives both instances.
    test::TempDir dir;
    // Each instance has its own REST port and its own sync port. The numbers are fixed, so tests
    // of this fixture have to run one at a time.
    Syncthing a{dir / "st-a", dir / "folder-a", 28481, 22481}, b{dir / "st-b", dir / "folder-b", 28482, 22482};
    TestClock clock;
    std::optional<SessionController> kelvara_a, kelvara_b;

    void SetUp() override {
        // Three passes over both instances: create both identities, then configure and start, then
        // wait for the REST API. They cannot be merged into one, since each configuration names
        // the other's device id and so needs both ids first.
        for (Syncthing* st : {&a, &b}) {
            std::filesystem::create_directories(st->folder);
            const std::string out =
                run_and_read("syncthing generate --no-default-folder --home=" + st->home.string() + " 2>&1");
            const auto at = out.find("Device ID: ");
            if (at == std::string::npos) GTEST_SKIP() << "syncthing kann nicht starten: " << out;
            // "Device ID: " is 11 characters long. The id after it has 63: eight groups of seven
            // characters and seven dashes between them.
            st->id = out.substr(at + 11, 63);
        }
        for (Syncthing* st : {&a, &b}) {
            const Syncthing& other = st == &a ? b : a;
            // Replaces the config.xml in the home made by the generate command, and has to happen
            // before the start, when the instance reads it.
            write_config(*st, other);
            st->process = test::ChildProcess::spawn({"env", "STNOUPGRADE=1", "STNODEFAULTFOLDER=1", "syncthing", "serve",
                                                     "--home=" + st->home.string(), "--no-browser", "--no-restart",
                                                     "--no-upgrade"});
            if (!st->process) GTEST_SKIP() << "syncthing kann nicht starten";
        }
        for (Syncthing* st : {&a, &b}) {
            bool up = false;
            // Up to 300 tries with 100 ms between them, about half a minute for a slow start. An
            // instance that stays silent skips the test instead of failing it.
            for (int i = 0; i < 300 && !up; ++i) {
                up = st->call("/rest/system/ping").has_value();
                if (!up) std::this_thread::sleep_for(100ms);
            }
            if (!up) GTEST_SKIP() << "syncthing antwortet nicht auf Port " << st->gui_port;
        }
        wait_connected();
        // Neither vault file exists yet. start_both creates A's, and B's arrives only through
        // Syncthing.
        kelvara_a.emplace(clock, a.folder / "vault.klv", test::kFastKdf);
        kelvara_b.emplace(clock, b.folder / "vault.klv", test::kFastKdf);
        // Each check of the folders moves the test's clock on; a long run would otherwise lock
        // the sessions for inactivity in the middle of a round.
        kelvara_a->auto_lock_minutes = kelvara_b->auto_lock_minutes = 0;
    }

    void TearDown() override {
        // The controllers go first, while the clock and the folders they were built on still
        // exist. After a skipped SetUp both are empty and reset does nothing.
        kelvara_a.reset();
        kelvara_b.reset();
    }

    // Both configurations list both devices, the instance's own included, and share the folder
    // with both. A side missing the other's id would not accept its connection.
    static void write_config(const Syncthing& st, const Syncthing& other) {
        auto device = [](const Syncthing& d) {
            return "<device id=\"" + d.id + "\" name=\"" + d.home.filename().string() +
                   "\" compression=\"metadata\" introducer=\"false\"><address>tcp://127.0.0.1:" +
                   std::to_string(d.sync_port) + "</address><autoAcceptFolders>false</autoAcceptFolders></device>";
        };
        // The temporary stream truncates the old file and closes at the end of this statement, so
        // the configuration is complete before the process starts. With the watcher off and an
        // hourly rescan, changes are found through the scans that wait_in_sync asks for; the
        // one-second reconnect interval keeps set_link(true) short.
        std::ofstream(st.home / "config.xml")
            << "<configuration version=\"36\">\n"
            << "<folder id=\"" << kFolder << "\" label=\"Kelvara\" path=\"" << st.folder.string()
            << "\" type=\"sendreceive\" rescanIntervalS=\"3600\" fsWatcherEnabled=\"false\">"
            << "<device id=\"" << st.id << "\"></device><device id=\"" << other.id << "\"></device>"
            << "<maxConflicts>10</maxConflicts></folder>\n"
            << device(st) << "\n" << device(other) << "\n"
            << "<gui enabled=\"true\" tls=\"false\"><address>127.0.0.1:" << st.gui_port << "</address><apikey>"
            << kApiKey << "</apikey></gui>\n"
            << "<options><listenAddress>tcp://127.0.0.1:" << st.sync_port << "</listenAddress>"
            << "<globalAnnounceEnabled>false</globalAnnounceEnabled><localAnnounceEnabled>false</localAnnounceEnabled>"
            << "<relaysEnabled>false</relaysEnabled><natEnabled>false</natEnabled><urAccepted>-1</urAccepted>"
            << "<autoUpgradeIntervalH>0</autoUpgradeIntervalH><startBrowser>false</startBrowser>"
            << "<crashReportingEnabled>false</crashReportingEnabled><reconnectionIntervalS>1</reconnectionIntervalS>"
            << "<progressUpdateIntervalS>-1</progressUpdateIntervalS></options>\n"
            << "</configuration>\n";
    }

    // Asks A only, because a connection has two ends and A's view of B is enough. Gives up after
    // 600 rounds, at least a minute.
    void wait_connected() {
        for (int i = 0; i < 600; ++i) {
            auto connections = a.call("/rest/system/connections");
            // The contains checks must come first: operator[] would insert a missing key as null,
            // and value() throws on null.
            if (connections && connections->contains("connections") &&
                (*connections)["connections"].contains(b.id) &&
                (*connections)["connections"][b.id].value("connected", false))
                return;
            std::this_thread::sleep_for(100ms);
        }
        FAIL() << "die beiden Syncthing-Instanzen verbinden sich nicht";
    }

    // Each instance pauses or resumes the other device, so neither end keeps trying on its own.
    // Resuming returns only once the link is up again; pausing returns as soon as both calls are
    // accepted.
    void set_link(bool up) {
        ASSERT_TRUE(a.call(std::string("/rest/system/") + (up ? "resume" : "pause") + "?device=" + b.id, true));
        ASSERT_TRUE(b.call(std::string("/rest/system/") + (up ? "resume" : "pause") + "?device=" + a.id, true));
        if (up) wait_connected();
    }

    // Both sides rescan, then wait until each is idle with nothing left to pull and the other
    // side's copy is complete: the sync tool has done its work.
    void wait_in_sync() {
        for (int round = 0; round < 600; ++round) {
            // Scans in rounds 0, 20, 40 and so on, roughly every two seconds. The folder watcher
            // is off, so without them a freshly saved vault would go unnoticed.
            if (round % 20 == 0)
                for (Syncthing* st : {&a, &b}) st->call(std::string("/rest/db/scan?folder=") + kFolder, true);
            bool done = true;
            for (Syncthing* st : {&a, &b}) {
                const Syncthing& other = st == &a ? b : a;
                auto status = st->call(std::string("/rest/db/status?folder=") + kFolder);
                // Asks this instance how much of the folder the other device has, so every side
                // reports on itself and on its peer.
                auto completion = st->call(std::string("/rest/db/completion?folder=") + kFolder + "&device=" + other.id);
                // The defaults are the unfinished values: a missing state is not "idle", missing
                // counts read as 1 and a missing completion as 0. An empty object from call
                // therefore never passes for being in sync.
                done = done && status && completion && status->value("state", "") == "idle" &&
                       status->value("needTotalItems", 1) == 0 && completion->value("needItems", 1) == 0 &&
                       completion->value("completion", 0.0) >= 100.0;
            }
            // Round 0 never ends the wait, since its answers come right after the scan requests,
            // when a side may not have heard of the other's change yet.
            if (done && round > 0) return;
            std::this_thread::sleep_for(100ms);
        }
        FAIL() << "Syncthing wird nicht fertig";
    }

    // The Kelvaras look at their folders (as the periodic check does) and save what they merged.
    void let_kelvaras_notice() {
        // Moves the clock by one full check interval so that the file check is due in the next
        // frame. Unix time moves too, so clock.unix_now() is later after every call.
        clock.advance(kFileCheckInterval);
        for (SessionController* app : {&*kelvara_a, &*kelvara_b}) {
            app->begin_frame({});
            app->end_frame();
        }
    }

    // Until both files hold the same vault: each merge that saves starts another exchange.
    void settle() {
        // The number of passes is fixed and nothing here compares the vaults; the tests do that
        // afterwards through the titles.
        for (int round = 0; round < 6; ++round) {
            wait_in_sync();
            let_kelvaras_notice();
        }
        // A seventh pass, so that what the sixth one saved is still carried across and read.
        wait_in_sync();
        let_kelvaras_notice();
    }

    static void unlock(SessionController& app) {
        app.unlock.master_password.assign(kPassword);
        app.unlock_from_inputs();
        ASSERT_TRUE(app.vault) << app.unlock.error.value_or("");
        app.begin_frame({});
        app.end_frame();
    }

    // Changes the vault data directly and sets `updated` by hand, so the test and not the clock
    // decides which of two edits is the later one. The save puts the change into the synced
    // folder.
    static void edit(SessionController& app, const std::string& id, const std::string& title, std::int64_t at) {
        auto index = find_entry(app.vault->data, id);
        ASSERT_TRUE(index) << id;
        Entry& entry = app.vault->data.entries[*index];
        entry.title = title;
        entry.updated = at;
        ASSERT_TRUE(save_vault(*app.vault));
    }

    static void add(SessionController& app, const std::string& id, const std::string& title, std::int64_t at) {
        Entry entry = test::make_entry(id, title);
        entry.created = entry.updated = at;
        app.vault->data.entries.push_back(std::move(entry));
        ASSERT_TRUE(save_vault(*app.vault));
    }

    // As the entry list's "Löschen" does it, at a chosen time.
    static void delete_entry_as_user(SessionController& app, const std::string& id, std::int64_t at) {
        std::erase_if(app.vault->data.entries, [&](const Entry& e) { return e.id == id; });
        // The removal alone would look to a merge like an entry this side never had. The record
        // with its time lets the deletion be weighed against an edit on the other side.
        record_deletion(app.vault->data, id, at);
        ASSERT_TRUE(save_vault(*app.vault));
    }

    // Sorted, because the two vaults may hold the same entries in a different order. Duplicates
    // stay in the list, so an entry merged in twice fails the comparison.
    static std::vector<std::string> titles_of(const VaultData& data) {
        std::vector<std::string> list;
        for (const auto& e : data.entries) list.push_back(e.title);
        std::ranges::sort(list);
        return list;
    }
    static std::vector<std::string> titles(const SessionController& app) { return titles_of(app.vault->data); }

    // A vault created on A and opened on B.
    void start_both(std::initializer_list<std::pair<const char*, const char*>> entries) {
        test::create_vault_as_user(*kelvara_a, kPassword);
        ASSERT_TRUE(kelvara_a->vault);
        // The clock stands still in this loop, so all starting entries carry the same time and any
        // later edit beats them.
        for (const auto& [id, title] : entries) add(*kelvara_a, id, title, clock.unix_now());
        wait_in_sync();
        ASSERT_TRUE(std::filesystem::exists(b.folder / "vault.klv"));
        // B can be unlocked only now: its file is A's, so it opens with the same password.
        unlock(*kelvara_b);
    }

    std::vector<std::filesystem::path> conflict_files(const Syncthing& st) const {
        return find_conflict_copies(st.folder / "vault.klv");
    }
};

TEST_F(SyncthingTest, EditsFromBothComputersSurviveTheSyncTool) {
    start_both({{"mail", "Mail"}, {"bank", "Bank"}, {"shop", "Shop"}});
    EXPECT_EQ(titles(*kelvara_b), (std::vector<std::string>{"Bank", "Mail", "Shop"}));

    // An edit on A appears on B.
    edit(*kelvara_a, "mail", "Mail (neu)", clock.unix_now() + 1);
    settle();
    EXPECT_EQ(titles(*kelvara_b), (std::vector<std::string>{"Bank", "Mail (neu)", "Shop"}));

    // Link paused: different entries edited on each side, one entry edited on both (B later),
    // one deleted on A and edited on B.
    set_link(false);
    // One base time for both sides, so the offsets alone decide. Mail is edited at t+1 on A and
    // t+3 on B: B wins and A's title stays as a conflict copy. Shop is deleted at t+2 and edited
    // at t+4, so the edit brings it back. Bank and Neu change on one side only and pass through.
    const std::int64_t t = clock.unix_now() + 10;
    edit(*kelvara_a, "bank", "Bank von A", t);
    edit(*kelvara_a, "mail", "Mail von A", t + 1);
    delete_entry_as_user(*kelvara_a, "shop", t + 2);
    add(*kelvara_b, "neu", "Neu von B", t);
    edit(*kelvara_b, "mail", "Mail von B", t + 3);
    edit(*kelvara_b, "shop", "Shop von B", t + 4);
    set_link(true);
    settle();

    // In sorted order, as titles returns it.
    const std::vector<std::string> expected{"Bank von A", "Mail von A (Konflikt 15.01.2027)", "Mail von B", "Neu von B",
                                            "Shop von B"};
    EXPECT_EQ(titles(*kelvara_a), expected);
    EXPECT_EQ(titles(*kelvara_b), expected);
    EXPECT_TRUE(conflict_files(a).empty());
    EXPECT_TRUE(conflict_files(b).empty());
    // Opens the files afresh, independent of the sessions, to show that the merged result was
    // saved and not only held in memory.
    auto on_disk_a = open_vault(a.folder / "vault.klv", kPassword, std::nullopt, std::nullopt);
    auto on_disk_b = open_vault(b.folder / "vault.klv", kPassword, std::nullopt, std::nullopt);
    ASSERT_TRUE(on_disk_a && on_disk_b);
    EXPECT_EQ(titles_of(on_disk_a->data), expected);
    EXPECT_EQ(titles_of(on_disk_b->data), expected);
}

TEST_F(SyncthingTest, AConflictFileMadeWhileBothAreLockedIsMergedAtUnlock) {
    start_both({{"mail", "Mail"}});
    set_link(false);
    // The two changes touch different entries, so the merge can keep both and no title gets a
    // "(Konflikt" suffix, although the two files themselves conflict.
    edit(*kelvara_a, "mail", "Mail von A", clock.unix_now() + 5);
    add(*kelvara_b, "bank", "Bank von B", clock.unix_now() + 6);
    // Locked before the link returns, so neither session can merge while Syncthing meets two
    // differing versions of the vault file.
    kelvara_a->lock_session();
    kelvara_b->lock_session();
    set_link(true);
    wait_in_sync();
    // Counted over both folders, since Syncthing makes the copy on one side and then syncs it like
    // any other file. One or two are both right, depending on how far that has come.
    const auto copies = conflict_files(a).size() + conflict_files(b).size();
    ASSERT_GE(copies, 1u) << "Syncthing made no conflict file";

    unlock(*kelvara_a);
    unlock(*kelvara_b);
    settle();
    const std::vector<std::string> expected{"Bank von B", "Mail von A"};
    EXPECT_EQ(titles(*kelvara_a), expected);
    EXPECT_EQ(titles(*kelvara_b), expected);
    EXPECT_TRUE(conflict_files(a).empty());
    EXPECT_TRUE(conflict_files(b).empty());
}

// Random rounds: while the link is paused each side edits and adds entries, sometimes locks and
// unlocks again (a restart of the program), then the link resumes. In the end both vaults are
// equal, every entry holds its latest edit, and every edit that lost against one made at the
// same time on the other side is there as a conflict copy. A few rounds here; the long run:
//   KELVARA_SYNC_ROUNDS=100 build/debug/tests/e2e/syncthing_e2e_tests --gtest_filter=*RandomRounds*
TEST_F(SyncthingTest, RandomRoundsEndEqualWithEveryEdit) {
    const char* wanted = std::getenv("KELVARA_SYNC_ROUNDS");
    // Text that is no number gives 0 from atoi and is raised to 1, so at least one round runs.
    const int rounds = wanted ? std::max(1, std::atoi(wanted)) : 3;
    start_both({{"e0", "Eintrag 0"}, {"e1", "Eintrag 1"}, {"e2", "Eintrag 2"}});
    // A fixed seed, and plain remainders instead of library distributions, give the same draws on
    // every run, so a failing round can be repeated.
    std::mt19937 random(20261214);
    std::int64_t t = clock.unix_now() + 10;
    int next_id = 3;
    std::map<std::string, std::pair<std::int64_t, std::string>> latest;  // id → (time, title)
    std::vector<std::string> conflict_losers;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        set_link(false);
        // Only edits go in here, fresh for every round. A new entry exists on one side alone and
        // cannot lose to the other.
        std::map<std::string, std::pair<std::int64_t, std::string>> edited[2];
        for (int side = 0; side < 2; ++side) {
            SessionController& app = side == 0 ? *kelvara_a : *kelvara_b;
            if (random() % 4 == 0) {  // the program restarts
                app.lock_session();
                unlock(app);
            }
            // One to three operations. The countdown is part of the title, as in R0A2 for round 0,
            // side A, so every title is unique and a lost edit can be found by it later.
            for (int ops = 1 + static_cast<int>(random() % 3); ops > 0; --ops) {
                const std::string title = "R" + std::to_string(round) + (side ? "B" : "A") + std::to_string(ops);
                // Every operation gets its own second, so two edits never tie. A's turn comes
                // first, so within a round B's edit of the same entry is the later one.
                ++t;
                if (random() % 3 == 0) {
                    // One counter for both sides, so entries added while the link is paused never
                    // share an id.
                    const std::string id = "e" + std::to_string(next_id++);
                    add(app, id, title, t);
                    latest[id] = {t, title};
                } else {
                    const auto& entries = app.vault->data.entries;
                    std::vector<std::string> ids;
                    // Conflict copies are left out: an edit would overwrite the very title the
                    // final check looks for. The list is never empty, as e0 to e2 are never
                    // deleted here.
                    for (const auto& e : entries)
                        if (e.title.find("(Konflikt") == std::string::npos) ids.push_back(e.id);
                    const std::string id = ids[random() % ids.size()];
                    edit(app, id, title, t);
                    // A second edit of the same entry on the same side replaces the first, because
                    // only the last title per side reaches the merge.
                    edited[side][id] = {t, title};
                }
            }
        }
        for (int side = 0; side < 2; ++side)
            for (const auto& [id, change] : edited[side]) {
                // If A edits e1 at 105 and B at 107, A's title goes to the losers, while latest
                // takes 105 first and then 107. This runs after both turns, since A's edits cannot
                // be judged before B's are known.
                auto other = edited[1 - side].find(id);
                if (other != edited[1 - side].end() && other->second.first > change.first)
                    conflict_losers.push_back(change.second);
                if (!latest.contains(id) || latest[id].first < change.first) latest[id] = change;
            }
        set_link(true);
        settle();
        ASSERT_EQ(titles(*kelvara_a), titles(*kelvara_b));
    }
    // Looking at A is enough, as every round has already asserted that both sides hold the same
    // titles.
    const auto final_titles = titles(*kelvara_a);
    for (const auto& [id, change] : latest) {
        auto index = find_entry(kelvara_a->vault->data, id);
        ASSERT_TRUE(index) << id;
        EXPECT_EQ(kelvara_a->vault->data.entries[*index].title, change.second) << id;
    }
    for (const auto& loser : conflict_losers)
        EXPECT_TRUE(std::ranges::any_of(final_titles, [&](const std::string& title) {
            // The copies are searched by title because their ids are not known here. The date is
            // left open, since the clock moves on in every round.
            return title.starts_with(loser + " (Konflikt ");
        })) << loser;
    EXPECT_TRUE(conflict_files(a).empty());
    EXPECT_TRUE(conflict_files(b).empty());
}

}  // namespace
}  // namespace kelvara
