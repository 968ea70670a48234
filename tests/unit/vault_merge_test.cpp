/*
 * Merges small hand-built vaults three ways, with a common base, our state and their state, and
 * compares the result with what the merge rules should give. The helpers build versions of an
 * entry that differ in title and time, and summary() turns a merged vault into sorted text lines,
 * so a whole result can be compared at once. A rule table covers entries, projects and tombstones;
 * separate tests cover symmetry, host keys, assistant settings and the second factor. The last
 * tests check the stored fields the merge depends on: tombstones, project times and the version an
 * edit started from.
 */
#include "vault/vault_merge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "test_support.hpp"
#include "vault/vault_file.hpp"

namespace kelvara {
namespace {

using test::secret;

// Passed to merge_vaults as the current time. The expired tombstone in the table is placed
// relative to it, so its age does not depend on the real clock.
constexpr std::int64_t kNow = 100000;  // the test's times lie shortly before

// The password is built from the time, so versions with different times differ in content too: 100
// gives "pw-100", 200 gives "pw-200". The creation time is fixed, so it never makes two versions
// differ.
Entry entry(std::string id, std::string title, std::int64_t updated, std::optional<std::string> project = {}) {
    Entry e = test::make_entry(std::move(id), std::move(title), "pw-" + std::to_string(updated));
    e.updated = updated;
    e.created = 100;
    e.project_id = std::move(project);
    return e;
}

Entry with_kind(Entry e, EntryKind kind) {
    e.kind = kind;
    return e;
}

// Records which version the edit started from. With from = 200, a3 claims to have been edited from
// a2.
Entry based_on(Entry e, std::int64_t from) {
    e.based_on = from;
    return e;
}

// The member order matters because the table fills it by position: {{}, {}, {{"a", 150}}} is a
// side without entries or projects that holds one tombstone.
struct Side {
    std::vector<Entry> entries;
    std::vector<Project> projects{};
    std::vector<Tombstone> deleted{};
};

VaultData vault_of(const Side& side) {
    VaultData data;
    data.entries = side.entries;
    data.projects = side.projects;
    data.deleted = side.deleted;
    return data;
}

// "id=title" of every entry, sorted; projects as "project id=name".
std::vector<std::string> summary(const VaultData& data) {
    std::vector<std::string> lines;
    // An id of 36 characters is one the merge generated for a conflict copy; the ids written in
    // these tests are much shorter. Printing "copy" instead keeps the generated id out of the
    // expected lines. The project suffix is added only to entries with their own id.
    for (const auto& e : data.entries)
        lines.push_back(e.id.size() == 36 ? "copy=" + e.title : e.id + "=" + e.title +
                                                                    (e.project_id ? " in " + *e.project_id : ""));
    for (const auto& p : data.projects) lines.push_back("project " + p.id + "=" + p.name);
    std::ranges::sort(lines);
    return lines;
}

// With an empty title the result starts with the space that separates title and suffix, so
// substr(1) removes it. Time 300 is five minutes after the epoch.
const std::string kConflictDay = conflict_title("", 300).substr(1);  // "(Konflikt 01.01.1970)"

// The three counters default to 0, so a row that leaves them out still asserts that nothing was
// taken, removed or in conflict.
struct MergeCase {
    const char* name;
    Side base, ours, theirs;
    std::vector<std::string> expected;
    std::size_t taken = 0, removed = 0, conflicts = 0;
};

// Runs each row through merge_vaults with the arguments base, ours, theirs. The order is
// significant: entries_taken counts what came from theirs, so swapping the two sides of a conflict
// changes it from 1 to 0 while the merged entries stay the same.
TEST(VaultMerge, RulesTable) {
    // Three versions of one entry at 100, 200 and 300. With a1 as base, a2 here and a3 there, both
    // sides have changed: 300 beats 200, and a2 survives as a copy. If a3 says it was based on
    // 200, it already includes a2 and no copy is made. If it says 100, it never saw a2, and that
    // is a conflict even when a2 is also the base.
    const Entry a1 = entry("a", "A", 100), a2 = entry("a", "A neu", 200), a3 = entry("a", "A anders", 300);
    const Entry b1 = entry("b", "B", 100), b2 = entry("b", "B neu", 250);
    // The later project name wins, so p3 at 300 beats p2 at 200 whichever side holds it. Project
    // changes do not show up in the entry counters, which is why a renamed project expects 0
    // taken.
    const Project p1{"p", "Arbeit", 100}, p2{"p", "Büro", 200}, p3{"p", "Firma", 300};
    // A tombstone competes with an entry by time. A deletion at 150 removes a1 (100) but loses to
    // a2 (200), and a deletion at 220 removes a2 as well. Deleting a project does not delete its
    // entries: an entry that points to it stays and loses the reference, so it is expected as
    // "a=A" without " in p". Project names are compared without regard to case, so "Arbeit" and
    // "arbeit" under different ids collide and one gets " (2)".
    const MergeCase cases[] = {
        {"edit arrives", {{a1}}, {{a1}}, {{a2}}, {"a=A neu"}, 1},
        {"own edit stays", {{a1}}, {{a2}}, {{a1}}, {"a=A neu"}},
        {"different entries edited on both", {{a1, b1}}, {{a2, b1}}, {{a1, b2}}, {"a=A neu", "b=B neu"}, 1},
        {"same entry edited on both: later wins, the other is kept as a copy", {{a1}}, {{a2}}, {{a3}},
         {"a=A anders", "copy=A neu (Konflikt 01.01.1970)"}, 1, 0, 1},
        {"the same, seen from the other side", {{a1}}, {{a3}}, {{a2}},
         {"a=A anders", "copy=A neu (Konflikt 01.01.1970)"}, 0, 0, 1},
        {"a stale copy arriving after a newer one", {{a2}}, {{a2}}, {{a1}}, {"a=A neu"}},
        {"the later version was edited from ours: no conflict, whatever the base", {{a1}}, {{a2}},
         {{based_on(a3, 200)}}, {"a=A anders"}, 1},
        {"the later version was edited from an older one: conflict, even with ours as base", {{a2}}, {{a2}},
         {{based_on(a3, 100)}}, {"a=A anders", "copy=A neu (Konflikt 01.01.1970)"}, 1, 0, 1},
        {"an older copy that never saw our change is no conflict", {{a1}}, {{a2}}, {{a1}}, {"a=A neu"}},
        {"new entry on the other side", {{a1}}, {{a1}}, {{a1, b1}}, {"a=A", "b=B"}, 1},
        {"deleted there, unchanged here", {{a1, b1}}, {{a1, b1}}, {{b1}, {}, {{"a", 150}}}, {"b=B"}, 0, 1},
        {"deleted here, stale copy there", {{a1}}, {{}, {}, {{"a", 150}}}, {{a1}}, {}},
        {"tombstone older than an edit: the entry stays", {{a1}}, {{}, {}, {{"a", 150}}}, {{a2}}, {"a=A neu"}, 1},
        {"deleted there after our edit", {{a1}}, {{a2}}, {{}, {}, {{"a", 220}}}, {}, 0, 1},
        {"same id with different kinds on both sides", {{a1}}, {{with_kind(a2, EntryKind::Server)}},
         {{with_kind(a3, EntryKind::ApiKey)}}, {"a=A anders", "copy=A neu (Konflikt 01.01.1970)"}, 1, 0, 1},
        {"entry moved into a project that the other side deleted", {{a1}, {p1}},
         {{entry("a", "A", 200, "p")}, {p1}}, {{a1}, {}, {{"p", 150}}}, {"a=A"}},
        {"projects renamed on both sides: the later name", {{a1}, {p1}}, {{a1}, {p3}}, {{a1}, {p2}},
         {"a=A", "project p=Firma"}},
        {"project renamed there", {{a1}, {p1}}, {{a1}, {p1}}, {{a1}, {p2}}, {"a=A", "project p=Büro"}},
        {"project created on both sides with one name", {{}}, {{}, {{"p1", "Arbeit", 10}}},
         {{}, {{"p2", "arbeit", 20}}}, {"project p1=Arbeit", "project p2=arbeit (2)"}},
        {"vault without tombstones (older file)", {{}}, {{a1}}, {{b1}}, {"a=A", "b=B"}, 1},
        {"expired tombstones are dropped", {{a1}}, {{a1}, {}, {{"old", kNow - kTombstoneLifetime - 1}}}, {{a1}},
         {"a=A"}},
    };
    for (const auto& c : cases) {
        // Adds the row's name to a failure message, as the expectations below are the same lines
        // for every row.
        SCOPED_TRACE(c.name);
        auto merged = merge_vaults(MergeBase::of(vault_of(c.base)), vault_of(c.ours), vault_of(c.theirs), kNow);
        // A failed merge has no data to look at, so this leaves the whole test and the remaining
        // rows do not run.
        ASSERT_TRUE(merged) << merged.error();
        auto expected = c.expected;
        // The rows list their lines in reading order, while summary() returns them sorted.
        std::ranges::sort(expected);
        EXPECT_EQ(summary(merged->data), expected);
        EXPECT_EQ(merged->report.entries_taken, c.taken);
        EXPECT_EQ(merged->report.entries_removed, c.removed);
        EXPECT_EQ(merged->report.conflicts, c.conflicts);
        // A merge result is going to be saved, so it must also pass the checks for saving, for
        // example no duplicate project names after both sides created one.
        EXPECT_TRUE(validate_for_save(merged->data));
        // Only the last row contains a tombstone "old", one past kTombstoneLifetime at kNow. In
        // the other rows this holds trivially.
        for (const auto& t : merged->data.deleted) EXPECT_NE(t.id, "old");
    }
    // The table spells the suffix out by hand; this ties that text to what conflict_title()
    // returns.
    EXPECT_EQ(kConflictDay, "(Konflikt 01.01.1970)");
}

// Both computers merge the same two versions: they must end with the same vault, or their
// saves would ping-pong through the sync tool.
TEST(VaultMerge, BothSidesReachTheSameResult) {
    // Each difference is a case where preferring one's own side would make the computers diverge.
    // Entry a has time 200 on both sides, so the tie must be broken by something both see alike.
    // Entry c at 150 outlives the deletion at 120. "Privat" and "privat" collide, and both
    // computers must rename the same one.
    const VaultData base = vault_of({{entry("a", "A", 100), entry("b", "B", 100)}, {{"p", "Arbeit", 100}}});
    const VaultData left = vault_of({{entry("a", "A links", 200), entry("b", "B", 100), entry("c", "C", 150)},
                                     {{"p", "Arbeit", 100}, {"q", "Privat", 120}}});
    const VaultData right = vault_of({{entry("a", "A rechts", 200), entry("b", "B", 300, "p")},
                                      {{"p", "Kunden", 90}, {"r", "privat", 130}},
                                      {{"c", 120}}});
    auto on_left = merge_vaults(MergeBase::of(base), left, right, kNow);
    // The same merge as the other computer runs it: equal base, swapped sides.
    auto on_right = merge_vaults(MergeBase::of(base), right, left, kNow);
    ASSERT_TRUE(on_left && on_right);
    EXPECT_EQ(summary(on_left->data), summary(on_right->data));
    EXPECT_EQ(on_left->report.conflicts, 1u);
    // Merging the result again changes nothing on either side.
    auto again = merge_vaults(MergeBase::of(on_left->data), on_left->data, on_right->data, kNow);
    ASSERT_TRUE(again);
    // This also covers the ids that summary() hides. If the two computers gave the conflict copy
    // different ids, the copy from one would arrive at the other as a new entry and set
    // changed_ours.
    EXPECT_FALSE(again->report.changed_ours);
    EXPECT_FALSE(again->report.changed_theirs);
}

// changed_ours says the result differs from our state and needs saving here; changed_theirs says
// it differs from what the other side already has.
TEST(VaultMerge, ChangedFlagsTellWhetherToSave) {
    const VaultData base = vault_of({{entry("a", "A", 100)}});
    auto same = merge_vaults(MergeBase::of(base), base, base, kNow);
    ASSERT_TRUE(same);
    EXPECT_FALSE(same->report.changed_ours || same->report.changed_theirs);
    EXPECT_EQ(describe_merge(same->report), "");

    // Entries b and c carry time 1, older than anything in the base, yet are taken: an id unknown
    // to base and ours is new whatever its time. Theirs already holds the full result, so only our
    // side has changed.
    auto incoming = merge_vaults(MergeBase::of(base), base, vault_of({{entry("a", "A", 100), entry("b", "B", 1), entry("c", "C", 1)}}),
                                 kNow);
    ASSERT_TRUE(incoming);
    EXPECT_TRUE(incoming->report.changed_ours);
    EXPECT_FALSE(incoming->report.changed_theirs);
    EXPECT_EQ(describe_merge(incoming->report), "2 Einträge von einem anderen Gerät übernommen");

    // Filled by hand to reach the combined text and the singular "1 Konflikt" without building a
    // matching merge.
    MergeReport report;
    report.entries_taken = 3;
    report.conflicts = 1;
    EXPECT_EQ(describe_merge(report), "3 Einträge von einem anderen Gerät übernommen, 1 Konflikt");
}

// Pinned keys are merged as a set against the base: "neu" and "dort" were each added on one side
// and stay, while "weg" was removed there and unchanged here, so it goes.
TEST(VaultMerge, PinnedServerIdentities) {
    auto host = [](std::string name, std::string key) { return TrustedHost{std::move(name), 22, std::move(key)}; };
    VaultData base, ours, theirs;
    base.trusted_hosts = {host("alt", "K1"), host("weg", "K2")};
    // "streit" is missing from the base and was added with a different key on each side, K4 here
    // and K6 there. The merge does not choose: it keeps both and reports the host with its port.
    ours.trusted_hosts = {host("alt", "K1"), host("weg", "K2"), host("neu", "K3"), host("streit", "K4")};
    theirs.trusted_hosts = {host("alt", "K1"), host("dort", "K5"), host("streit", "K6")};  // removed "weg"
    auto merged = merge_vaults(MergeBase::of(base), ours, theirs, kNow);
    ASSERT_TRUE(merged);
    std::vector<std::string> hosts;
    for (const auto& h : merged->data.trusted_hosts) hosts.push_back(h.host + "/" + h.key);
    std::ranges::sort(hosts);
    EXPECT_EQ(hosts, (std::vector<std::string>{"alt/K1", "dort/K5", "neu/K3", "streit/K4", "streit/K6"}));
    EXPECT_EQ(merged->report.contradicting_hosts, std::vector<std::string>{"streit:22"});
    EXPECT_NE(describe_merge(merged->report).find("streit:22"), std::string::npos);
}

// Model and API key move together. Here only theirs differs from the base, so both values come
// from there.
TEST(VaultMerge, AssistantSettingsFollowTheSideThatChangedThem) {
    VaultData base, ours, theirs;
    base.ai_model = ours.ai_model = "m1";
    theirs.ai_model = "m2";
    theirs.ai_api_key = secret("sk-dort");
    auto merged = merge_vaults(MergeBase::of(base), ours, theirs, kNow);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->data.ai_model, "m2");
    EXPECT_EQ(test::reveal(merged->data.ai_api_key), "sk-dort");

    // Both changed: the newer whole state.
    ours.ai_model = "m3";
    // These entries supply the only times in the two vaults, so they decide which state is newer:
    // 500 here beats 400 there.
    ours.entries = {entry("a", "A", 500)};
    theirs.entries = {entry("a", "A", 400)};
    merged = merge_vaults(MergeBase::of(base), ours, theirs, kNow);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->data.ai_model, "m3");
    // Our settings win as a unit, including the empty key. The model "m3" must not be paired with
    // the key from the other side.
    EXPECT_TRUE(merged->data.ai_api_key.empty());
}

// Merging must not make a used code valid again. The higher last_step wins, max(12, 11) = 12, and
// only recovery codes unused on both sides remain: {1, 3} and {1, 2} leave {1}.
TEST(VaultMerge, SecondFactor) {
    MfaState state;
    state.secret = secret("JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI");
    state.last_step = 10;
    state.recovery_hashes = {RecoveryHash{1}, RecoveryHash{2}, RecoveryHash{3}};
    VaultData base, ours, theirs;
    base.mfa = ours.mfa = theirs.mfa = state;
    ours.mfa->last_step = 12;
    ours.mfa->recovery_hashes = {RecoveryHash{1}, RecoveryHash{3}};  // code 2 used here
    theirs.mfa->last_step = 11;
    theirs.mfa->recovery_hashes = {RecoveryHash{1}, RecoveryHash{2}};  // code 3 used there
    auto merged = merge_vaults(MergeBase::of(base), ours, theirs, kNow);
    ASSERT_TRUE(merged);
    ASSERT_TRUE(merged->data.mfa);
    EXPECT_EQ(merged->data.mfa->last_step, 12u);
    EXPECT_EQ(merged->data.mfa->recovery_hashes, std::vector<RecoveryHash>{RecoveryHash{1}});

    // Switched off there, untouched here: off.
    theirs.mfa.reset();
    // Makes ours equal to the base again, so that switching off is the only change.
    ours.mfa = state;
    merged = merge_vaults(MergeBase::of(base), ours, theirs, kNow);
    ASSERT_TRUE(merged);
    EXPECT_FALSE(merged->data.mfa);
}

TEST(VaultFormat, TombstonesAndProjectTimesRoundTripAndOlderFilesRead) {
    VaultData data;
    data.projects = {{"p", "Arbeit", 123}};
    data.deleted = {{"gone", 456}};
    auto plain = serialize_vault_data(data);
    ASSERT_TRUE(plain);
    auto read = parse_vault_data(plain->view());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->projects.at(0).updated, 123);
    ASSERT_EQ(read->deleted.size(), 1u);
    EXPECT_EQ(read->deleted[0].id, "gone");
    EXPECT_EQ(read->deleted[0].at, 456);

    // A project without a time reads as 0 and a missing deletion list as empty, so such a file
    // opens. A tombstone without its time is refused, as the merge could not compare it with an
    // entry.
    auto older = parse_vault_data(R"({"entries":[],"projects":[{"id":"p","name":"Arbeit"}]})");
    ASSERT_TRUE(older) << older.error();
    EXPECT_EQ(older->projects.at(0).updated, 0);
    EXPECT_TRUE(older->deleted.empty());
    EXPECT_FALSE(parse_vault_data(R"({"deleted":[{"id":"x"}]})"));
}

// stamp_edits() compares the data with the base by id. Entry a moved from 100 to 150 and gets
// based_on 100; b is unchanged and c is new, so both keep 0. The merge uses this value to tell a
// follow-up edit from a conflict.
TEST(VaultFormat, SavesRecordWhichVersionAnEditStartedFrom) {
    VaultData base, data;
    base.entries = {entry("a", "A", 100), entry("b", "B", 100)};
    data.entries = {entry("a", "A neu", 150), entry("b", "B", 100), entry("c", "C", 150)};
    stamp_edits(data, MergeBase::of(base));
    EXPECT_EQ(data.entries[0].based_on, 100);
    EXPECT_EQ(data.entries[1].based_on, 0);
    EXPECT_EQ(data.entries[2].based_on, 0);
    auto plain = serialize_vault_data(data);
    ASSERT_TRUE(plain);
    auto read = parse_vault_data(plain->view());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->entries[0].based_on, 100);
}

// Deletions of one id collapse into a single tombstone with the latest time: 10 followed by 5
// stays 10. A time that moved back could let an older copy of the entry return.
TEST(VaultFormat, RecordDeletionKeepsTheLaterTime) {
    VaultData data;
    record_deletion(data, "x", 10);
    record_deletion(data, "x", 5);
    record_deletion(data, "y", 7);
    ASSERT_EQ(data.deleted.size(), 2u);
    EXPECT_EQ(data.deleted[0].at, 10);
}

}  // namespace
}  // namespace kelvara
