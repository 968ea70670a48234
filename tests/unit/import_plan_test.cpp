// The import preview: counts by kind and project, the first titles, what is left out, and
// entries the vault already holds, so the same file imported twice adds nothing.
#include <gtest/gtest.h>

#include "interchange/import_plan.hpp"
#include "interchange/kdbx_reader.hpp"
#include "kdbx_peers.hpp"
#include "vault/vault_store.hpp"

namespace kelvara {
namespace {

using test::TempDir;

// Runs an import against a vault in two stages: plan_import compares ImportedData with the vault
// and sets aside what is already there, and apply_import_plan puts the rest into the vault. The
// data comes from entry() and sample(), or in the last test from a real KeePass file read by
// import_kdbx. entry() derives the id from the title, so the Mail login and the Mail authenticator
// share the id "Mail-id" and are still told apart. A plan reflects the vault at the moment it is
// made, so the tests plan again after applying.
Entry entry(std::string title, EntryKind kind, std::string user, std::string secret, std::optional<std::string> project = {}) {
    Entry e = test::make_entry(title + "-id", title, secret);
    e.kind = kind;
    e.username = std::move(user);
    e.project_id = std::move(project);
    return e;
}

// Five entries, four of them distinct, since the second Bank with pw2 repeats the first. The two
// tests that call this rest their counts, titles and expected text on these rows and their order.
ImportedData sample() {
    ImportedData d;
    d.format = "KeePass (KDBX 4.0)";
    d.projects = {{"g1", "Arbeit"}, {"g2", "Leer"}};
    d.entries.push_back(entry("Mail", EntryKind::Login, "anna", "pw1", "g1"));
    d.entries.push_back(entry("Mail", EntryKind::Totp, "anna", "JBSWY3DPEHPK3PXP", "g1"));
    d.entries.push_back(entry("Bank", EntryKind::Login, "bob", "pw2"));
    d.entries.push_back(entry("Bank", EntryKind::Login, "bob", "pw2"));  // twice in the file
    d.entries.push_back(entry("Bank", EntryKind::Login, "bob", "anders"));  // another secret: not the same
    d.skipped.push_back({"Alt", "im Papierkorb"});
    return d;
}

TEST(ImportPlan, CountsTitlesSkippedAndDuplicates) {
    VaultData vault;
    vault.entries.push_back(entry("Mail", EntryKind::Login, "anna", "pw1"));  // same, though in no project
    vault.entries.back().project_id.reset();
    auto plan = plan_import(vault, sample());
    ASSERT_TRUE(plan) << plan.error();
    // The project is not part of what makes an entry the same: Mail is present already.
    ASSERT_EQ(plan->entries.size(), 3u);
    // The two are the Mail login, which the vault holds, and the second Bank with pw2, a repeat
    // inside the file. The Mail authenticator stays new because its kind and secret differ.
    EXPECT_EQ(plan->already_present, 2u);
    ASSERT_EQ(plan->projects.size(), 1u);  // "Leer" has nothing to bring
    EXPECT_EQ(plan->projects[0].name, "Arbeit");
    EXPECT_EQ(describe_import_plan(*plan),
              "KeePass (KDBX 4.0): 3 neue Einträge, 2 schon im Tresor (werden nicht doppelt übernommen)\n"
              "Nach Art: Login 2, Authenticator 1\n"
              "Nach Projekt: Ohne Projekt 2, Arbeit 1\n"
              "Erste Titel: Mail, Bank, Bank\n"
              "Nicht übernommen (1):\n  Alt: im Papierkorb\n");
}

// Entries alike in every plain part are told apart by their secrets alone, each revealed once.
TEST(ImportPlan, EntriesAlikeButForTheSecret) {
    ImportedData d;
    for (int i = 0; i < 2000; ++i) d.entries.push_back(entry("PIN", EntryKind::Login, "", "s-" + std::to_string(i)));
    for (int i = 0; i < 2000; i += 10) d.entries.push_back(entry("PIN", EntryKind::Login, "", "s-" + std::to_string(i)));
    VaultData vault;
    vault.entries.push_back(entry("PIN", EntryKind::Login, "", "s-7"));
    auto plan = plan_import(vault, std::move(d));
    ASSERT_TRUE(plan) << plan.error();
    // 2000 distinct secrets less s-7 leave 1999. The second loop repeats i = 0, 10, up to 1990,
    // which is 200 entries, and s-7 makes it 201 already present.
    EXPECT_EQ(plan->entries.size(), 1999u);
    EXPECT_EQ(plan->already_present, 201u);
    // File order is kept: s-0 to s-6 take places 0 to 6, s-7 drops out, and s-8 moves up to place
    // 7.
    EXPECT_EQ(test::reveal(plan->entries[7].password), "s-8");
}

TEST(ImportPlan, AppliedOnceThenNothingNew) {
    TempDir dir;
    auto vault = create_vault(dir / "vault.klv", "master-pass", test::kFastKdf);
    ASSERT_TRUE(vault);
    vault->data.projects.push_back({"mine", "arbeit"});  // merged by name, whatever the case
    auto plan = plan_import(vault->data, sample());
    ASSERT_TRUE(plan);
    auto added = apply_import_plan(*vault, *plan);
    ASSERT_TRUE(added) << added.error().text();
    EXPECT_EQ(*added, 4u);
    EXPECT_EQ(vault->data.projects.size(), 1u);
    // The file's project id g1 is replaced by the id of the project it was merged into, so the
    // entry does not point at an id the vault lacks.
    EXPECT_EQ(vault->data.entries[0].project_id, "mine");

    // No save is called in between, so apply_import_plan itself must have written the vault to
    // disk.
    auto reopened = open_vault(dir / "vault.klv", "master-pass", std::nullopt, std::nullopt);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->data.entries.size(), 4u);
    auto again = plan_import(reopened->data, sample());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->entries.empty());
    // All five rows of the file count here, the repeated Bank included, although the vault holds
    // four entries.
    EXPECT_EQ(again->already_present, 5u);
    EXPECT_EQ(*apply_import_plan(*vault, *again), 0u);
}

TEST(ImportPlan, SameKeePassFileTwiceAddsNothing) {
    if (!test::have_kdbx_peers()) FAIL() << "keepassxc-cli or python3-pykeepass missing: scripts/setup-deps installs them";
    TempDir dir;
    const auto db = dir / "full.kdbx";
    ASSERT_TRUE(test::make_fixture(db, {}));
    const auto bytes = test::file_bytes(db);
    auto vault = create_vault(dir / "vault.klv", "master-pass", test::kFastKdf);
    ASSERT_TRUE(vault);
    auto first = import_kdbx(bytes, "pw", std::nullopt, 1800000000);
    ASSERT_TRUE(first) << first.error();
    auto plan = plan_import(vault->data, std::move(*first));
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->entries.size(), 5u);
    EXPECT_EQ(plan->projects.size(), 2u);
    ASSERT_TRUE(apply_import_plan(*vault, *plan));

    // Read from the bytes again because the first result was moved into its plan.
    auto second = import_kdbx(bytes, "pw", std::nullopt, 1800000000);
    ASSERT_TRUE(second);
    auto again = plan_import(vault->data, std::move(*second));
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->entries.empty());
    EXPECT_EQ(again->already_present, 5u);
    EXPECT_EQ(vault->data.entries.size(), 5u);
}

}  // namespace
}  // namespace kelvara
