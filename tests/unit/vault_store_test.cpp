/*
 * Runs the vault's file operations on real files in temporary folders: create, open, save, change
 * the password, activate a key file, export and import. Most tests make a change through an
 * UnlockedVault and then reopen the file, so that memory and disk are compared. Failures are
 * provoked with paths that cannot be written, a replaced folder sync, FIFOs and killed processes,
 * to check that vault and file still agree afterwards. The tests use kFastKdf for the key
 * derivation.
 */
#include "vault/vault_store.hpp"

#include <gtest/gtest.h>

#include <set>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "test_support.hpp"
#include "util/base64.hpp"

namespace kelvara {
namespace {

using test::kFastKdf;

// The members depend on their order: path is built from dir and vault from path. On destruction
// the vault goes first, while its folder object still exists.
struct Store {
    test::TempDir dir;
    std::filesystem::path path = dir / "data" / "vault.klv";
    UnlockedVault vault = *create_vault(path, "master-pass", kFastKdf);
};

TEST(VaultStore, CreateOpenAndLock) {
    Store s;
    EXPECT_TRUE(std::filesystem::exists(s.dir / "data" / "vault.klv.lock"));
    s.vault.data.entries.push_back(test::make_entry("e1", "Mail"));
    ASSERT_TRUE(save_vault(s.vault));

    // While this process holds the vault, another process fails at the lock and changes nothing.
    const std::string before = test::read_file(s.path);
    // The second holder has to be another process. Expectations in the child would not reach the
    // parent's test result, so the child reports through its exit status, 0 for the expected
    // error.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto lock = acquire_vault_lock(s.path);
        // _exit ends the child without running destructors or the rest of the test program, so its
        // copy of the fixture cleans up nothing that the parent still uses.
        _exit(!lock && lock.error().would_block && lock.error().text().starts_with("E/A-Fehler: ") ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(test::read_file(s.path), before);

    // Opened while s.vault still exists in this process; this reads the file itself, so the title
    // proves that the save reached the disk.
    auto opened = open_vault(s.path, "master-pass", std::nullopt, std::nullopt);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->data.entries.at(0).title, "Mail");
}

// The existing content is not a vault at all, and creating one must still refuse to replace it.
TEST(VaultStore, CreateNeverOverwrites) {
    test::TempDir dir;
    test::write_file(dir / "vault.klv", "someone else's file");
    auto created = create_vault(dir / "vault.klv", "master-pass", kFastKdf);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().kind, VaultErrorKind::Io);
    EXPECT_EQ(test::read_file(dir / "vault.klv"), "someone else's file");
}

TEST(VaultStore, FailedSaveRestoresTheVault) {
    Store s;
    s.vault.data.projects.push_back({"p", "Alt"});
    ASSERT_TRUE(save_vault(s.vault));
    const std::string on_disk = test::read_file(s.path);
    // A duplicate name fails validation: nothing on disk or in memory changes.
    auto saved = change_and_save(s.vault, [](VaultData& d) { d.projects.push_back({"q", " alt "}); });
    ASSERT_FALSE(saved);
    // " alt " matches "Alt" once spaces are trimmed and case is ignored. change_and_save() applies
    // the change first and validates when saving, so it has to take the project out again, which
    // the next line checks.
    EXPECT_EQ(saved.error().text(), "Format-Fehler: Doppelter Projektname");
    EXPECT_EQ(s.vault.data.projects.size(), 1u);
    EXPECT_EQ(test::read_file(s.path), on_disk);

    // A file system failure is rolled back the same way.
    s.vault.data.entries.push_back(test::make_entry("e1", "A"));
    ASSERT_TRUE(save_vault(s.vault));
    const auto real_path = s.vault.path;
    // A regular file stands where the vault's folder should be, so no file can be created below it
    // and the save fails with an I/O error.
    test::write_file(s.dir / "blocker", "");
    s.vault.path = s.dir / "blocker" / "vault.klv";
    // The prefix "E/A-Fehler: " is exactly 12 bytes long; the text after it comes from the system
    // and is not compared.
    EXPECT_EQ(move_entry_to_project(s.vault, "e1", ProjectFilter::project("p"), 99).error().substr(0, 12), "E/A-Fehler: ");
    EXPECT_FALSE(s.vault.data.entries[0].project_id);
    // The move would have set the time to 99. Getting the old value back shows that the whole
    // entry is restored, not just its project.
    EXPECT_EQ(s.vault.data.entries[0].updated, 1700000000);
    s.vault.path = real_path;
    // The same move with the right path succeeds, so the failed attempt left the vault usable.
    EXPECT_TRUE(move_entry_to_project(s.vault, "e1", ProjectFilter::project("p"), 99));
    EXPECT_EQ(*open_vault(s.path, "master-pass", std::nullopt, std::nullopt)->data.entries[0].project_id, "p");
}

// A new password gets a new salt, so the derived key shares nothing with the old one, while the
// cost parameters stay as chosen. The file then opens only with the new password, and the vault in
// memory verifies against it too.
TEST(VaultStore, ChangeMasterPasswordKeepsParametersAndDrawsNewSalt) {
    Store s;
    const Salt old_salt = s.vault.salt;
    ASSERT_TRUE(change_master_password(s.vault, "neues-passwort"));
    EXPECT_NE(s.vault.salt, old_salt);
    EXPECT_FALSE(open_vault(s.path, "master-pass", std::nullopt, std::nullopt));
    auto reopened = open_vault(s.path, "neues-passwort", std::nullopt, std::nullopt);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->params, kFastKdf);
    EXPECT_TRUE(verify_master_password(s.vault, "neues-passwort"));
    EXPECT_EQ(verify_master_password(s.vault, "master-pass").error().kind, VaultErrorKind::WrongPassword);
}

TEST(VaultStore, BackupExportNeverOverwrites) {
    Store s;
    const auto backup = s.dir / "backups" / "kelvara-backup.klv";
    ASSERT_TRUE(export_backup(s.vault, backup));
    // The first export fills the name, so the second must fail and leave the backup readable.
    EXPECT_EQ(export_backup(s.vault, backup).error().kind, VaultErrorKind::Io);
    EXPECT_TRUE(open_vault(backup, "master-pass", std::nullopt, std::nullopt));
}

// Activation writes the key file, then a new backup, then the vault itself, so a failure before
// the last step leaves the vault openable as before. The test goes through the refusals first,
// then a failure halfway, then success.
TEST(VaultStore, KeyFileActivation) {
    Store s;
    s.vault.data.entries.push_back(test::make_entry("e1", "Mail"));
    ASSERT_TRUE(save_vault(s.vault));
    const auto old_backup = s.dir / "old.klv";
    ASSERT_TRUE(export_backup(s.vault, old_backup));
    std::filesystem::create_directories(s.dir / "keys");
    std::filesystem::create_directories(s.dir / "backup");
    const auto key_path = s.dir / "keys" / "orvens-tresor.klkey";
    const auto backup_path = s.dir / "backup" / "kelvara-backup-geschuetzt.klv";

    // Refused before any file is written.
    EXPECT_EQ(activate_key_file(s.vault, "master-pass", s.dir / "data" / "k.klkey", backup_path).error(),
              "Wähle für die Schlüsseldatei einen anderen Ordner als für Tresor und Backup.");
    // Here the key file would share the backup's folder; the case before it shared the vault's
    // folder. Whoever takes that one folder would have both parts.
    EXPECT_EQ(activate_key_file(s.vault, "master-pass", s.dir / "backup" / "k.klkey", backup_path).error(),
              "Wähle für die Schlüsseldatei einen anderen Ordner als für Tresor und Backup.");
    EXPECT_EQ(activate_key_file(s.vault, "falsch", key_path, backup_path).error(),
              "Das aktuelle Master-Passwort ist falsch.");
    EXPECT_FALSE(std::filesystem::exists(key_path));

    // A backup name that is taken stops the activation after the key file; the vault stays as it was.
    test::write_file(backup_path, "taken");
    const std::string before = test::read_file(s.path);
    auto refused = activate_key_file(s.vault, "master-pass", key_path, backup_path);
    ASSERT_FALSE(refused);
    // The message only says that files may exist: the key file is written before the backup name
    // turns out to be taken.
    EXPECT_TRUE(refused.error().starts_with(
        "Tresor unverändert. Schlüsseldatei oder Backup wurden eventuell schon erstellt. E/A-Fehler: "));
    EXPECT_EQ(test::read_file(s.path), before);
    // The key must not stay in memory, or the next save would need a key file the user was told is
    // not active.
    EXPECT_FALSE(s.vault.key_file_key);
    // Clears what the failed attempt and the test left behind, so the next activation finds both
    // names free.
    std::filesystem::remove(backup_path);
    std::filesystem::remove(key_path);

    const Salt old_salt = s.vault.salt;
    ASSERT_TRUE(activate_key_file(s.vault, "master-pass", key_path, backup_path));
    // Format 2 marks a vault that needs its key file. It must show in memory and in the file,
    // because opening without the key file has to report KeyFileRequired rather than a wrong
    // password.
    EXPECT_EQ(s.vault.format(), 2u);
    EXPECT_NE(s.vault.salt, old_salt);
    EXPECT_EQ((*parse_json(test::read_file(s.path)))["format"], 2);
    EXPECT_EQ(open_vault(s.path, "master-pass", std::nullopt, std::nullopt).error().kind,
              VaultErrorKind::KeyFileRequired);
    EXPECT_TRUE(open_vault(s.path, "master-pass", key_path, std::nullopt));
    EXPECT_TRUE(open_vault(backup_path, "master-pass", key_path, std::nullopt));
    // This backup was sealed before the activation and is a file of its own, so the password alone
    // still opens it.
    EXPECT_TRUE(open_vault(old_backup, "master-pass", std::nullopt, std::nullopt)) << "older backups keep format 1";
    // Both paths lie in one folder, which would be refused as well. The message shows that an
    // active key file is checked before that.
    EXPECT_EQ(activate_key_file(s.vault, "master-pass", s.dir / "x.klkey", s.dir / "y.klv").error(),
              "Schlüsseldatei ist bereits aktiviert.");
    // Saves keep using the key file.
    ASSERT_TRUE(save_vault(s.vault));
    EXPECT_TRUE(open_vault(s.path, "master-pass", key_path, std::nullopt));
}

// Import maps projects by name and keeps ids unique. The backup's "theirs" joins our "mine"
// because " Server " equals "server". The backup's own "mine" is a different project, so it gets a
// new id, and the entries that point to either must follow.
TEST(VaultStore, ImportMergesProjectsByNameAndRenamesCollidingIds) {
    Store s;
    s.vault.data.projects.push_back({"mine", "server"});
    s.vault.data.entries.push_back(test::make_entry("e1", "Eigener"));
    ASSERT_TRUE(save_vault(s.vault));

    Store other;
    other.vault.data.projects = {{"theirs", " Server "}, {"mine", "Neu"}};
    auto a = test::make_entry("e1", "Fremd A", "geheim-a");
    a.project_id = "theirs";
    auto b = test::make_entry("e2", "Fremd B");
    b.project_id = "mine";
    // Entry a reuses the id "e1", which our vault already has, and b has an id of its own.
    other.vault.data.entries = {a, b};
    ASSERT_TRUE(save_vault(other.vault));
    const auto backup = other.dir / "backup.klv";
    ASSERT_TRUE(export_backup(other.vault, backup));
    const std::string backup_bytes = test::read_file(backup);

    auto preview = preview_backup(backup, "master-pass", std::nullopt, {});
    ASSERT_TRUE(preview);
    EXPECT_EQ(describe_backup_preview(*preview),
              "2 Einträge und 2 Projekte werden übernommen. Vorhandene Einträge bleiben erhalten.\nFremd A\nFremd B");
    ASSERT_EQ(*import_backup(s.vault, *preview), 2u);
    ASSERT_EQ(s.vault.data.projects.size(), 2u) << "\"Server\" joins the existing \"server\"";
    const auto& entries = s.vault.data.entries;
    ASSERT_EQ(entries.size(), 3u);
    // The imported entry gets a new id instead of replacing ours; its password comes along
    // unchanged.
    EXPECT_NE(entries[1].id, "e1");
    EXPECT_EQ(*entries[1].project_id, "mine");
    EXPECT_EQ(test::reveal(entries[1].password), "geheim-a");
    EXPECT_NE(s.vault.data.projects[1].id, "mine");
    EXPECT_EQ(s.vault.data.projects[1].name, "Neu");
    // Entry b pointed to the backup's "mine". Copied as it was, it would have landed in our
    // "server" project.
    EXPECT_EQ(*entries[2].project_id, s.vault.data.projects[1].id);

    // A second import adds every entry again under new ids.
    ASSERT_EQ(*import_backup(s.vault, *preview), 2u);
    EXPECT_EQ(s.vault.data.entries.size(), 5u);
    // Both names exist by now, so the second import joins both projects and adds none.
    EXPECT_EQ(s.vault.data.projects.size(), 2u);
    // Positions 1 and 3 hold the two copies of "Fremd A".
    EXPECT_NE(s.vault.data.entries[3].id, s.vault.data.entries[1].id);
    EXPECT_EQ(open_vault(s.path, "master-pass", std::nullopt, std::nullopt)->data.entries.size(), 5u);
    EXPECT_EQ(test::read_file(backup), backup_bytes) << "previews never write";

    // A failed save takes the imported entries and projects out again.
    s.vault.path = s.dir / "vault.klv" / "x";
    // Creates a regular file where the path above needs a folder, so the save fails. The real
    // vault lies in "data" and is not touched.
    test::write_file(s.dir / "vault.klv", "");
    EXPECT_FALSE(import_backup(s.vault, *preview));
    EXPECT_EQ(s.vault.data.entries.size(), 5u);
    EXPECT_EQ(s.vault.data.projects.size(), 2u);
}

// The rename has put the new file in place; a folder sync failing after it must neither report
// the save as failed nor leave memory behind the file.
TEST(VaultStore, FolderSyncFailureAfterTheRenameIsNoFailedSave) {
    Store s;
    std::filesystem::create_directories(s.dir / "keys");
    const auto key_path = s.dir / "keys" / "orvens-tresor.klkey";
    // Replaces the folder sync for the whole process with one that fails as a broken disk would.
    // Writing and renaming the file still work.
    platform::set_folder_sync_for_tests([](int) {
        errno = EIO;
        return -1;
    });
    // Puts the real function back even when an ASSERT leaves the test early; otherwise later tests
    // in the same process would run with the failing one.
    struct Restore {
        ~Restore() { platform::set_folder_sync_for_tests(nullptr); }
    } restore;

    // Creating a vault goes through the same step and must succeed too.
    EXPECT_TRUE(create_vault(s.dir / "second" / "vault.klv", "master-pass", kFastKdf));
    ASSERT_TRUE(change_and_save(s.vault, [](VaultData& d) { d.entries.push_back(test::make_entry("e1", "Mail")); }));
    EXPECT_EQ(s.vault.data.entries.size(), 1u);
    ASSERT_TRUE(change_master_password(s.vault, "neues-passwort"));
    EXPECT_TRUE(verify_master_password(s.vault, "neues-passwort"));
    auto activated = activate_key_file(s.vault, "neues-passwort", key_path, s.dir / "backup.klv");
    ASSERT_TRUE(activated) << activated.error();
    // If the activation had been rolled back in memory after the rename, the file would need the
    // key file while the vault no longer knew its key.
    ASSERT_TRUE(s.vault.key_file_key);
    // Memory and file agree: the next save is readable with exactly what the user now holds.
    ASSERT_TRUE(save_vault(s.vault));
    auto opened = open_vault(s.path, "neues-passwort", key_path, std::nullopt);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(opened->data.entries.at(0).title, "Mail");
}

// Users link the vault into a synced folder: every save has to reach the link's target.
TEST(VaultStore, SymbolicLinkToTheVaultStaysALink) {
    // Link and target lie in different folders, so a lock, a temporary file or a key file put
    // beside the wrong one would show.
    test::TempDir dir;
    const auto target = dir / "synced" / "vault.klv";
    const auto link = dir / "data" / "vault.klv";
    ASSERT_TRUE(create_vault(target, "master-pass", kFastKdf));
    std::filesystem::create_directories(dir / "data");
    // A relative target is resolved from the link's folder, data, not from the working directory.
    std::filesystem::create_symlink("../synced/vault.klv", link);

    auto lock = acquire_vault_lock(link);
    ASSERT_TRUE(lock);
    EXPECT_FALSE(std::filesystem::exists(dir / "data" / "vault.klv.lock")) << "one lock, beside the real file";
    // Taken through the target while the lock from the link is held. It fails even within one
    // process, so both paths lead to the same lock.
    auto second = acquire_vault_lock(target);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().would_block);
    // Hands the lock over to the opened vault, which is used for the saves below.
    auto vault = open_vault(link, "master-pass", std::nullopt, std::move(*lock));
    ASSERT_TRUE(vault);
    vault->data.entries.push_back(test::make_entry("e1", "Mail"));
    ASSERT_TRUE(save_vault(*vault));
    ASSERT_TRUE(change_master_password(*vault, "neues-passwort"));

    // Renaming a new file onto the link's path would replace the link and leave the synced file
    // old. So the link must still be one, and the data is read back through the target.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    auto opened = open_vault(target, "neues-passwort", std::nullopt, std::nullopt);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->data.entries.at(0).title, "Mail");
    // The key file may not go beside the real vault file either.
    std::filesystem::create_directories(dir / "backup");
    EXPECT_EQ(activate_key_file(*vault, "neues-passwort", dir / "synced" / "k.klkey", dir / "backup" / "b.klv").error(),
              "Wähle für die Schlüsseldatei einen anderen Ordner als für Tresor und Backup.");

    // A dangling link is where a new vault goes.
    std::filesystem::create_symlink("../synced/new.klv", dir / "data" / "new.klv");
    ASSERT_TRUE(create_vault(dir / "data" / "new.klv", "master-pass", kFastKdf));
    EXPECT_TRUE(open_vault(dir / "synced" / "new.klv", "master-pass", std::nullopt, std::nullopt));
}

// A FIFO at the vault or key-file path must not block the unlock.
TEST(VaultStore, FifoInsteadOfVaultOrKeyFileIsAnIoError) {
    // Opening a FIFO for reading normally waits until someone writes to it, and nobody does here.
    // Without a check for a regular file this test would hang rather than fail.
    Store s;
    std::filesystem::create_directories(s.dir / "keys");
    const auto key_path = s.dir / "keys" / "k.klkey";
    ASSERT_TRUE(activate_key_file(s.vault, "master-pass", key_path, s.dir / "backup.klv"));
    // The vault file itself stays valid and needs its key file, so opening gets as far as reading
    // the key path, where the FIFO now lies.
    std::filesystem::remove(key_path);
    ASSERT_EQ(::mkfifo(key_path.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((s.dir / "fifo.klv").c_str(), 0600), 0);

    const std::string expected = "E/A-Fehler: Der Pfad ist keine reguläre Datei";
    EXPECT_EQ(open_vault(s.path, "master-pass", key_path, std::nullopt).error().text(), expected);
    EXPECT_EQ(open_vault(s.dir / "fifo.klv", "master-pass", std::nullopt, std::nullopt).error().text(), expected);
}

// A vault file sealed without the checks a save runs: what an older build wrote when its
// lower-casing still depended on the locale.
void write_unchecked_vault(const std::filesystem::path& path, std::string_view plaintext) {
    // Salt and nonce are filled with fixed bytes, so the helper writes the same file on each run.
    Salt salt{};
    salt.fill(7);
    auto key = derive_key("master-pass", salt, kFastKdf, nullptr);
    // ASSERT_TRUE needs a function that returns void and leaves only this helper. The caller would
    // go on and then fail when it opens the file.
    ASSERT_TRUE(key);
    std::array<std::uint8_t, 24> nonce{};
    nonce.fill(9);
    // The cipher appends its authentication tag, so the output is ABYTES longer than the text.
    std::vector<std::uint8_t> sealed(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    // No associated data is passed, and the output length is not asked for because it is already
    // known from the buffer.
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), nullptr,
                                               reinterpret_cast<const std::uint8_t*>(plaintext.data()),
                                               plaintext.size(), nullptr, 0, nullptr, nonce.data(), key->bytes().data());
    // The layout of a format 1 vault, without key file: cost parameters and salt are stored in the
    // clear, as they are needed to derive the key before anything can be decrypted.
    const nlohmann::ordered_json file = {
        {"magic", "KLVAULT"},
        {"format", 1},
        {"kdf", {{"algo", "argon2id"}, {"m_cost", kFastKdf.m_cost}, {"t_cost", kFastKdf.t_cost},
                 {"p_cost", kFastKdf.p_cost}, {"salt", base64_encode(salt)}}},
        {"nonce", base64_encode(nonce)},
        {"ciphertext", base64_encode(sealed)},
    };
    test::write_file(path, file.dump(2));
}

TEST(VaultStore, NamesThatNowLowerCaseAlikeStillOpen) {
    test::TempDir dir;
    const auto path = dir / "vault.klv";
    // Deseret capital and small letter: told apart under the C locale before.
    write_unchecked_vault(path, R"({"projects":[{"id":"a","name":"𐐀"},{"id":"b","name":"𐐨"}],)"
                                R"("entries":[{"id":"e","title":"T","project_id":"b","created":1,"updated":1}]})");
    // Opening must repair the clash instead of refusing the file, or its owner could not get at
    // the entries. The second project gets " (2)" and keeps its id, so the entry still belongs to
    // it.
    auto opened = open_vault(path, "master-pass", std::nullopt, std::nullopt);
    ASSERT_TRUE(opened) << opened.error().text();
    ASSERT_EQ(opened->data.projects.size(), 2u);
    EXPECT_EQ(opened->data.projects[1].name, "𐐨 (2)");
    EXPECT_EQ(*opened->data.entries.at(0).project_id, "b");
    // The repaired names differ, so the duplicate check of a save passes and the new name stays in
    // the file.
    ASSERT_TRUE(save_vault(*opened));
    EXPECT_EQ(open_vault(path, "master-pass", std::nullopt, std::nullopt)->data.projects[1].name, "𐐨 (2)");
}

// With 11 entries, T0 to T7 are listed and the last line counts the other 11 - 8 = 3.
TEST(VaultStore, PreviewListsAtMostEightTitles) {
    BackupPreview preview;
    for (int i = 0; i < 11; ++i) preview.entries.push_back(test::make_entry("e" + std::to_string(i), "T" + std::to_string(i)));
    const std::string text = describe_backup_preview(preview);
    EXPECT_TRUE(text.ends_with("\nT7\n… und 3 weitere")) << text;
}

// Saves interrupted at any point leave the old or the new vault, never a mix.
TEST(VaultStore, KilledSavesLeaveAnOpenableVault) {
    Store s;
    ASSERT_TRUE(save_vault(s.vault));
    // In each round a child saves in a loop until it is killed. The parent's s.vault never gets
    // the children's entries, so each child starts without those of earlier rounds; they survive
    // only because a save merges in what the file holds.
    for (int round = 0; round < 20; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 0;; ++i) {
                // The long title makes the file grow with each save, so that more time is spent
                // writing and a kill is more likely to hit a write.
                s.vault.data.entries.push_back(
                    test::make_entry(std::to_string(round) + "-" + std::to_string(i), std::string(2000, 'x')));
                // A failing save ends the child by an exit rather than a signal, which the check
                // of the status below tells apart.
                if (!save_vault(s.vault)) _exit(3);
            }
        }
        // The delay grows from 20 ms to 20 + 19 * 3 = 77 ms, so the kills land at different points
        // of a save.
        usleep(static_cast<useconds_t>(20000 + round * 3000));
        kill(child, SIGKILL);
        int status = 0;
        // Waits until the child is gone, so nothing writes to the file while it is checked.
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the save loop stopped on its own";
        auto opened = open_vault(s.path, "master-pass", std::nullopt, std::nullopt);
        ASSERT_TRUE(opened) << "round " << round << ": " << opened.error().text();
        // Each round's saves merge in what earlier rounds left in the file: every round's
        // entries are there from its first one on, none twice.
        std::set<std::string> ids;
        for (const auto& entry : opened->data.entries) ids.insert(entry.id);
        // The set drops repeated ids, so a smaller size would mean that a merge had added an entry
        // twice.
        EXPECT_EQ(ids.size(), opened->data.entries.size());
        for (int r = 0; r <= round; ++r) {
            std::size_t count = 0;
            while (ids.contains(std::to_string(r) + "-" + std::to_string(count))) ++count;
            // The loop above counts ids from 0 up to the first gap. With "3-0" and "3-2" it gives
            // 1 while two ids start with "3-", so a lost entry in the middle fails. The hyphen
            // keeps round 1 apart from rounds 10 to 19.
            EXPECT_EQ(std::ranges::count_if(ids, [&](const std::string& id) { return id.starts_with(std::to_string(r) + "-"); }),
                      static_cast<std::ptrdiff_t>(count)) << "round " << r;
        }
    }
}

}  // namespace
}  // namespace kelvara
