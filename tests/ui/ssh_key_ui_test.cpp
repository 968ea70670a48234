// SSH key entries through headless frames: import a file ssh-keygen wrote, save, and use the
// detail view's copy and export; generate a protected key in the editor.
#include <gtest/gtest.h>

#include <thread>

#include "app/vault_screen/entries_control.hpp"
#include "child_process.hpp"
#include "harness.hpp"
#include "remote/ssh.hpp"
#include "test_support.hpp"

namespace kelvara {
namespace {

using test::UiHarness;

// Drives the editor of an SSH key entry from a fresh vault to the saved entry. SetUp leaves a new,
// unsaved entry titled "Server Key" open, so both tests begin in the editor and must fill in a key
// before saving. An import runs in the background and its end is seen through the editor's
// ssh_import, so each import click that is meant to finish is followed by wait_for_import(). After
// saving, the editor is gone and the tests read the stored entry in the vault data instead.
class SshKeyUiTest : public ::testing::Test {
protected:
    test::TempDir dir;
    test::FakeClock clock;
    // The harness is built from clock and dir, so both have to be declared before it. They are
    // also destroyed after it.
    UiHarness ui{clock, dir / "vault.klv", test::kFastKdf};

    void SetUp() override {
        test::create_vault_through_inputs(ui.app);
        ASSERT_TRUE(ui.app.vault);
        ui.frames(2);
        ui.click("+  Neuer Eintrag");
        ui.click("SSH-Schlüssel");
        ASSERT_TRUE(ui.app.entry_view.editor);
        // The title comes back twice in the tests: as the comment at the end of a generated public
        // key and, as "Server_Key.pub", in the suggested export name.
        ui.type_into("title", "Server Key");
    }

    // The import runs on its own thread: frames until it answered.
    void wait_for_import() {
        // An empty ssh_import means that the import has ended, with a key or with an error. 3000
        // rounds of 10 ms bound the wait to about 30 seconds plus the time for the frames.
        for (int i = 0; i < 3000 && ui.app.entry_view.editor->ssh_import; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ui.frame();
        }
        // A failed assertion here leaves just this helper, and the calling test carries on. The
        // extra frame below draws the result before the caller looks for it.
        ASSERT_FALSE(ui.app.entry_view.editor->ssh_import);
        ui.frame();
    }

    // Pointing the picker at the temporary folder first lets the file be clicked by its bare name.
    // This just selects the file; the import starts with a separate click on "Datei importieren".
    void choose_key_file(const std::string& name) {
        ui.app.entry_view.ssh_picker.folder = dir.path();
        ui.click("Schlüsseldatei wählen …");
        ui.click(name);
        ui.click("Öffnen");
        ui.frame();
    }
};

TEST_F(SshKeyUiTest, ImportSaveCopyAndExport) {
    const auto key = dir / "id_ed25519";
    ASSERT_EQ(test::run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "pw", "-C", "ops", "-f", key.string()})
                  .status,
              0);
    // An Ed25519 public line has 12 characters of type and blank, then 68 of base64, so the first
    // 80 leave out the comment "ops".
    const std::string public_line = test::read_file(key.string() + ".pub").substr(0, 80);
    EXPECT_TRUE(ui.shows("Zuerst einen Schlüssel importieren oder erzeugen."));
    EXPECT_TRUE(ui.has_button("Schlüssel erzeugen"));

    choose_key_file("id_ed25519");
    EXPECT_TRUE(ui.shows("id_ed25519"));
    ui.click("Datei importieren");  // no passphrase for a protected file
    wait_for_import();
    EXPECT_TRUE(ui.shows("Diese Schlüsseldatei ist verschlüsselt. Bitte ihre Passphrase eingeben."));

    ui.type_into("ssh-passphrase", "pw");
    ui.click("Datei importieren");
    EXPECT_TRUE(ui.app.entry_view.editor->ssh_passphrase.empty());  // emptied at once
    ui.frame();
    // The import may already have ended within the one frame drawn above, so the progress text is
    // expected only if it is still running.
    if (ui.app.entry_view.editor->ssh_import) {
        EXPECT_TRUE(ui.shows("Schlüssel wird geprüft …"));
    }
    wait_for_import();
    const EntryEditor& editor = *ui.app.entry_view.editor;
    ASSERT_FALSE(editor.ssh_public_key.empty()) << editor.ssh_error.value_or("");
    EXPECT_TRUE(ui.shows("✔ " + editor.ssh_fingerprint));
    EXPECT_TRUE(ui.has_button("Neu erzeugen"));
    // Copied, because saving closes the editor and the reference to it must not be used
    // afterwards.
    const std::string fingerprint = editor.ssh_fingerprint;
    const std::string public_key = editor.ssh_public_key;
    // 60 characters are the 12 of the type and 48 of base64. Those 48 decode to 36 bytes: 19 of
    // length fields and type name, then 17 of the key itself, enough to tell keys apart.
    EXPECT_TRUE(public_key.starts_with(public_line.substr(0, 60)));
    ui.click("Speichern");
    ASSERT_FALSE(ui.app.entry_view.editor);

    const Entry& saved = ui.app.vault->data.entries.at(0);
    EXPECT_EQ(saved.ssh_fingerprint, fingerprint);
    EXPECT_EQ(saved.ssh_key_type, "ssh-ed25519");
    EXPECT_EQ(saved.ssh_private_key.reveal()->view(), test::read_file(key));  // still encrypted

    ui.frame();
    EXPECT_TRUE(ui.shows("Öffentlicher Schlüssel"));
    EXPECT_TRUE(ui.shows(public_key));
    // ImGui does not display what follows "##", so this suffix tells the two buttons labelled
    // "Kopieren" apart.
    ui.click("Kopieren##public-key");
    EXPECT_EQ(ui.app.status->text, "Public Key kopiert");
    ui.click("Kopieren##fingerprint");
    EXPECT_EQ(ui.app.status->text, "Fingerprint kopiert");

    ui.click("Exportieren");
    ui.frame();
    // The name is derived from the title, with the blank turned into an underscore.
    EXPECT_EQ(ui.app.entry_view.ssh_picker.save_name, "Server_Key.pub");
    // The editor is closed by now, so this button belongs to the export dialog.
    ui.click("Speichern");
    ui.frame();
    EXPECT_EQ(ui.app.status->text, "Public Key exportiert");
    EXPECT_EQ(test::read_file(dir / "Server_Key.pub"), public_key);

    // The private key is shown only on request, with the warning.
    EXPECT_FALSE(ui.shows("⚠ Privaten Schlüssel niemals weitergeben."));
    ui.click("Anzeigen##private-key");
    EXPECT_TRUE(ui.shows("⚠ Privaten Schlüssel niemals weitergeben."));
    // The item is looked up by the whole text of the key file, so the display has to match it
    // exactly.
    const auto* shown = ui.find(test::read_file(key), ItemKind::Text);
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->secret);
}

TEST_F(SshKeyUiTest, GenerateWithPassphraseKeepsTheOldKeyOnFailure) {
    ui.type_into("ssh-passphrase", "geheim");
    ui.click("Schlüssel erzeugen");
    // Unlike the import, generating needs no waiting: the key is there after the click and one
    // frame.
    ui.frame();
    EntryEditor& editor = *ui.app.entry_view.editor;
    ASSERT_FALSE(editor.ssh_public_key.empty()) << editor.ssh_error.value_or("");
    EXPECT_TRUE(editor.ssh_public_key.ends_with(" Server Key"));  // the title, as no user name is set
    EXPECT_TRUE(editor.ssh_passphrase.empty());
    // Parsing the text shows that the passphrase really went into the key and was not merely
    // cleared from the field.
    const auto parsed = parse_openssh_private_key(editor.ssh_private_key.view());
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->encrypted());

    // A failed import leaves the generated key in place.
    const std::string before = editor.ssh_public_key;
    test::write_file(dir / "not-a-key", "hallo");
    choose_key_file("not-a-key");
    ui.click("Datei importieren");
    wait_for_import();
    EXPECT_EQ(ui.app.entry_view.editor->ssh_public_key, before);
    EXPECT_TRUE(ui.shows("Erwartet wird ein privater Ed25519-Schlüssel im OpenSSH-Format; .pub, PuTTY/PPK und "
                         "PEM/PKCS#8 werden nicht unterstützt."));
    // The message of the failed import does not stand in the way of saving; the generated key is
    // what gets stored.
    ui.click("Speichern");
    const auto stored = ProtectedSecret(ui.app.vault->data.entries.at(0).ssh_private_key);
    // Opening with "geheim" and failing with an empty passphrase together prove that the stored
    // key is protected by the passphrase typed before generating.
    ASSERT_TRUE(open_private_key(stored, "geheim"));
    EXPECT_FALSE(open_private_key(stored, ""));
}

}  // namespace
}  // namespace kelvara
