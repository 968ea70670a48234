/*
 * Checks that two open sessions on one vault file come to hold the same entries, and that a folder
 * watch reports a file renamed into its folder. The sync tests change the sessions' memory, run a
 * save or a sync, and reopen the file, so memory and disk are checked apart. Where a call must not
 * write, the file's bytes are compared before and after.
 */
#include "vault/vault_sync.hpp"

#include <gtest/gtest.h>

#include "platform/folder_watch.hpp"
#include "test_support.hpp"

#include <atomic>
#include <thread>

namespace kelvara {
namespace {

using test::kFastKdf;

constexpr std::int64_t kNow = 1700000500;

// One vault file and two sessions on it, as two computers see the file a sync tool keeps equal.
struct TwoComputers {
    // The order of the members counts: path is built from dir, and b can open the file only once
    // create_vault has written it for a.
    test::TempDir dir;
    std::filesystem::path path = dir / "vault.klv";
    UnlockedVault a = *create_vault(path, "master-pass", kFastKdf);
    UnlockedVault b = *open_vault(path, "master-pass", std::nullopt, std::nullopt);
};

// Sorted, so that a comparison doesn't depend on the order in which a merge adds entries.
std::vector<std::string> titles(const VaultData& data) {
    std::vector<std::string> list;
    for (const auto& e : data.entries) list.push_back(e.title);
    std::ranges::sort(list);
    return list;
}

TEST(VaultSync, SaveMergesAFileChangedElsewhereInsteadOfOverwritingIt) {
    TwoComputers pc;
    pc.a.data.entries.push_back(test::make_entry("x", "Von A"));
    ASSERT_TRUE(save_vault(pc.a));
    pc.b.data.entries.push_back(test::make_entry("y", "Von B"));
    // A has saved since B opened the file, so B's copy is out of date here and a plain write would
    // lose "Von A".
    ASSERT_TRUE(save_vault(pc.b));
    EXPECT_EQ(titles(pc.b.data), (std::vector<std::string>{"Von A", "Von B"}));
    EXPECT_EQ(pc.b.unreported_merge.entries_taken, 1u);
    auto on_disk = open_vault(pc.path, "master-pass", std::nullopt, std::nullopt);
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(titles(on_disk->data), (std::vector<std::string>{"Von A", "Von B"}));

    // A notices B's save and takes it over without writing, since it holds nothing newer.
    const std::string before = test::read_file(pc.path);
    auto outcome = sync_from_disk(pc.a, kNow);
    // The streamed part is evaluated only when the expectation fails, that is when error holds a
    // text to dereference.
    EXPECT_FALSE(outcome.error) << *outcome.error;
    EXPECT_EQ(outcome.report.entries_taken, 1u);
    EXPECT_EQ(describe_sync(outcome), "1 Eintrag von einem anderen Gerät übernommen");
    EXPECT_EQ(test::read_file(pc.path), before);
    // Nothing new a second time.
    EXPECT_EQ(describe_sync(sync_from_disk(pc.a, kNow)), "");
}

TEST(VaultSync, AFileWithAnotherPasswordAsksForIt) {
    TwoComputers pc;
    ASSERT_TRUE(change_master_password(pc.b, "neues-passwort"));
    pc.a.data.entries.push_back(test::make_entry("x", "Von A"));
    const std::string before = test::read_file(pc.path);
    // A still holds the key from before B's change. The save must stop before writing, and "Von A"
    // stays in A's memory for the merge below.
    auto saved = save_vault(pc.a);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, VaultErrorKind::KeyChanged);
    EXPECT_EQ(test::read_file(pc.path), before);
    EXPECT_TRUE(sync_from_disk(pc.a, kNow).needs_password);

    // A wrong password leaves the session usable: the next call on the same session succeeds.
    EXPECT_FALSE(sync_with_new_password(pc.a, "falsch", kNow));
    auto merged = sync_with_new_password(pc.a, "neues-passwort", kNow);
    ASSERT_TRUE(merged) << merged.error();
    // The entry held only in A's memory is now in the file, under the new password.
    auto on_disk = open_vault(pc.path, "neues-passwort", std::nullopt, std::nullopt);
    ASSERT_TRUE(on_disk) << on_disk.error().text();
    EXPECT_EQ(titles(on_disk->data), std::vector<std::string>{"Von A"});
    // The merge gave A the new key as well, so the plain save that ended in KeyChanged above now
    // passes.
    EXPECT_TRUE(save_vault(pc.a));
}

TEST(VaultSync, ConflictCopiesAreMergedAndRemovedUnlessUnreadable) {
    TwoComputers pc;
    pc.b.data.entries.push_back(test::make_entry("y", "Von B"));
    ASSERT_TRUE(save_vault(pc.b));
    const auto copy = pc.dir / "vault.sync-conflict-20261214-101500-ABCDEFG.klv";
    // With the file moved away, A's save finds nothing to merge, and "Von B" exists only in the
    // copy and in B's memory.
    std::filesystem::rename(pc.path, copy);
    pc.a.data.entries.push_back(test::make_entry("x", "Von A"));
    ASSERT_TRUE(save_vault(pc.a));  // the file is gone: written anew
    const auto foreign = pc.dir / "vault (conflicted copy 2026-12-14 101500).klv";
    // The name is that of a conflict copy but the content is no vault, so it must be reported and
    // kept.
    test::write_file(foreign, "kein Tresor");

    auto outcome = sync_from_disk(pc.a, kNow);
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(titles(pc.a.data), (std::vector<std::string>{"Von A", "Von B"}));
    EXPECT_FALSE(std::filesystem::exists(copy));
    EXPECT_TRUE(std::filesystem::exists(foreign));
    EXPECT_EQ(describe_sync(outcome), "1 Eintrag von einem anderen Gerät übernommen · Konfliktkopie nicht lesbar, "
                                      "bleibt liegen: vault (conflicted copy 2026-12-14 101500).klv");
    auto on_disk = open_vault(pc.path, "master-pass", std::nullopt, std::nullopt);
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(titles(on_disk->data), (std::vector<std::string>{"Von A", "Von B"}));
}

TEST(VaultSync, ConflictCopyNames) {
    const struct {
        const char* name;
        bool copy;
    } cases[] = {
        {"vault.sync-conflict-20261214-101500-ABCDEFG.klv", true},
        {"vault (conflicted copy 2026-12-14 101500).klv", true},
        {"vault (Laptop's conflicted copy 2026-12-14).klv", true},
        {"vault.klv", false},
        {"vault.klv.lock", false},
        {"vault (2).klv", false},
        {"other.sync-conflict-20261214-101500-ABCDEFG.klv", false},
        {"vault.sync-conflict-20261214-101500-ABCDEFG.klv.lock", false},
        {".tmpAbc123", false},
    };
    // Stem and ending must both be the vault's own: "other.sync-conflict-…" fails on the stem,
    // "….klv.lock" on the ending, and "vault (2).klv" has no conflict marker.
    for (const auto& c : cases) EXPECT_EQ(is_conflict_copy_name("vault.klv", c.name), c.copy) << c.name;
}

}  // namespace
}  // namespace kelvara

namespace kelvara {
namespace {

// Sync tools replace the file by renaming a finished one over it.
TEST(FolderWatch, NoticesAFileRenamedIntoTheFolder) {
    test::TempDir dir;
    // Declared before watch and so destroyed after it, which keeps the lambda's reference valid
    // while watch exists.
    std::atomic<int> calls{0};
    auto watch = platform::FolderWatch::start(dir.path(), [&] { ++calls; });
    ASSERT_TRUE(watch) << watch.error();
    EXPECT_FALSE((*watch)->take_changed());
    test::TempDir elsewhere;
    test::write_file(dir / ".syncthing.vault.klv.tmp", "neu");
    std::filesystem::rename(dir / ".syncthing.vault.klv.tmp", dir / "vault.klv");
    // Waits at most 2000 × 10 ms = 20 s and ends with the first callback.
    for (int i = 0; i < 2000 && calls == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(calls.load(), 0);
    // Asking clears the flag, so one change is answered with true once and with false after that.
    EXPECT_TRUE((*watch)->take_changed());
    EXPECT_FALSE((*watch)->take_changed());
}

}  // namespace
}  // namespace kelvara
