/*
 * Decides whether a second factor is accepted for the vault and records its use in the caller's
 * MfaState. Every check goes through verify_second_factor, which first validates the whole state
 * and then takes the recovery or the authenticator path. Both paths change the state only on
 * acceptance: one moves last_step forward, the other erases the matched hash. That change lives in
 * memory alone, so a code counts as spent only once the caller stores the state.
 */
#include "vault/vault_mfa.hpp"

#include <sodium.h>

#include "totp/totp.hpp"

namespace kelvara {

// The limit on last_step keeps step * 30 within 64 bits: 614891469123651720 * 30 is
// 18446744073709551600, just below 2^64. Two equal recovery hashes are refused because a used code
// erases a single entry, so its twin would let the same code through again.
Status validate_mfa(const MfaState& state) {
    if (state.version != 1 || state.recovery_hashes.size() > 10 ||
        (state.last_step && *state.last_step > kMaxMfaLastStep))
        return fail("Ungültige oder nicht unterstützte Tresor-2FA-Konfiguration.");
    auto secret = state.secret.reveal();
    if (!secret) return fail("2FA-Schlüssel konnte nicht im Speicher geöffnet werden.");
    bool base32 = secret->size() == 32;
    for (char c : secret->view()) base32 = base32 && ((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'));
    if (!base32) return fail("Ungültiger Tresor-2FA-Schlüssel.");
    for (std::size_t i = 0; i < state.recovery_hashes.size(); ++i)
        for (std::size_t j = i + 1; j < state.recovery_hashes.size(); ++j)
            if (sodium_memcmp(state.recovery_hashes[i].data(), state.recovery_hashes[j].data(), 32) == 0)
                return fail("Ungültige Wiederherstellungscodes in der Tresor-2FA-Konfiguration.");
    return {};
}

namespace {

// Fixed for ever: stored hashes of existing vaults depend on it.
constexpr std::string_view kRecoveryLabel = "orvens-kelvara/vault-mfa-recovery/v1.0";
static_assert(kRecoveryLabel.size() == 38);

bool equal_in_constant_time(std::string_view a, std::string_view b) {
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<bool> verify_authenticator_code(MfaState& state, std::string_view code, std::uint64_t now) {
    bool digits = code.size() == 6;
    for (char c : code) digits = digits && c >= '0' && c <= '9';
    if (!digits) return fail(std::string(kCodeRejected));
    auto code_of_step = [&](std::uint64_t step) -> Result<std::string> {
        auto computed = compute_totp_code(state.secret, TotpSettings{}, step * 30);
        if (!computed) return fail(computed.error());
        return std::move(computed->code);
    };
    // With now = 1000, t is 33 and the steps tried are 32, 33 and 34, which begin at seconds 960,
    // 990 and 1020.
    const std::uint64_t t = now / 30;
    bool same_as_last = false;
    if (state.last_step) {
        auto last = code_of_step(*state.last_step);
        if (!last) return fail(last.error());
        same_as_last = equal_in_constant_time(code, *last);
    }
    std::optional<std::uint64_t> accepted;
    // Every candidate is computed, whichever matches, so timing tells nothing.
    for (std::uint64_t h : {t - 1, t, t + 1}) {
        // In the first 30 seconds t is 0 and t - 1 wraps round to the largest 64-bit value, so
        // that candidate is left out.
        if (h == t - 1 && now < 30) continue;
        auto candidate = code_of_step(h);
        if (!candidate) return fail(candidate.error());
        const bool matches = equal_in_constant_time(code, *candidate);
        const bool newer = !state.last_step || h > *state.last_step;
        // Neighbouring steps can yield the same six digits by chance. If the code equals that of
        // last_step, say 100, steps 101 and 102 are refused too, since the input may be the old
        // code again; from 103 on it counts as new.
        const bool not_a_twin = !state.last_step || h > *state.last_step + 2 || !same_as_last;
        if (newer && matches && not_a_twin) accepted = h;
    }
    if (!accepted) return fail(std::string(kCodeRejected));
    state.last_step = accepted;
    return false;
}

Result<bool> verify_recovery_code(MfaState& state, std::string_view input) {
    if (input.size() > 128) return fail(std::string(kCodeRejected));
    char kept[32];
    std::size_t count = 0;
    bool valid = true;
    for (char c : input) {
        if (c == ' ' || c == '-' || c == '\t' || c == '\n' || c == '\f' || c == '\r') continue;
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        // The test for count == 32 comes before the write below, so a 33rd character ends the loop
        // instead of running past kept.
        if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')) || count == 32) {
            valid = false;
            break;
        }
        kept[count++] = c;
    }
    if (!valid || count != 32) {
        wipe(kept, sizeof kept);
        return fail(std::string(kCodeRejected));
    }
    RecoveryHash hash = recovery_hash(std::string_view(kept, 32));
    wipe(kept, sizeof kept);
    std::optional<std::size_t> match;
    // Runs through the whole list without stopping at a hit, so the time taken does not show which
    // entry matched.
    for (std::size_t i = 0; i < state.recovery_hashes.size(); ++i)
        if (sodium_memcmp(hash.data(), state.recovery_hashes[i].data(), hash.size()) == 0) match = i;
    if (!match) return fail(std::string(kCodeRejected));
    state.recovery_hashes.erase(state.recovery_hashes.begin() + static_cast<std::ptrdiff_t>(*match));
    return true;
}

}  // namespace

RecoveryHash recovery_hash(std::string_view code32) {
    crypto_hash_sha256_state sha;
    crypto_hash_sha256_init(&sha);
    crypto_hash_sha256_update(&sha, reinterpret_cast<const unsigned char*>(kRecoveryLabel.data()), kRecoveryLabel.size());
    const unsigned char zero = 0;
    // The zero byte marks where the label ends, so label and code cannot run into each other.
    crypto_hash_sha256_update(&sha, &zero, 1);
    crypto_hash_sha256_update(&sha, reinterpret_cast<const unsigned char*>(code32.data()), code32.size());
    RecoveryHash hash{};
    crypto_hash_sha256_final(&sha, hash.data());
    return hash;
}

Result<bool> verify_second_factor(MfaState& state, const SecondFactorInput& input, std::uint64_t now) {
    // Must come first: the authenticator path multiplies last_step by 30 and relies on the limit
    // checked here.
    if (auto valid = validate_mfa(state); !valid) return fail(valid.error());
    return input.recovery ? verify_recovery_code(state, input.code) : verify_authenticator_code(state, input.code, now);
}

}  // namespace kelvara
