/*
 * Checks codes of the vault's second factor against an MfaState, which verify_second_factor
 * changes when it accepts one. An accepted authenticator code moves last_step forward and an
 * accepted recovery code removes its hash, so the order of calls within a test matters. The last
 * test runs the same check through a backup preview, where the state must not be used up.
 */
#include "vault/vault_mfa.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "totp/totp.hpp"
#include "vault/vault_store.hpp"

namespace kelvara {
namespace {

const std::string kSecret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";
const std::string kRecovery = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Two recovery hashes, so that a test can use one code and still have another left.
MfaState fresh_state() {
    MfaState state;
    state.secret = test::secret(kSecret);
    state.recovery_hashes = {recovery_hash(kRecovery), recovery_hash(std::string(32, 'Q'))};
    return state;
}

// Computes the code at the first second of a 30-second step, so tests can name steps instead of
// times.
std::string code_at(std::uint64_t step) {
    return compute_totp_code(test::secret(kSecret), TotpSettings{}, step * 30)->code;
}

Result<bool> verify(MfaState& state, const std::string& code, std::uint64_t now, bool recovery = false) {
    return verify_second_factor(state, {code, recovery}, now);
}

TEST(SecondFactor, AuthenticatorCodesAreSingleUseAndOrdered) {
    const std::uint64_t step = 57000000;
    // Two seconds into the step, 57000000 * 30 + 2 = 1710000002, so the code of the step before is
    // still accepted.
    const std::uint64_t now = step * 30 + 2;  // early in the step
    MfaState state = fresh_state();

    ASSERT_TRUE(verify(state, code_at(step), now));
    EXPECT_EQ(state.last_step, step);
    EXPECT_EQ(verify(state, code_at(step), now + 5).error(), kCodeRejected) << "same code again";
    // Step - 1 would be inside the time window, as the fresh state below shows. It fails here only
    // because last_step is already at step.
    EXPECT_FALSE(verify(state, code_at(step - 1), now)) << "older than the last accepted";
    EXPECT_TRUE(verify(state, code_at(step + 1), now + 30));
    EXPECT_EQ(state.last_step, step + 1);

    // The previous step's code still works early in a new step, as long as nothing newer was used.
    MfaState other = fresh_state();
    EXPECT_TRUE(verify(other, code_at(step - 1), now));
    // last_step stores the step of the code, not of the clock. The code of the current step
    // therefore stays usable afterwards.
    EXPECT_EQ(other.last_step, step - 1);
    EXPECT_FALSE(verify(other, code_at(step + 2), now)) << "two steps ahead is outside the window";

    // Wrong lengths, a letter and a leading space: authenticator codes are not trimmed before the
    // check.
    for (std::string bad : {"", "12345", "1234567", "12345a", " 123456"})
        EXPECT_EQ(verify(state, bad, now).error(), kCodeRejected) << bad;
}

TEST(SecondFactor, RecoveryCodesNormalisedAndUsedOnce) {
    MfaState state = fresh_state();
    // Hyphens and spaces are dropped and letters upper-cased, which turns this into kRecovery. The
    // time is 0 because recovery codes do not depend on the clock.
    const std::string typed = "abcd-efgh ijkl-mnop-qrst-uvwx-yz23-4567";
    auto used = verify(state, typed, 0, true);
    ASSERT_TRUE(used);
    EXPECT_TRUE(*used);
    EXPECT_EQ(state.recovery_hashes.size(), 1u);
    EXPECT_EQ(verify(state, typed, 0, true).error(), kCodeRejected);
    // The first two end in 1 and 8, which the base32 alphabet lacks. The others have the wrong
    // length; 33 and 31 times Q are near misses of the one code left.
    for (std::string bad : {std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZ234561"), std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZ234568"),
                            std::string(33, 'Q'), std::string(31, 'Q'), std::string(129, ' ')})
        EXPECT_EQ(verify(state, bad, 0, true).error(), kCodeRejected) << bad;
    // Still works after the rejected attempts, so a failed check removes no hash.
    EXPECT_TRUE(verify(state, std::string(32, 'q'), 0, true));
    EXPECT_TRUE(state.recovery_hashes.empty());
}

// The code would match kSecret at step 1, but the stored secret is too short. The error names the
// secret, so the state is checked first.
TEST(SecondFactor, InvalidStateIsRefusedBeforeAnyCode) {
    MfaState state = fresh_state();
    state.secret = test::secret("SHORT");
    EXPECT_EQ(verify(state, code_at(1), 30).error(), "Ungültiger Tresor-2FA-Schlüssel.");
}

TEST(SecondFactor, BackupPreviewChecksTheBackupsOwnState) {
    test::TempDir dir;
    auto vault = *create_vault(dir / "vault.klv", "master-pass", test::kFastKdf);
    vault.data.mfa = fresh_state();
    vault.data.entries.push_back(test::make_entry("e1", "Bank"));
    ASSERT_TRUE(save_vault(vault));
    const auto backup = dir / "backup.klv";
    ASSERT_TRUE(export_backup(vault, backup));
    const std::string bytes = test::read_file(backup);

    // No code at all gets a message asking for one, while a wrong code gets the usual rejection.
    EXPECT_EQ(preview_backup(backup, "master-pass", std::nullopt, {}).error(),
              "Dieses Tresor-Backup benötigt zusätzlich einen Authenticator- oder Wiederherstellungscode.");
    EXPECT_EQ(preview_backup(backup, "master-pass", std::nullopt, {"000000", false}).error().substr(0, 13),
              std::string(kCodeRejected).substr(0, 13));
    // The preview checks against the real clock, so the code must be computed from it too. If a
    // new step begins in between, the code of the previous step still passes.
    const std::uint64_t now = *unix_time_now();
    auto preview = preview_backup(backup, "master-pass", std::nullopt, {code_at(now / 30), false});
    ASSERT_TRUE(preview) << preview.error();
    EXPECT_EQ(preview->entries.size(), 1u);
    // Nothing is written: the same code and the same recovery code work again.
    EXPECT_TRUE(preview_backup(backup, "master-pass", std::nullopt, {code_at(now / 30), false}));
    EXPECT_TRUE(preview_backup(backup, "master-pass", std::nullopt, {kRecovery, true}));
    EXPECT_TRUE(preview_backup(backup, "master-pass", std::nullopt, {kRecovery, true}));
    EXPECT_EQ(test::read_file(backup), bytes);
}

}  // namespace
}  // namespace kelvara
