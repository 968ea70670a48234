/*
 * Turns user input into a protected authenticator key and computes time-based codes from it.
 * parse_totp_input accepts a bare Base32 key or an otpauth link, and both ways end in
 * decode_base32_secret and protect_setup, which keeps the normalised text rather than the raw key.
 * compute_totp_code reveals that text, decodes it again and runs the HMAC for the current period.
 * apply_totp_setup copies a parsed setup into the editor fields. Failures come back as messages
 * for the user.
 */
#include "totp/totp.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <chrono>
#include <vector>

#include "util/text.hpp"

namespace kelvara {

std::string_view totp_algorithm_name(TotpAlgorithm algorithm) {
    switch (algorithm) {
        case TotpAlgorithm::Sha1: return "Sha1";
        case TotpAlgorithm::Sha256: return "Sha256";
        case TotpAlgorithm::Sha512: return "Sha512";
    }
    return "Sha1";
}

std::optional<TotpAlgorithm> parse_totp_algorithm(std::string_view name) {
    if (name == "Sha1") return TotpAlgorithm::Sha1;
    if (name == "Sha256") return TotpAlgorithm::Sha256;
    if (name == "Sha512") return TotpAlgorithm::Sha512;
    return std::nullopt;
}

// The lower bound of 15 also keeps a period of 0 away from the division in compute_totp_code.
Status validate_totp_settings(std::uint64_t period, std::uint8_t digits) {
    if (digits != 6 && digits != 8) return fail("TOTP unterstützt 6 oder 8 Ziffern.");
    if (period < 15 || period > 120) return fail("Die TOTP-Periode muss zwischen 15 und 120 Sekunden liegen.");
    return {};
}

// Collects the key characters first, then checks length, padding and leftover bits, and only then
// decodes. The result holds both the cleaned text and the raw bytes.
Result<DecodedTotpKey> decode_base32_secret(std::string_view text) {
    if (text.size() > 4096) return fail("TOTP-Schlüssel ist zu groß.");
    DecodedTotpKey out;
    // The input length is an upper bound for the cleaned text, so the buffer need not grow while
    // key characters are added.
    out.normalised.reserve(text.size());
    std::size_t padding = 0;
    for (char raw : text) {
        // Keys are often shown in groups, so "abcd efgh" reads as "ABCDEFGH".
        if (raw == '\t' || raw == '\n' || raw == '\f' || raw == '\r' || raw == ' ') continue;
        if (raw == '=') {
            ++padding;
            continue;
        }
        const char c = raw >= 'a' && raw <= 'z' ? static_cast<char>(raw - 'a' + 'A') : raw;
        // Once a '=' was seen, another key character is an error, so padding can stand only at the
        // end.
        if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')) || padding > 0)
            return fail("TOTP-Schlüssel muss gültiges Base32 enthalten (A–Z und 2–7).");
        out.normalised.push_back(c);
    }
    const std::size_t n = out.normalised.size();
    // An early bound in whole groups of eight: 208 characters would be 130 bytes. The exact limit
    // follows below, where 205 characters give 128 bytes and pass.
    if (n > 208) return fail("TOTP-Schlüssel darf höchstens 128 Bytes enthalten.");
    // Indexed by the length modulo 8, this gives the '=' count that fills the last group. With 26
    // characters the remainder is 2 and six are needed. The -1 entries are lengths at which the
    // last character would not complete another byte. Padding may also be left out entirely.
    static constexpr int kPaddingFor[8] = {0, -1, 6, -1, 4, 3, -1, 1};
    if (kPaddingFor[n % 8] < 0) return fail("Ungültige Base32-Schlüssellänge.");
    if (padding != 0 && padding != static_cast<std::size_t>(kPaddingFor[n % 8]))
        return fail("Ungültige Base32-Auffüllzeichen.");
    auto value = [](char c) { return static_cast<unsigned>(c >= 'A' ? c - 'A' : c - '2' + 26); };
    // 26 characters carry 130 bits, which is 16 bytes and 2 leftover bits. Those bits must be
    // zero, otherwise different texts would decode to the same key.
    const unsigned leftover = static_cast<unsigned>((5 * n) % 8);
    if (n > 0 && (value(static_cast<char>(out.normalised.data()[n - 1])) & ((1u << leftover) - 1)) != 0)
        return fail("Base32-Schlüssel enthält ungültige Restbits.");
    const std::size_t bytes = 5 * n / 8;
    // An empty key passes the checks above with n = 0 and is refused here. The shortest accepted
    // key has 16 characters, which are 10 bytes.
    if (bytes < 10 || bytes > 128)
        return fail("TOTP-Schlüssel muss zwischen 10 und 128 Bytes enthalten; empfohlen sind mindestens 16 Bytes (128 Bit).");
    out.key.reserve(bytes);
    unsigned buffer = 0;
    unsigned bits = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Only the lowest `bits` bits still count, and older ones shift out of the top. After two
        // characters 10 bits are held: the upper 8 become a byte and 2 stay for the next round.
        buffer = (buffer << 5) | value(static_cast<char>(out.normalised.data()[i]));
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.key.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    buffer = 0;
    if (out.key.size() != bytes) return fail("Ungültiger Base32-Schlüssel.");
    out.short_secret = bytes < 16;
    return out;
}

namespace {

// Three digits at most, so the value cannot overflow. "0" and "999" pass here and are refused
// later by validate_totp_settings.
Result<std::uint64_t> parse_period(std::string_view text) {
    if (text.empty() || text.size() > 3) return fail("Ungültige TOTP-Periode.");
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return fail("Ungültige TOTP-Periode.");
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// `prefix` must be given in lower case, because only the text is lowered.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && ascii_lower(text.substr(0, prefix.size())) == prefix;
}

// Percent-decoded text in a wiped buffer: link parameters carry the key.
Result<WipedBuffer> percent_decode(std::string_view text) {
    // Decoding never lengthens the text, so its size is enough room.
    WipedBuffer out(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '+' stays a plus sign and does not become a space.
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both hex digits must be present: "%41" becomes 'A', while a trailing "%4" fails.
        auto digits = i + 2 < text.size() ? hex_decode(text.substr(i + 1, 2)) : std::nullopt;
        if (!digits) return fail("Ungültige Prozentkodierung im otpauth-Link.");
        out.push_back(static_cast<char>((*digits)[0]));
        i += 2;
    }
    // Checked on the whole result, because one character may be spread over several escapes.
    if (!is_valid_utf8(out.view())) return fail("Ungültiges UTF-8 im otpauth-Link.");
    return out;
}

// Besides control characters this refuses the Unicode marks that change text direction, which
// could make a name display differently from its content, and the colon, which separates issuer
// and account in a label.
bool has_forbidden_label_character(std::string_view text) {
    bool bad = false;
    for_each_code_point(text, [&](char32_t c) {
        bad = bad || is_control(c) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == ':';
    });
    return bad;
}

constexpr std::string_view kLabelError = "TOTP-Anbieter oder Kontoname ist ungültig oder zu lang.";

// An empty issuer is allowed, since a label may name only the account. The limit counts bytes, not
// characters.
Status check_issuer(std::string_view issuer) {
    if (issuer.size() > 128 || has_forbidden_label_character(issuer)) return fail(std::string(kLabelError));
    return {};
}

Status check_account(std::string_view account) {
    if (account.empty() || account.size() > 256 || has_forbidden_label_character(account))
        return fail(std::string(kLabelError));
    return {};
}

// Protects the Base32 text and not the decoded bytes, because the editor field and
// compute_totp_code both start from the text.
Result<TotpSetup> protect_setup(const DecodedTotpKey& key, TotpSettings settings, std::string issuer, std::string account) {
    auto secret = ProtectedSecret::protect(key.normalised.view());
    if (!secret) return fail("TOTP-Schlüssel konnte nicht im Speicher geschützt werden.");
    return TotpSetup{std::move(*secret), std::move(issuer), std::move(account), settings, key.short_secret};
}

// Works from the outside in: scheme, label, parameters, then the key. Names and values are decoded
// only after splitting, so an escaped '&' or '=' inside a value does not split it.
Result<TotpSetup> parse_link(std::string_view link) {
    if (!starts_with_ignoring_case(link, "otpauth://totp/"))
        return fail("Nur otpauth://totp-Links werden unterstützt; HOTP und andere Verfahren sind nicht zulässig.");
    if (link.find('#') != std::string_view::npos || has_control_character(link)) return fail("Ungültiger otpauth-Link.");
    const std::string_view rest = link.substr(15);
    const std::size_t question = rest.find('?');
    if (question == std::string_view::npos) return fail("Im otpauth-Link fehlen die TOTP-Parameter.");
    const std::string_view raw_label = rest.substr(0, question);
    const std::string_view query = rest.substr(question + 1);
    if (raw_label.empty() || raw_label.find('/') != std::string_view::npos || query.empty())
        return fail("Ungültiger TOTP-Kontoname oder fehlende Parameter.");

    auto label = percent_decode(raw_label);
    if (!label) return fail(label.error());
    std::string issuer, account;
    // "Shop:anna" gives issuer "Shop" and account "anna". Only the first colon splits, so a second
    // one stays in the account and check_account refuses it.
    if (const std::size_t colon = label->view().find(':'); colon != std::string_view::npos) {
        issuer = std::string(trim(label->view().substr(0, colon)));
        account = std::string(trim(label->view().substr(colon + 1)));
    } else {
        account = std::string(trim(label->view()));
    }
    if (auto ok = check_issuer(issuer); !ok) return fail(ok.error());
    if (auto ok = check_account(account); !ok) return fail(ok.error());

    // Every piece is split and decoded before any name or value is judged, so a later
    // malformed piece is reported with its own message.
    struct Parameter {
        WipedBuffer name, value;
    };
    std::vector<Parameter> parameters;
    std::size_t start = 0;
    // `<=` lets an empty piece after a trailing '&' be seen and refused. After the last piece,
    // start is set past the end to leave the loop.
    while (start <= query.size()) {
        const std::size_t amp = query.find('&', start);
        const std::string_view piece = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
        start = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
        const std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) return fail("Ungültiger TOTP-Parameter.");
        auto name = percent_decode(piece.substr(0, eq));
        if (!name) return fail(name.error());
        auto value = percent_decode(piece.substr(eq + 1));
        if (!value) return fail(value.error());
        parameters.push_back({std::move(*name), std::move(*value)});
    }

    // Unset optionals tell a missing parameter from a given one, which serves both the duplicate
    // check and the defaults.
    std::optional<WipedBuffer> secret;
    std::optional<std::string> issuer_param;
    std::optional<TotpAlgorithm> algorithm;
    std::optional<std::uint8_t> digits;
    std::optional<std::uint64_t> period;
    for (auto& [name, value] : parameters) {
        const std::string_view n = name.view();
        const std::string_view v = value.view();
        const auto duplicate = [] { return fail("Der otpauth-Link enthält doppelte Parameter."); };
        if (n == "secret") {
            if (secret) return duplicate();
            // Moved and not copied into a plain string, so the key stays in a wiped buffer.
            secret = std::move(value);
        } else if (n == "issuer") {
            if (issuer_param) return duplicate();
            if (auto ok = check_issuer(v); !ok) return fail(ok.error());
            issuer_param = std::string(v);
        } else if (n == "algorithm") {
            if (algorithm) return duplicate();
            const std::string lowered = ascii_lower(v);
            if (lowered == "sha1") algorithm = TotpAlgorithm::Sha1;
            else if (lowered == "sha256") algorithm = TotpAlgorithm::Sha256;
            else if (lowered == "sha512") algorithm = TotpAlgorithm::Sha512;
            else return fail("TOTP unterstützt SHA1, SHA256 oder SHA512.");
        } else if (n == "digits") {
            if (digits) return duplicate();
            if (v != "6" && v != "8") return fail("TOTP unterstützt 6 oder 8 Ziffern.");
            digits = static_cast<std::uint8_t>(v[0] - '0');
        } else if (n == "period") {
            if (period) return duplicate();
            auto p = parse_period(v);
            if (!p) return fail(p.error());
            period = *p;
        } else {
            return fail("Der otpauth-Link enthält einen nicht unterstützten Parameter.");
        }
    }
    // Missing parameters take the fixed defaults and not the settings currently in the editor.
    const TotpSettings settings{algorithm.value_or(TotpAlgorithm::Sha1), digits.value_or(6), period.value_or(30)};
    if (auto ok = validate_totp_settings(settings.period, settings.digits); !ok) return fail(ok.error());
    // The issuer may stand in the label, in the parameter or in both, but two that differ are an
    // error. The comparison is exact, including case.
    if (!issuer.empty() && issuer_param && *issuer_param != issuer)
        return fail("Die beiden Anbieterangaben im otpauth-Link stimmen nicht überein.");
    if (issuer_param) issuer = *issuer_param;
    if (!secret) return fail("Im otpauth-Link fehlt der geheime Schlüssel.");
    auto key = decode_base32_secret(secret->view());
    if (!key) return fail(key.error());
    return protect_setup(*key, settings, std::move(issuer), std::move(account));
}

const EVP_MD* digest_of(TotpAlgorithm algorithm) {
    switch (algorithm) {
        case TotpAlgorithm::Sha1: return EVP_sha1();
        case TotpAlgorithm::Sha256: return EVP_sha256();
        case TotpAlgorithm::Sha512: return EVP_sha512();
    }
    return EVP_sha1();
}

}  // namespace

// A link brings its own settings, so `current` is checked and used only for a bare key.
Result<TotpSetup> parse_totp_input(std::string_view input, const TotpSettings& current) {
    if (input.size() > 4096) return fail("TOTP-Eingabe ist zu groß (maximal 4 KiB).");
    const std::string_view text = trim(input);
    if (text.empty()) return fail("Bitte einen TOTP-Schlüssel oder otpauth-Link eingeben.");
    if (starts_with_ignoring_case(text, "otpauth://")) return parse_link(text);
    if (auto ok = validate_totp_settings(current.period, current.digits); !ok) return fail(ok.error());
    auto key = decode_base32_secret(text);
    if (!key) return fail(key.error());
    return protect_setup(*key, current, {}, {});
}

// The stored text is decoded for each code, so the raw key exists only during this call.
Result<TotpCode> compute_totp_code(const ProtectedSecret& secret, const TotpSettings& settings, std::uint64_t unix_time) {
    if (auto ok = validate_totp_settings(settings.period, settings.digits); !ok) return fail(ok.error());
    auto text = secret.reveal();
    if (!text) return fail("TOTP-Schlüssel konnte nicht im Speicher geöffnet werden.");
    auto key = decode_base32_secret(text->view());
    if (!key) return fail(key.error());
    if (!key->short_secret && (settings.digits < 6 || settings.digits > 8 || settings.period == 0))
        return fail("Ungültige TOTP-Einstellungen oder Schlüssellänge.");

    // Counts whole periods since the epoch: at second 59 with a period of 30 the counter is 1, and
    // at second 60 it is 2.
    std::uint64_t counter = unix_time / settings.period;
    std::array<unsigned char, 8> message{};
    // Writes the counter with the highest byte first, as the HMAC input requires, filling from the
    // end.
    for (int i = 7; i >= 0; --i, counter >>= 8) message[static_cast<std::size_t>(i)] = static_cast<unsigned char>(counter);
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int mac_size = 0;
    if (!HMAC(digest_of(settings.algorithm), key->key.data(), static_cast<int>(key->key.size()), message.data(),
              message.size(), mac.data(), &mac_size))
        return fail("TOTP-Schlüssel konnte nicht im Speicher geöffnet werden.");
    // The low four bits of the last MAC byte choose where four bytes are read. The highest offset
    // is 15, so byte 18 is the last one touched, and the shortest MAC, SHA-1, has 20.
    const unsigned offset = mac[mac_size - 1] & 0x0F;
    // Masking the top bit keeps the value below 2^31, so no sign question arises.
    const std::uint32_t value = ((mac[offset] & 0x7Fu) << 24) | (mac[offset + 1] << 16) | (mac[offset + 2] << 8) | mac[offset + 3];
    wipe(mac.data(), mac.size());
    std::uint32_t modulus = 1;
    for (int i = 0; i < settings.digits; ++i) modulus *= 10;
    // With six digits, 12000345 modulo 1000000 leaves 345, which is padded to "000345".
    std::string code = std::to_string(value % modulus);
    code.insert(0, settings.digits - code.size(), '0');
    // The remaining time runs from the full period down to 1 and is never 0: at second 59 one
    // second is left, at second 60 again 30.
    return TotpCode{std::move(code), settings.period - unix_time % settings.period, settings.period, key->short_secret};
}

// A clock set before 1970 would turn into a huge unsigned value, so it is refused.
Result<std::uint64_t> unix_time_now() {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (seconds < 0) return fail("Bitte die Systemzeit korrigieren.");
    return static_cast<std::uint64_t>(seconds);
}

// The secret is revealed first, so a failure leaves every editor field as it was.
Result<bool> apply_totp_setup(const TotpSetup& setup, TotpEditorFields fields) {
    auto normalised = setup.secret.reveal();
    if (!normalised) return fail("Einrichtungsschlüssel konnte nicht geöffnet werden.");
    fields.totp_input.assign(normalised->view());
    fields.settings = setup.settings;
    // Key and settings are always replaced, but user name and title only when blank, so text the
    // user typed survives. Without an issuer the account also serves as the title.
    if (trim(fields.username).empty()) fields.username = setup.account;
    if (trim(fields.title).empty()) fields.title = setup.issuer.empty() ? setup.account : setup.issuer;
    return setup.short_secret;
}

}  // namespace kelvara
