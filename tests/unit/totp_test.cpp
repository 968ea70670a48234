/*
 * Checks TOTP code generation, Base32 key decoding, setup-link parsing and the filling of editor
 * fields, mostly through tables of inputs with the exact German error text expected. Code
 * generation gets its keys through a small local Base32 encoder, so raw byte keys can be fed in as
 * text secrets. In the key and link tables an empty error string means the input must be accepted.
 * Several rows break more than one rule, so they also pin the order in which the checks run;
 * reordering checks in the parser can fail a test even when the same inputs are rejected.
 */
#include "totp/totp.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace kelvara {
namespace {

// Encodes without '=' padding, which the decoder accepts. For example, 20 bytes are 160 bits and
// give exactly 32 characters, while 32 bytes are 256 bits and give 51 characters plus one for the
// last bit.
std::string base32_of(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string out;
    // At most 4 bits wait between bytes, so 12 live bits are the maximum. Older bits shift out of
    // the unsigned buffer harmlessly, and the mask with 31 hides those still above the current
    // group.
    unsigned buffer = 0, bits = 0;
    for (unsigned char c : bytes) {
        buffer = (buffer << 8) | c;
        bits += 8;
        while (bits >= 5) out.push_back(kAlphabet[(buffer >> (bits -= 5)) & 31]);
    }
    // Leftover bits move to the top of a final 5-bit group with zeros below. The decoder rejects
    // nonzero spare bits, so this zero fill matters.
    if (bits) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
    return out;
}

TEST(Totp, Rfc6238Vectors) {
    const std::string sha1_key = "12345678901234567890";
    const std::string sha256_key = "12345678901234567890123456789012";
    // Repeating ten digits stops at 70 characters; the resize cuts that to 64, so the key ends in
    // "1234".
    std::string sha512_key;
    while (sha512_key.size() < 64) sha512_key += "1234567890";
    sha512_key.resize(64);
    struct Case {
        std::uint64_t time;
        TotpAlgorithm algorithm;
        const char* code;
    };
    // Time 59 falls in 30-second step 1. The value 20000000000 does not fit in 32 bits, so that
    // row fails if the time is narrowed on the way.
    const Case cases[] = {
        {59, TotpAlgorithm::Sha1, "94287082"},          {59, TotpAlgorithm::Sha256, "46119246"},
        {59, TotpAlgorithm::Sha512, "90693936"},        {1111111109, TotpAlgorithm::Sha1, "07081804"},
        {1111111109, TotpAlgorithm::Sha256, "68084774"}, {1111111109, TotpAlgorithm::Sha512, "25091201"},
        {2000000000, TotpAlgorithm::Sha1, "69279037"},  {20000000000, TotpAlgorithm::Sha512, "47863826"},
    };
    for (const auto& c : cases) {
        const std::string& key = c.algorithm == TotpAlgorithm::Sha1     ? sha1_key
                                 : c.algorithm == TotpAlgorithm::Sha256 ? sha256_key
                                                                        : sha512_key;
        // The settings are algorithm, digits and period, in that order.
        auto code = compute_totp_code(test::secret(base32_of(key)), {c.algorithm, 8, 30}, c.time);
        ASSERT_TRUE(code) << code.error();
        EXPECT_EQ(code->code, c.code) << c.time;
    }
    const auto secret = test::secret(base32_of(sha1_key));
    // The remaining time runs from 30 down to 1 and is not 0 at a boundary: 59 % 30 is 29, leaving
    // 1, while 60 % 30 is 0 and starts a full period.
    EXPECT_EQ(compute_totp_code(secret, {}, 59)->remaining, 1u);
    EXPECT_EQ(compute_totp_code(secret, {}, 60)->remaining, 30u);
    // Default settings give six digits, the tail of the eight-digit code 94287082 for the same key
    // and time.
    EXPECT_EQ(compute_totp_code(secret, {}, 59)->code, "287082");
    EXPECT_EQ(compute_totp_code(secret, {TotpAlgorithm::Sha1, 7, 30}, 59).error(), "TOTP unterstützt 6 oder 8 Ziffern.");
}

TEST(Totp, Base32KeyRules) {
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
    };
    const std::string length = "Ungültige Base32-Schlüssellänge.";
    const std::string range =
        "TOTP-Schlüssel muss zwischen 10 und 128 Bytes enthalten; empfohlen sind mindestens 16 Bytes (128 Bit).";
    // Length decides most rows. 18 characters carry 90 bits, or 11 bytes and 2 spare bits: 'B' (1)
    // and 'C' (2) set a spare bit, 'E' (4) does not. 15 characters give only 9 bytes, 205 give 128
    // and 207 give 129. 209 characters must report the size limit, although 209 % 8 = 1 is also an
    // impossible length, as with 17.
    const Case cases[] = {
        {"jbsw y3dp ehpk 3pxp", ""},
        {std::string(16, 'A') + "======", "Ungültige Base32-Auffüllzeichen."},
        {std::string(18, 'A') + "======", ""},
        {std::string(18, 'A') + "===", "Ungültige Base32-Auffüllzeichen."},
        {std::string(17, 'A'), length},
        {std::string(17, 'A') + "B", "Base32-Schlüssel enthält ungültige Restbits."},
        {std::string(17, 'A') + "C", "Base32-Schlüssel enthält ungültige Restbits."},
        {std::string(17, 'A') + "E", ""},
        {std::string(15, 'A'), range},
        {std::string(205, 'A'), ""},
        {std::string(207, 'A'), range},
        {std::string(208, 'A'), range},
        {std::string(209, 'A'), "TOTP-Schlüssel darf höchstens 128 Bytes enthalten."},
        {"JBSWY3DPEHPK3PX1", "TOTP-Schlüssel muss gültiges Base32 enthalten (A–Z und 2–7)."},
        {"JBSWY3DP=EHPK3PXP", "TOTP-Schlüssel muss gültiges Base32 enthalten (A–Z und 2–7)."},
        {std::string(4097, 'A'), "TOTP-Schlüssel ist zu groß."},
    };
    for (const auto& c : cases) {
        auto key = decode_base32_secret(c.text);
        // The input is cut to 20 characters so that a failure on the 4097-character row stays
        // readable.
        EXPECT_EQ(key ? std::string() : key.error(), c.error) << c.text.size() << " " << c.text.substr(0, 20);
    }
    auto spaced = decode_base32_secret("jbsw y3dp ehpk 3pxp");
    // Normalising drops the spaces and raises the case. The 16 characters hold 80 bits, so the
    // 10-byte key is accepted but flagged as short, being under the recommended 16 bytes.
    EXPECT_EQ(spaced->normalised.view(), "JBSWY3DPEHPK3PXP");
    EXPECT_EQ(spaced->key.size(), 10u);
    EXPECT_TRUE(spaced->short_secret);
}

TEST(Totp, LinkRules) {
    const std::string key = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
    struct Case {
        std::string link;
        std::string error;
    };
    // Scheme and type ignore case, but parameter names do not, so "Secret" is unsupported. A raw
    // slash in the label fails while %2F passes, so the path is checked before decoding. A period
    // of 121 is out of range, whereas 1000 is already malformed. The 4095-letter row has two
    // leading spaces, making 4097 bytes: size is measured before trimming.
    const Case cases[] = {
        {"OTPAUTH://TOTP/ACME:alice?secret=" + key, ""},
        {"otpauth://hotp/ACME:alice?secret=" + key, "Nur otpauth://totp-Links werden unterstützt; HOTP und andere Verfahren sind nicht zulässig."},
        {"otpauth://totp/ACME:alice?secret=" + key + "#x", "Ungültiger otpauth-Link."},
        {"otpauth://totp/ACME:alice", "Im otpauth-Link fehlen die TOTP-Parameter."},
        {"otpauth://totp/a/b?secret=" + key, "Ungültiger TOTP-Kontoname oder fehlende Parameter."},
        {"otpauth://totp/a%2Fb?secret=" + key, ""},
        {"otpauth://totp/alice?", "Ungültiger TOTP-Kontoname oder fehlende Parameter."},
        {"otpauth://totp/alice?secret=" + key + "&", "Ungültiger TOTP-Parameter."},
        // Every piece is split and decoded before any name is judged.
        {"otpauth://totp/alice?color=red&secret=" + key + "&x", "Ungültiger TOTP-Parameter."},
        {"otpauth://totp/alice?digits=7&issuer=%ZZ&secret=" + key, "Ungültige Prozentkodierung im otpauth-Link."},
        {"otpauth://totp/alice?secret=" + key + "&secret=" + key + "&issuer=%FF", "Ungültiges UTF-8 im otpauth-Link."},
        {"otpauth://totp/alice?Secret=" + key, "Der otpauth-Link enthält einen nicht unterstützten Parameter."},
        {"otpauth://totp/alice?secret=" + key + "&secret=" + key, "Der otpauth-Link enthält doppelte Parameter."},
        {"otpauth://totp/ACME:alice?secret=" + key + "&issuer=Other", "Die beiden Anbieterangaben im otpauth-Link stimmen nicht überein."},
        {"otpauth://totp/ACME:alice?secret=" + key + "&issuer=", "Die beiden Anbieterangaben im otpauth-Link stimmen nicht überein."},
        {"otpauth://totp/ACME:?secret=" + key, "TOTP-Anbieter oder Kontoname ist ungültig oder zu lang."},
        {"otpauth://totp/ACME:alice:x?secret=" + key, "TOTP-Anbieter oder Kontoname ist ungültig oder zu lang."},
        {"otpauth://totp/%ZZ?secret=" + key, "Ungültige Prozentkodierung im otpauth-Link."},
        {"otpauth://totp/%FF?secret=" + key, "Ungültiges UTF-8 im otpauth-Link."},
        {"otpauth://totp/alice?secret=" + key + "&period=15", ""},
        {"otpauth://totp/alice?secret=" + key + "&period=120", ""},
        {"otpauth://totp/alice?secret=" + key + "&period=14", "Die TOTP-Periode muss zwischen 15 und 120 Sekunden liegen."},
        {"otpauth://totp/alice?secret=" + key + "&period=121", "Die TOTP-Periode muss zwischen 15 und 120 Sekunden liegen."},
        {"otpauth://totp/alice?secret=" + key + "&period=1000", "Ungültige TOTP-Periode."},
        {"otpauth://totp/alice?secret=" + key + "&period=+30", "Ungültige TOTP-Periode."},
        {"otpauth://totp/alice?secret=" + key + "&digits=06", "TOTP unterstützt 6 oder 8 Ziffern."},
        {"otpauth://totp/alice?secret=" + key + "&algorithm=md5", "TOTP unterstützt SHA1, SHA256 oder SHA512."},
        {"otpauth://totp/alice?issuer=ACME", "Im otpauth-Link fehlt der geheime Schlüssel."},
        {"  " + std::string(4095, 'A'), "TOTP-Eingabe ist zu groß (maximal 4 KiB)."},
        {" \t ", "Bitte einen TOTP-Schlüssel oder otpauth-Link eingeben."},
    };
    for (const auto& c : cases) {
        auto setup = parse_totp_input(c.link, {});
        EXPECT_EQ(setup ? std::string() : setup.error(), c.error) << c.link;
    }
    // An encoded colon still separates issuer from account, and the algorithm name is matched
    // without regard to case.
    auto split = parse_totp_input("otpauth://totp/ACME%3Aalice?secret=" + key + "&algorithm=sha256&digits=8&period=60", {});
    ASSERT_TRUE(split);
    EXPECT_EQ(split->issuer, "ACME");
    EXPECT_EQ(split->account, "alice");
    EXPECT_EQ(split->settings, (TotpSettings{TotpAlgorithm::Sha256, 8, 60}));
    // With no issuer in the label, the parameter supplies it and there is nothing to contradict.
    auto other = parse_totp_input("otpauth://totp/alice?secret=" + key + "&issuer=Other", {});
    EXPECT_EQ(other->issuer, "Other");
}

TEST(Totp, ApplyFillsEmptyEditorFields) {
    const auto setup = *parse_totp_input("otpauth://totp/ACME:alice?secret=jbakq3syrdoz7pza", {});
    struct Case {
        std::string title, username, want_title, want_username;
    };
    // A title of one space counts as empty and is replaced by the issuer; text already typed in
    // either field is kept.
    for (const auto& c : {Case{"Mein Konto", "", "Mein Konto", "alice"}, Case{" ", "", "ACME", "alice"},
                          Case{"", "bob", "ACME", "bob"}}) {
        SecretText input;
        // Starting from non-default settings shows that applying a link without parameters resets
        // them to the defaults instead of leaving them alone.
        TotpSettings settings{TotpAlgorithm::Sha512, 8, 60};
        std::string title = c.title, username = c.username;
        // The username comes before the title. Both are strings, so swapping them would still
        // compile. The result tells whether the key is short, true here for 10 bytes.
        auto short_key = apply_totp_setup(setup, {input, settings, username, title});
        ASSERT_TRUE(short_key);
        EXPECT_TRUE(*short_key);
        EXPECT_EQ(input.view(), "JBSWY3DPEHPK3PXP");
        EXPECT_EQ(settings, TotpSettings{});
        EXPECT_EQ(title, c.want_title);
        EXPECT_EQ(username, c.want_username);
    }
    const auto no_issuer = *parse_totp_input("otpauth://totp/alice?secret=jbakq3syrdoz7pza", {});
    SecretText input;
    TotpSettings settings;
    std::string title, username;
    (void)apply_totp_setup(no_issuer, {input, settings, username, title});
    // Without an issuer, the account name becomes the title.
    EXPECT_EQ(title, "alice");
}

}  // namespace
}  // namespace kelvara
