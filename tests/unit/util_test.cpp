/*
 * Pins down the behaviour of the Base64, text, UUID, JSON and channel helpers with small inputs
 * and expected results. Several tests loop over a local table of cases, so a new rule there needs
 * just one more row. The helpers report failure through their return values, which are checked as
 * booleans, optionals or error texts. No objects are shared between tests, but the locale test
 * changes process-wide state and sets it back at its end.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <thread>

#include "util/base64.hpp"
#include "util/channel.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "platform/uuid.hpp"

namespace kelvara {
namespace {

TEST(Base64, CanonicalTextOnly) {
    struct Case {
        std::string text;
        bool ok;
        std::string bytes;
    };
    // Canonical means one text per byte string: "Zg==" and "Zh==" differ only in the low four bits
    // of the second character, which fall outside the single byte, so the second is refused.
    const Case cases[] = {
        {"", true, ""},
        {"Zg==", true, "f"},
        {"Zm8=", true, "fo"},
        {"Zm9v", true, "foo"},
        {"Zm9vYmFy", true, "foobar"},
        {"Zg", false, ""},        // padding missing
        {"Zg=", false, ""},       // padding incomplete
        {"Zh==", false, ""},      // non-zero trailing bits
        {"Zm9=", false, ""},      // non-zero trailing bits
        {"Zm9v\n", false, ""},    // white space
        {"Zm 9v", false, ""},
        {"Z===", false, ""},
        {"Zg==Zg==", false, ""},  // padding in the middle
        {"Zm-v", false, ""},      // URL alphabet
    };
    for (const auto& c : cases) {
        auto decoded = base64_decode(c.text);
        EXPECT_EQ(decoded.has_value(), c.ok) << c.text;
        if (decoded && c.ok) {
            EXPECT_EQ(std::string(decoded->begin(), decoded->end()), c.bytes);
        }
    }
    const std::string all = "\x00\xff\x10 any bytes";
    const std::vector<std::uint8_t> bytes(all.begin(), all.end());
    EXPECT_EQ(*base64_decode(base64_encode(bytes)), bytes);
}

TEST(Text, Utf8ChecksAndOffsets) {
    EXPECT_TRUE(is_valid_utf8("Grüße €𝄞"));
    // In order: a lead byte without its continuation, an overlong "/", the surrogate U+D800,
    // U+110000 just past the Unicode range, and a byte that UTF-8 never uses.
    for (std::string bad : {"\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff"})
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    EXPECT_EQ(utf8_length("äöü"), 3u);
    // The index counts characters and the result counts bytes: each umlaut takes two, so character
    // 1 starts at byte 2. An index past the end yields the full length, 6.
    EXPECT_EQ(utf8_offset("äöü", 1), 2u);
    EXPECT_EQ(utf8_offset("äöü", 99), 6u);
    EXPECT_EQ(trim("\u00a0 Server\t "), "Server");
    EXPECT_EQ(trim("Server"), "Server");
    EXPECT_EQ(trim("a\u3000"), "a");
    // The low six bits of "@" (0x40) are zero, so E2 80 40 gives the same code point as E2 80 80.
    EXPECT_EQ(trim("x\xE2\x80@"), "x");  // decoded as U+2000 whatever the plain ASCII end suggests
    EXPECT_EQ(unicode_lower("ÄRGER Über SERVER"), "ärger über server");
    EXPECT_TRUE(has_control_character("a\x7f"));
    EXPECT_TRUE(has_control_character("a\u0085"));
    EXPECT_FALSE(has_control_character("a b"));
}

// Name uniqueness runs on every open, so lower-casing must not change with the locale the
// desktop hands the process.
TEST(Text, LowerCaseIsTheSameUnderEveryLocale) {
    struct Case {
        const char* text;
        const char* lower;
    };
    // Mappings are one character to one character, so "İ" becomes a plain "i". The byte length may
    // still change: "Ⱥ" takes two bytes, "ⱥ" three.
    const Case cases[] = {
        {"ÄRGER Über SERVER", "ärger über server"},
        {"ΣΕΡΒΕΡ Ά", "σερβερ ά"},
        {"СЕРВЕР Ѐ Ґ", "сервер ѐ ґ"},
        {"ՍԵՐՎԵՐ", "սերվեր"},
        {"ႠႡ ᲐᲑ", "ⴀⴁ აბ"},
        {"𐐀𐐁", "𐐨𐐩"},
        {"İSTANBUL", "istanbul"},
        {"STRAẞE", "straße"},
        {"Ⱥ ǅ", "ⱥ ǆ"},
        {"ß ı 𐐨 123 €", "ß ı 𐐨 123 €"},
    };
    // Copied into a string because later setlocale calls may overwrite the buffer behind the
    // returned pointer.
    const std::string before = std::setlocale(LC_CTYPE, nullptr);
    for (const char* locale : {"C", "C.UTF-8"}) {
        // A failed setlocale leaves the old locale active, and the rows would then run under the
        // wrong one.
        ASSERT_NE(std::setlocale(LC_CTYPE, locale), nullptr) << locale;
        for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.text), c.lower) << locale << ": " << c.text;
    }
    std::setlocale(LC_CTYPE, before.c_str());
}

TEST(Uuid, VersionFourLowerCase) {
    auto id = new_uuid();
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 36u);
    // Groups of 8 and 4 digits with two hyphens put the version digit at index 14; the variant
    // digit follows five places later, at 19.
    EXPECT_EQ((*id)[14], '4');
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos);
    EXPECT_EQ(*id, ascii_lower(*id));
    EXPECT_NE(*id, *new_uuid());
}

TEST(Json, DepthLimitAndStrictKeys) {
    std::string deep(128, '[');
    deep += std::string(128, ']');
    EXPECT_TRUE(parse_json(deep));
    // One more pair of brackets makes depth 129, so 128 is the deepest nesting accepted.
    EXPECT_FALSE(parse_json("[" + deep + "]"));
    EXPECT_FALSE(parse_json("{\"a\":"));
    EXPECT_TRUE(parse_json("{\"a\":1,\"a\":2}"));
    EXPECT_FALSE(parse_json_strict("{\"a\":1,\"a\":2}"));
    // Strictness applies per object: the same key may recur in a nested or neighbouring object.
    EXPECT_TRUE(parse_json_strict("{\"a\":{\"a\":1},\"b\":[{\"a\":1}]}"));
    EXPECT_EQ(parse_ordered_json("{\"b\":1,\"a\":2}")->dump(), "{\"b\":1,\"a\":2}");
}

// The whole buffer is read, and a fault is named by its place without quoting the input.
TEST(Json, WholeBufferAndFaultsWithoutExcerpt) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {"{\"id\":1} \r\n\t", ""},
        {"{\"id\":1,\"method\":\"ping\"}\0 garbage"s, "JSON: ungültiger Inhalt in Zeile 1 an Byte 24"},
        {"{\"id\":1}\0"s, "JSON: ungültiger Inhalt in Zeile 1 an Byte 8"},
        {"\0{\"id\":1}"s, "JSON: ungültiger Inhalt in Zeile 1 an Byte 0"},
        {"{\"id\":1} x", "JSON: ungültiger Inhalt in Zeile 1 an Byte 9"},
        {"{\"token\":\"geheim-0123\n\"}", "JSON: ungültiger Inhalt in Zeile 1 an Byte 21"},
        {"{\n\"token\":\"geheim-0123", "JSON: ungültiger Inhalt in Zeile 2 an Byte 22"},
        {"{\"token\":geheim-0123}", "JSON: ungültiger Inhalt in Zeile 1 an Byte 9"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_json(c.text);
        EXPECT_EQ(parsed ? std::string() : parsed.error(), c.error) << c.text;
    }
    EXPECT_EQ(parse_json_strict("{\"geheim\":1,\"geheim\":2}").error(), "JSON: ein Schlüssel kommt mehrfach vor");
}

TEST(Channel, BoundedTrySendAndDisconnect) {
    auto [tx, rx] = make_channel<int>(2);
    // try_send returns an error if there is one, so a false result means the value was queued.
    EXPECT_FALSE(tx.try_send(1));
    EXPECT_FALSE(tx.try_send(2));
    EXPECT_EQ(tx.try_send(3), SendError::Full);
    EXPECT_EQ(rx.try_receive(), 1);
    EXPECT_EQ(rx.try_receive(), 2);
    EXPECT_EQ(rx.try_receive(), std::nullopt);
    EXPECT_FALSE(rx.disconnected());
    { auto moved = std::move(tx); }
    // The block above moved the sender into a local that has since been destroyed; an empty queue
    // alone did not count as disconnected.
    EXPECT_TRUE(rx.disconnected());
    rx.close();
}

TEST(Channel, ReceiverGoneAndDeadline) {
    auto [tx, rx] = make_channel<int>(1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rx.receive_for(std::chrono::milliseconds(20)), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
    std::thread sender([tx = std::move(tx)]() mutable { tx.try_send(7); });
    // The sending thread may finish and destroy its sender first, so a queued value must outlive
    // it. Ten seconds is only an upper bound.
    EXPECT_EQ(rx.receive_for(std::chrono::seconds(10)), 7);
    sender.join();

    auto [reply, answer] = make_oneshot<std::string>();
    answer.close();
    EXPECT_FALSE(reply.send("late"));
}

}  // namespace
}  // namespace kelvara
