// The vault second factor through the controller and the screens: set-up, activation, the
// second unlock step, recovery codes and removal, with a fake clock and real codes.
#include <gtest/gtest.h>

#include <cstdio>

#include "app/settings/mfa_control.hpp"
#include "app/widgets/qr_code.hpp"
#include "harness.hpp"
#include "test_support.hpp"
#include "totp/totp.hpp"

namespace kelvara {
namespace {

using test::UiHarness;
constexpr std::string_view kPassword = "mein-langes-passwort";

// Gives each test a fresh vault created with kPassword and no second factor. The helpers fill the
// controller's input fields and call its functions directly, without going through a drawn page.
class MfaFlowTest : public ::testing::Test {
protected:
    test::TempDir dir;
    test::FakeClock clock;
    UiHarness ui{clock, dir / "vault.klv", test::kFastKdf};

    void SetUp() override {
        ui.app.auto_lock_minutes = 0;  // the tests wait minutes
        ui.app.master_password.assign(kPassword);
        ui.app.master_password_repeat.assign(kPassword);
        ui.app.create_from_inputs();
        ASSERT_TRUE(ui.app.vault);
    }

    // The clock starts at unix time 1700003600, which is 20 s into a 30 s step, so an offset of 30
    // gives the code of the following step.
    std::string code_at(const ProtectedSecret& secret, std::int64_t offset = 0) {
        return compute_totp_code(secret, {}, static_cast<std::uint64_t>(clock.unix_now() + offset))->code;
    }

    // Starts a set-up and returns its secret and the recovery codes.
    std::pair<ProtectedSecret, std::vector<std::string>> start_setup() {
        ui.app.settings.mfa_password.assign(kPassword);
        start_mfa_setup(ui.app);
        EXPECT_TRUE(ui.app.settings.mfa_setup);
        // Secret and codes are copied out because activation, expiry and leaving the settings drop
        // the set-up that owns them.
        std::vector<std::string> codes;
        for (const auto& c : ui.app.settings.mfa_setup->data.recovery_codes) codes.push_back(test::reveal(c));
        return {ui.app.settings.mfa_setup->data.secret, codes};
    }

    void activate_with(std::string_view code) {
        ui.app.settings.mfa_codes_saved = true;
        ui.app.settings.mfa_code.assign(code);
        activate_mfa(ui.app);
    }

    // 31 s outlast the waits that the tests build up before calling this and also pass a full 30 s
    // step, so a code computed afterwards belongs to a later step.
    void wait_out_retry() { clock.advance(std::chrono::seconds(31)); }

    // Leaves the session at the second step, with app.pending set. A failed ASSERT here returns
    // only from this helper, and the calling test goes on.
    void lock_and_enter_password() {
        ui.app.lock_session();
        ui.app.master_password.assign(kPassword);
        ui.app.unlock_from_inputs();
        ASSERT_TRUE(ui.app.pending);
    }

    void confirm(std::string_view code, bool recovery = false) {
        ui.app.use_recovery_code = recovery;
        ui.app.mfa_code.assign(code);
        confirm_second_factor(ui.app);
    }
};

TEST_F(MfaFlowTest, SetUpActivateAndUnlockWithCodeAndRecoveryCode) {
    // A wrong password starts nothing and counts.
    ui.app.settings.mfa_password.assign("falsch");
    start_mfa_setup(ui.app);
    EXPECT_FALSE(ui.app.settings.mfa_setup);
    EXPECT_EQ(ui.app.failed_attempts, 1u);
    wait_out_retry();

    auto [secret, recovery] = start_setup();
    ASSERT_EQ(recovery.size(), 10u);
    EXPECT_EQ(recovery[0].size(), 39u);
    EXPECT_TRUE(ui.app.settings.mfa_password.empty());

    // A code of another phone entry fails, the set-up stays.
    activate_with(code_at(secret) == "000000" ? "111111" : "000000");
    EXPECT_EQ(*ui.app.settings.mfa_error, std::string(kCodeRejected));
    EXPECT_TRUE(ui.app.settings.mfa_setup);
    EXPECT_FALSE(ui.app.vault->data.mfa);
    wait_out_retry();

    activate_with(code_at(secret));
    ASSERT_TRUE(ui.app.vault->data.mfa) << ui.app.settings.mfa_error.value_or("");
    EXPECT_FALSE(ui.app.settings.mfa_setup);
    EXPECT_EQ(ui.app.failed_attempts, 0u);
    EXPECT_EQ(ui.app.status->text, "Handy-Authenticator aktiviert. Beim nächsten Entsperren einen neuen Code verwenden.");

    // The code used at activation is spent; the next step's code unlocks.
    lock_and_enter_password();
    // The clock has not moved since activation, so this is the very code that was accepted there.
    // The failure leaves app.pending in place, and the next try needs no master password.
    confirm(code_at(secret));
    EXPECT_FALSE(ui.app.vault);
    EXPECT_EQ(*ui.app.unlock_error, std::string(kCodeRejected));
    wait_out_retry();
    // The wait moved the clock one step past the activation, and the offset adds another, so a
    // code one step ahead of the clock is accepted.
    confirm(code_at(secret, 30));
    ASSERT_TRUE(ui.app.vault);
    EXPECT_EQ(ui.app.screen, Screen::Vault);

    // A recovery code in lower case with blanks opens on Settings, once.
    lock_and_enter_password();
    std::string typed = recovery[3];
    for (char& c : typed) c = c == '-' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    confirm(typed, true);
    ASSERT_TRUE(ui.app.vault);
    EXPECT_EQ(ui.app.screen, Screen::Settings);
    EXPECT_EQ(ui.app.status->text,
              "Wiederherstellungscode verbraucht. Prüfe deinen Handy-Authenticator in den Einstellungen.");
    EXPECT_EQ(ui.app.vault->data.mfa->recovery_hashes.size(), 9u);
    ui.frame();
    EXPECT_TRUE(ui.shows("Aktiv · 9 unbenutzte Wiederherstellungscodes"));

    // Stored in the file before the vault opened: the same code fails after a new start.
    lock_and_enter_password();
    confirm(recovery[3], true);
    EXPECT_FALSE(ui.app.vault);
}

// The lifetime ends at exactly 600 s: the set-up is there at 599 and gone at 600. Both the drawn
// frame and activate_mfa() enforce this, and each is reached separately here.
TEST_F(MfaFlowTest, SetUpExpiresAfterTenMinutesAndOnLeavingSettings) {
    auto [secret, recovery] = start_setup();
    clock.advance(std::chrono::seconds(599));
    ui.frame();
    EXPECT_TRUE(ui.app.settings.mfa_setup);
    clock.advance(std::chrono::seconds(1));
    ui.frame();
    EXPECT_FALSE(ui.app.settings.mfa_setup);
    EXPECT_TRUE(ui.shows("Authenticator-Einrichtung abgelaufen. Noch nicht aktivierte Daten wurden verworfen."));

    // A code entered at 600 s into a set-up is refused with its own message.
    start_setup();
    const ProtectedSecret second = ui.app.settings.mfa_setup->data.secret;
    clock.advance(std::chrono::seconds(600));
    // No frame is drawn between the clock jump and this call, so activation has to notice the
    // expiry by itself.
    activate_with(code_at(second));
    EXPECT_EQ(*ui.app.settings.mfa_error, "Einrichtung abgelaufen. Bitte erneut beginnen.");
    EXPECT_FALSE(ui.app.vault->data.mfa);

    // Settings → another screen drops a running set-up.
    ui.app.screen = Screen::Settings;
    const auto [shown_secret, shown_codes] = start_setup();
    ui.frame();
    EXPECT_TRUE(ui.shows("Einrichtung läuft · noch nicht aktiviert"));
    // The key and the recovery codes are drawn as revealed secrets, like passwords.
    ui.click("Schlüssel manuell eingeben", ItemKind::Section);
    const auto* key = ui.find(test::reveal(shown_secret), ItemKind::Text);
    ASSERT_TRUE(key);
    EXPECT_TRUE(key->secret);
    for (const auto& code : shown_codes) {
        const auto* item = ui.find(code, ItemKind::Text);
        ASSERT_TRUE(item) << code;
        EXPECT_TRUE(item->secret) << code;
    }
    ui.click("Einstellungen");  // stays
    ui.click("Generator");
    EXPECT_FALSE(ui.app.settings.mfa_setup);
    ui.click("Einstellungen");
    EXPECT_TRUE(ui.shows("Der Handy-Authenticator ist noch nicht aktiviert."));
}

TEST_F(MfaFlowTest, DisableNormallyAndAfterRecoveryUnlock) {
    auto [secret, recovery] = start_setup();
    activate_with(code_at(secret));
    ASSERT_TRUE(ui.app.vault->data.mfa);

    // Normal mode needs a fresh code.
    clock.advance(std::chrono::seconds(30));
    ui.app.settings.mfa_password.assign(kPassword);
    ui.app.settings.mfa_code.clear();
    disable_mfa(ui.app);
    EXPECT_TRUE(ui.app.vault->data.mfa);
    EXPECT_TRUE(ui.app.settings.mfa_password.empty());
    wait_out_retry();
    // The failed try emptied the password field, so it is filled again.
    ui.app.settings.mfa_password.assign(kPassword);
    ui.app.settings.mfa_code.assign(code_at(secret));
    disable_mfa(ui.app);
    EXPECT_FALSE(ui.app.vault->data.mfa);
    EXPECT_EQ(ui.app.status->text, "Handy-Authenticator deaktiviert. Für ein neues Handy erneut einrichten.");

    // Again with a recovery unlock: within 300 s the password alone, afterwards a code again.
    auto [secret2, recovery2] = start_setup();
    // The clock has not moved since the old factor's last code, yet the same step is accepted for
    // the new secret: spent steps do not carry over to a new set-up.
    activate_with(code_at(secret2));
    lock_and_enter_password();
    confirm(recovery2[0], true);
    ASSERT_TRUE(ui.app.vault);
    clock.advance(std::chrono::seconds(299));
    ui.frame();
    EXPECT_TRUE(ui.has_button("Handy-Authenticator deaktivieren / wechseln") ||
                ui.find("Handy-Authenticator deaktivieren / wechseln", ItemKind::Section));
    EXPECT_TRUE(recovery_reset_mode(ui.app));
    // The mode is worked out from the clock, so it ends at 300 s without a frame in between.
    clock.advance(std::chrono::seconds(1));
    EXPECT_FALSE(recovery_reset_mode(ui.app));
    ui.app.settings.mfa_password.assign(kPassword);
    disable_mfa(ui.app);
    EXPECT_TRUE(ui.app.vault->data.mfa);  // no code given after 300 s
}

TEST_F(MfaFlowTest, FailedStoreKeepsTheCodeUsable) {
    auto [secret, recovery] = start_setup();
    activate_with(code_at(secret));
    lock_and_enter_password();
    // The vault's folder is a plain file for this attempt, so the save fails.
    const auto real_path = ui.app.pending->vault.path;
    test::write_file(dir / "blocker", "x");
    // A regular file cannot serve as a folder, so this path fails whatever the permissions of the
    // user running the test.
    ui.app.pending->vault.path = dir / "blocker" / "vault.klv";
    confirm(recovery[1], true);
    ASSERT_TRUE(ui.app.pending);
    ui.app.pending->vault.path = real_path;
    EXPECT_FALSE(ui.app.vault);
    ASSERT_TRUE(ui.app.pending);
    EXPECT_EQ(*ui.app.unlock_error, std::string(kMfaStoreFailed));
    // The failed save gave the code back: all ten hashes are still in the pending vault, and the
    // same code opens it below.
    EXPECT_EQ(ui.app.pending->vault.data.mfa->recovery_hashes.size(), 10u);
    wait_out_retry();
    ui.app.pending->stored_at = clock.now();
    confirm(recovery[1], true);
    EXPECT_TRUE(ui.app.vault);
}

TEST_F(MfaFlowTest, UnlockStepTwoThroughThePage) {
    auto [secret, recovery] = start_setup();
    activate_with(code_at(secret));
    ui.app.lock_session();
    ui.frame();
    ASSERT_TRUE(ui.type_into("master-password", kPassword));
    ui.click("Tresor entsperren");
    ASSERT_TRUE(ui.shows("SCHRITT 2 VON 2"));
    ASSERT_TRUE(ui.shows("6-stelliger Authenticator-Code"));

    // Wrong codes: waits of 2, 4, 8, 16 s; the fifth failure returns to step 1.
    const int waits[] = {2, 4, 8, 16};
    for (int wait : waits) {
        // Five digits can never match a six-digit code, so each round fails whatever the time.
        ASSERT_TRUE(ui.type_into("vault-mfa-code", "12345"));
        ui.click("Bestätigen und entsperren");
        EXPECT_TRUE(ui.shows(std::string(kCodeRejected)));
        // The message shows one more than the wait: 3 for the 2 s after the first failure, 17 for
        // the 16 s after the fourth. Advancing by the wait itself is enough for the next try.
        EXPECT_TRUE(ui.shows("Nächster Versuch in " + std::to_string(wait + 1) + " Sekunden."));
        const RecordedItem* button = ui.find("Bestätigen und entsperren", ItemKind::Button);
        ASSERT_TRUE(button);
        EXPECT_FALSE(button->enabled);
        clock.advance(std::chrono::seconds(wait));
        ui.frame();
    }
    ASSERT_TRUE(ui.type_into("vault-mfa-code", "12345"));
    ui.click("Bestätigen und entsperren");
    EXPECT_FALSE(ui.app.pending);
    EXPECT_TRUE(ui.shows(std::string(kCodeRejected) + " Bitte erneut mit dem Master-Passwort beginnen."));
    EXPECT_TRUE(ui.shows("Willkommen zurück."));

    // Recovery unlock through the page lands on Settings.
    clock.advance(std::chrono::seconds(30));
    ui.frame();
    ASSERT_TRUE(ui.type_into("master-password", kPassword));
    ui.click("Tresor entsperren");
    ui.click("Wiederherstellungscode verwenden", ItemKind::Checkbox);
    EXPECT_TRUE(ui.shows("Ein unbenutzter Wiederherstellungscode"));
    ASSERT_TRUE(ui.type_into("vault-mfa-code", recovery[5]));
    // Enter reaches the field because type_into() leaves it active.
    ui.press_enter();
    ASSERT_TRUE(ui.app.vault);
    EXPECT_TRUE(ui.shows("Mit Wiederherstellungscode entsperrt: Du kannst den Handy-Authenticator innerhalb von fünf "
                         "Minuten mit erneuter Eingabe des Master-Passworts zurücksetzen."));
}

// Renders the matrix to an image and has zbarimg read it back, so an independent reader, not this
// program's encoder, judges the result.
TEST(MfaQr, RenderedCodeDecodesToTheSetupLink) {
    auto setup = new_mfa_setup();
    ASSERT_TRUE(setup);
    auto link = mfa_setup_link(kMfaAccountName, setup->secret);
    ASSERT_TRUE(link);
    EXPECT_TRUE(link->view().starts_with("otpauth://totp/Orvens%20Kelvara:Mein%20Tresor?secret="));
    auto matrix = encode_setup_qr(link->view());
    ASSERT_TRUE(matrix);

    // The quiet zone is added on both sides. With 41 modules and a border of 4, n is 49 and the
    // image 196 pixels wide.
    const int scale = 4, n = matrix->size + 2 * kQrQuietZone, side = n * scale;
    test::TempDir dir;
    const auto image = dir / "qr.pgm";
    std::string pgm = "P5\n" + std::to_string(side) + " " + std::to_string(side) + "\n255\n";
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            const int mx = x / scale - kQrQuietZone, my = y / scale - kQrQuietZone;
            // Pixels in the quiet zone give coordinates below 0 or from size upwards; the range
            // tests come first so that at() is called only inside the matrix.
            const bool dark = mx >= 0 && my >= 0 && mx < matrix->size && my < matrix->size && matrix->at(mx, my);
            pgm.push_back(dark ? '\0' : '\xFF');
        }
    test::write_file(image, pgm);
    // -Sdisable turns off every symbology before QR alone is enabled, and --raw leaves out the
    // type prefix, so the output can be compared with the link.
    const std::string command = "zbarimg --quiet --raw -Sdisable -Sqrcode.enable '" + image.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_TRUE(pipe);
    std::string decoded;
    char buffer[256];
    while (std::size_t got = fread(buffer, 1, sizeof buffer, pipe)) decoded.append(buffer, got);
    ASSERT_EQ(pclose(pipe), 0) << "zbarimg could not read the code";
    while (!decoded.empty() && decoded.back() == '\n') decoded.pop_back();
    EXPECT_EQ(decoded, link->view());
}

TEST(MfaQr, LinkRulesAndModuleSize) {
    ProtectedSecret secret = test::secret("JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI");
    auto link = mfa_setup_link("Anna Müller/€", secret);
    ASSERT_TRUE(link);
    // Non-ASCII characters are encoded byte by byte: ü is C3 BC in UTF-8 and becomes %C3%BC, €
    // becomes %E2%82%AC. The slash is escaped too, as %2F.
    EXPECT_EQ(link->view(),
              "otpauth://totp/Orvens%20Kelvara:Anna%20M%C3%BCller%2F%E2%82%AC?secret=JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI"
              "&issuer=Orvens%20Kelvara&algorithm=SHA1&digits=6&period=30");
    // Refused are the colon, which separates issuer and account in the label, a tab, the
    // right-to-left override U+202E, and U+0085, a control character written here as its two UTF-8
    // bytes.
    for (std::string_view bad : {"a:b", "tab\there", "rtl\u202Eevil", "x\xC2\x85y"})
        EXPECT_EQ(mfa_setup_link(bad, secret).error(), "Bitte einen gültigen Kontonamen mit höchstens 256 Bytes verwenden.");
    // The prefix has 15 bytes, so 498 more make 513, one above the limit; the 497 further down
    // make exactly 512.
    EXPECT_EQ(encode_setup_qr("otpauth://totp/" + std::string(498, 'a')).error(),
              "Ungültige oder zu lange QR-Einrichtungsdaten.");
    EXPECT_EQ(encode_setup_qr("https://example.org").error(), "Ungültige oder zu lange QR-Einrichtungsdaten.");
    // Version 20 holds at most 666 bytes at level M; a 512-byte link fits.
    EXPECT_TRUE(encode_setup_qr("otpauth://totp/" + std::string(497, 'a')));
    // 41 modules + 8: 280 points at 1 pixel per point give 5 pixels; 90 points give 1.
    EXPECT_EQ(qr_module_pixels(41, 1.0f, 400.0f), 5);
    EXPECT_EQ(qr_module_pixels(41, 2.0f, 280.0f), 11);
    EXPECT_EQ(qr_module_pixels(41, 1.0f, 90.0f), 1);
    // 0.5 * 280 is 140 pixels, and 140 / 49 gives 2; the given 0.1 would leave 28 pixels, less
    // than one per module.
    EXPECT_EQ(qr_module_pixels(41, 0.1f, 280.0f), 2);  // p counts as at least 0.5
}

}  // namespace
}  // namespace kelvara
