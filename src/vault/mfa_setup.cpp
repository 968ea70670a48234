/*
 * Replaces a vault's second factor, draws the secret and recovery codes for a new one, and builds
 * the otpauth link that hands the secret to an authenticator app. new_mfa_setup touches no vault;
 * store_mfa is the step that changes one and saves it. Secret text is built in a WipedBuffer and
 * then kept as a ProtectedSecret.
 */
#include "vault/mfa_setup.hpp"

#include "platform/random.hpp"
#include "util/text.hpp"
#include "vault/vault_store.hpp"

namespace kelvara {

Status store_mfa(UnlockedVault& vault, std::optional<MfaState> state) {
    // save_vault works on the vault itself, so the new state must be in place before the call; the
    // old one is held here for a failed save. An empty state removes the second factor.
    std::optional<MfaState> previous = std::exchange(vault.data.mfa, std::move(state));
    if (!save_vault(vault)) {
        vault.data.mfa = std::move(previous);
        return fail(std::string(kMfaStoreFailed));
    }
    return {};
}

WipedBuffer base32_encode(std::span<const std::uint8_t> bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    WipedBuffer out((bytes.size() * 8 + 4) / 5);
    std::uint32_t bits = 0;
    int count = 0;
    for (std::uint8_t b : bytes) {
        // Bits already written move up and out of the word, and the mask 31 hides them. At most 4
        // unread bits are left when a byte comes in, so count stays at 12 or below.
        bits = (bits << 8) | b;
        count += 8;
        while (count >= 5) {
            out.push_back(kAlphabet[(bits >> (count - 5)) & 31]);
            count -= 5;
        }
    }
    // Left-over bits are filled up with zeros on the right. The single byte 0xFF writes '7' and
    // leaves 3 bits; 111 becomes 11100 = 28, which is '4', so the result is "74".
    if (count > 0) out.push_back(kAlphabet[(bits << (5 - count)) & 31]);
    bits = 0;
    return out;
}

Result<MfaSetupData> new_mfa_setup() {
    MfaSetupData setup;
    std::array<std::uint8_t, 20> raw{};
    if (!platform::fill_random(raw)) return fail("Zufallsquelle für die 2FA-Einrichtung nicht verfügbar.");
    WipedBuffer encoded = base32_encode(raw);
    wipe(raw.data(), raw.size());
    auto secret = ProtectedSecret::protect(encoded.view());
    if (!secret) return fail("2FA-Schlüssel konnte nicht im Speicher geschützt werden.");
    setup.secret = std::move(*secret);

    // A repeated code is drawn again without counting, so the loop ends with ten different ones,
    // and each code has its hash at the same index.
    while (setup.recovery_codes.size() < 10) {
        if (!platform::fill_random(raw)) return fail("Zufallsquelle für Wiederherstellungscodes nicht verfügbar.");
        WipedBuffer code = base32_encode(raw);
        wipe(raw.data(), raw.size());
        // The hash is taken from the 32 bare characters, not from the dashed form kept for
        // display.
        const RecoveryHash hash = recovery_hash(code.view());
        bool repeated = false;
        for (const auto& earlier : setup.recovery_hashes) repeated = repeated || earlier == hash;
        if (repeated) continue;
        WipedBuffer display(39);
        for (std::size_t i = 0; i < 32; i += 4) {
            if (i > 0) display.push_back('-');
            display.append(code.view().substr(i, 4));
        }
        auto kept = ProtectedSecret::protect(display.view());
        if (!kept) return fail("2FA-Schlüssel konnte nicht im Speicher geschützt werden.");
        setup.recovery_codes.push_back(std::move(*kept));
        setup.recovery_hashes.push_back(hash);
    }
    return setup;
}

namespace {

// The two ranges are Unicode's bidirectional embedding, override and isolate marks, which can show
// a name in another order than it is stored. The colon separates issuer and account in the link's
// label.
bool refused_account_character(char32_t c) {
    return is_control(c) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == ':';
}

void append_percent_encoded(WipedBuffer& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char ch : text) {
        // Without the cast a byte from 0x80 up could be negative and index in front of kHex. "ü"
        // is the bytes C3 BC and comes out as "%C3%BC".
        const auto c = static_cast<unsigned char>(ch);
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (keep) {
            out.push_back(ch);
        } else {
            const char escaped[3] = {'%', kHex[c >> 4], kHex[c & 15]};
            out.append(escaped, 3);
        }
    }
}

}  // namespace

Status check_setup_link(std::string_view link) {
    if (link.size() > 512 || !link.starts_with("otpauth://totp/") || !is_valid_utf8(link) ||
        has_control_character(link))
        return fail("Ungültige oder zu lange QR-Einrichtungsdaten.");
    return {};
}

Result<WipedBuffer> mfa_setup_link(std::string_view account, const ProtectedSecret& secret) {
    bool account_ok = account.size() <= 256 && is_valid_utf8(account);
    if (account_ok)
        for_each_code_point(account, [&](char32_t c) { account_ok = account_ok && !refused_account_character(c); });
    if (!account_ok) return fail("Bitte einen gültigen Kontonamen mit höchstens 256 Bytes verwenden.");
    auto key = secret.reveal();
    if (!key) return fail("2FA-Schlüssel konnte nicht im Speicher geöffnet werden.");
    WipedBuffer link(600);
    link.append("otpauth://totp/Orvens%20Kelvara:");
    append_percent_encoded(link, account);
    link.append("?secret=");
    link.append(key->view());
    link.append("&issuer=Orvens%20Kelvara&algorithm=SHA1&digits=6&period=30");
    if (auto ok = check_setup_link(link.view()); !ok) return fail(ok.error());
    return link;
}

}  // namespace kelvara
