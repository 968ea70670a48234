// The Generator and SecurityCheck screens through headless frames.
#include <gtest/gtest.h>

#include <thread>

#include "harness.hpp"
#include "test_support.hpp"
#include "util/text.hpp"

namespace kelvara {
namespace {

using test::UiHarness;

// Runs the two tools against an unlocked vault. Both tests follow the same pattern: click, draw a
// frame so the screen catches up, then compare the shown items with the state in ui.app. The
// generator answers within the click and its frame, while the security check works in the
// background and has to be polled. Options and entries are partly written straight into the app
// state, which saves clicking through the other screens.
class ToolsTest : public ::testing::Test {
protected:
    test::TempDir dir;
    test::FakeClock clock;
    UiHarness ui{clock, dir / "vault.klv", test::kFastKdf};

    void SetUp() override {
        test::create_vault_through_inputs(ui.app);
        ASSERT_TRUE(ui.app.vault);
        ui.frames(2);
    }
};

TEST_F(ToolsTest, GeneratorMakesPasswordsAndPassphrases) {
    ui.click("Generator");
    ui.frame();
    EXPECT_FALSE(ui.has_button("Kopieren")) << "nothing to copy before the first result";
    ui.click("Erzeugen");
    ui.frame();
    // Counted in characters, not bytes; 20 is the length without any option being changed.
    EXPECT_EQ(utf8_length(ui.app.generator.result.view()), 20u);
    EXPECT_TRUE(ui.has_button("Kopieren"));
    EXPECT_TRUE(ui.shows("Schnellprüfung: nicht geprüft"));

    // Options apply at the next "Erzeugen", never to the result already shown.
    ui.click("Passphrase");
    ui.frame();
    const std::string before(ui.app.generator.result.view());
    ui.app.generator.passphrase.separator = "";
    ui.frame();
    EXPECT_EQ(ui.app.generator.result.view(), before);
    ui.click("Erzeugen");
    ui.frame();
    // The words contain no "-" of their own, so one found here would mean that the emptied
    // separator was ignored.
    EXPECT_EQ(ui.app.generator.result.view().find('-'), std::string_view::npos);

    // Every class off: an empty result, no bar and no copy button.
    ui.click("Zeichen");
    ui.frame();
    for (bool* option : {&ui.app.generator.password.lowercase, &ui.app.generator.password.uppercase,
                         &ui.app.generator.password.digits, &ui.app.generator.password.symbols})
        *option = false;
    ui.click("Erzeugen");
    ui.frame();
    EXPECT_TRUE(ui.app.generator.result.empty());
    EXPECT_FALSE(ui.has_button("Kopieren"));
}

TEST_F(ToolsTest, SecurityCheckFindsWeakAndReusedPasswords) {
    // "password" is weak, Shop and Bank share one strong password, and the last one is strong and
    // unique. That makes three findings from four entries, and "Strong" must not be listed.
    VaultData& data = ui.app.vault->data;
    data.entries.push_back(test::make_entry("e1", "Forum", "password"));
    data.entries.push_back(test::make_entry("e2", "Shop", "Tq9#mZ2!vL4pW8xR-unique-1"));
    data.entries.push_back(test::make_entry("e3", "Bank", "Tq9#mZ2!vL4pW8xR-unique-1"));
    data.entries.push_back(test::make_entry("e4", "Strong", "Xr4$kP9!wQ2#zN7&mL5@"));
    ASSERT_TRUE(save_vault(*ui.app.vault));

    ui.click("Sicherheitscheck");
    ui.frame();
    ui.click("Jetzt prüfen");
    ui.frame();
    EXPECT_TRUE(ui.shows("Passwörter werden geprüft …"));
    EXPECT_FALSE(ui.find("Jetzt prüfen", ItemKind::Button)->enabled);
    // Frames go on while the check runs, for at most 600 rounds of 20 ms, about 12 seconds. The
    // frame after the loop draws the findings.
    for (int i = 0; i < 600 && ui.app.security_check.running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ui.frame();
    }
    ui.frame();
    ASSERT_FALSE(ui.app.security_check.running());
    EXPECT_TRUE(ui.shows("3 Einträge sollten geprüft werden"));
    EXPECT_TRUE(ui.has_button("Forum"));
    EXPECT_TRUE(ui.shows("Schwach"));
    EXPECT_TRUE(ui.shows("Wiederverwendet"));
    EXPECT_FALSE(ui.has_button("Strong"));

    // A finding is a button that leads to its entry in the vault screen, selected by id and not by
    // title.
    ui.click("Shop");
    ui.frame();
    EXPECT_EQ(ui.app.nav.screen, Screen::Vault);
    EXPECT_EQ(ui.app.nav.selected_entry, "e2");

    ui.app.lock_session();
    EXPECT_FALSE(ui.app.security_check.findings()) << "locking forgets the findings";
}

}  // namespace
}  // namespace kelvara
