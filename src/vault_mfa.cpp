/*
 * Checks a second-factor state without changing it: version, hash count and step limit first, then
 * the revealed secret's length and alphabet, and last that no recovery hash occurs twice; the
 * first failing check decides the returned text.
 */
#include "vault_mfa.hpp"

#include <sodium.h>

namespace kelvara {

Status validate_mfa(const MfaState& state) {
    if (state.version != 1 || state.recovery_hashes.size() > 10 ||
        (state.last_step && *state.last_step > kMaxMfaLastStep))
        return fail("Ungültige oder nicht unterstützte Tresor-2FA-Konfiguration.");
    auto secret = state.secret.reveal();
    if (!secret) return fail("2FA-Schlüssel konnte nicht im Speicher geöffnet werden.");
    bool base32 = secret->size() == 32;
    for (char c : secret->view()) base32 = base32 && ((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'));
    if (!base32) return fail("Ungültiger Tresor-2FA-Schlüssel.");
    // Compares each pair once, so ten hashes take at most 45 comparisons; an empty list passes.
    for (std::size_t i = 0; i < state.recovery_hashes.size(); ++i)
        for (std::size_t j = i + 1; j < state.recovery_hashes.size(); ++j)
            if (sodium_memcmp(state.recovery_hashes[i].data(), state.recovery_hashes[j].data(), 32) == 0)
                return fail("Ungültige Wiederherstellungscodes in der Tresor-2FA-Konfiguration.");
    return {};
}

}  // namespace kelvara
