/*
 * Pins the rules for handing an update over between processes: which directory paths are accepted,
 * which folder names count as a handoff, and how messages and markers are laid out in bytes. The
 * tests share no state. Most cases sit right at a limit, so a changed bound or byte offset shows
 * at once.
 */
#include <gtest/gtest.h>

#include "updates/handoff.hpp"

namespace kelvara {
namespace {

// Refuses relative paths, empty or dot components, trailing dots and spaces, control characters,
// invalid UTF-8 and the device names of Windows. Those names count in upper or lower case and with
// an extension, but only as the whole stem, so "auxiliary" passes.
TEST(SafeDirectory, AcceptsOnlyPathsAWindowsInstallationCouldUseToo) {
    // With the leading slash this makes exactly 240. Length is counted in UTF-16 units: 1 + 119 +
    // 1 + 118 characters and one emoji are 240 characters but 241 units.
    const std::string long_name(239, 'a');
    struct Case {
        std::string path;
        bool safe;
    } cases[] = {
        {"/", true},
        {"/opt/Orvens Kelvara", true},
        {"/home/jo/.local/state/norlan", true},
        {"/" + long_name, true},         // 240 units
        {"/" + long_name + "a", false},  // 241
        {"/" + std::string(119, 'a') + "/" + std::string(118, 'a') + "\xF0\x9F\x94\x91", false},  // 240 characters, 🔑 counts twice
        {"", false},
        {"opt/kelvara", false},
        {"/opt/kelvara/", false},
        {"/opt//kelvara", false},
        {"/opt/./kelvara", false},
        {"/opt/../kelvara", false},
        {"/opt/kelvara ", false},
        {"/opt/kelvara.", false},
        {"/opt/ke:lvara", false},
        {"/opt/ke*lvara", false},
        {"/opt/ke\\lvara", false},
        {"/opt/ke\x01lvara", false},
        {"/opt/ke\xC2\x85lvara", false},  // U+0085
        {"/opt/aux.txt", false},
        {"/opt/Aux", false},
        {"/opt/COM1", false},
        {"/opt/lpt\xC2\xB3.log", false},  // LPT³
        {"/opt/COM0", true},
        {"/opt/auxiliary", true},
        {"/opt/\xFF", false},
    };
    for (const auto& c : cases) EXPECT_EQ(check_safe_directory(c.path).has_value(), c.safe) << c.path;
    EXPECT_EQ(check_safe_directory("/opt/aux").error().text(), "Ungültige oder veränderte Update-Übergabe.");
}

TEST(HandoffNames, FolderNamesOfTheStagingFolder) {
    EXPECT_TRUE(is_handoff_folder_name("handoff-Ab3dEf7hIj9kLm1n"));
    // The prefix counts towards the length: 8 characters plus 8 is the shortest name allowed, 8
    // plus 56 the longest.
    EXPECT_TRUE(is_handoff_folder_name("handoff-12345678"));   // 16 characters
    EXPECT_FALSE(is_handoff_folder_name("handoff-1234567"));   // 15
    EXPECT_TRUE(is_handoff_folder_name("handoff-" + std::string(56, 'x')));   // 64
    EXPECT_FALSE(is_handoff_folder_name("handoff-" + std::string(57, 'x')));  // 65
    EXPECT_FALSE(is_handoff_folder_name("handoff-abc.defghijk"));
    EXPECT_FALSE(is_handoff_folder_name("Handoff-abcdefghijkl"));
    EXPECT_FALSE(is_handoff_folder_name("staging-abcdefghijkl"));
}

TEST(HandoffMessages, FixedLayoutLittleEndian) {
    // Every byte of the two numbers differs, so a swapped order or a shifted field cannot go
    // unnoticed.
    HandoffMessage message{0x01020304, 0x1112131415161718, {}};
    message.token.fill(0xAA);
    const auto bytes = encode_handoff_message(message);
    // The magic ends in a zero byte, so both strings need the explicit length 8; otherwise the
    // literal would stop before it.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), 8), std::string("OVUPD01\0", 8));
    EXPECT_EQ(bytes[8], 0x04);
    EXPECT_EQ(bytes[11], 0x01);
    EXPECT_EQ(bytes[12], 0x18);
    EXPECT_EQ(bytes[19], 0x11);
    EXPECT_EQ(bytes[20], 0xAA);
    auto decoded = decode_handoff_message(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->pid, message.pid);
    EXPECT_EQ(decoded->start_time, message.start_time);
    EXPECT_EQ(decoded->token, message.token);

    auto wrong_magic = bytes;
    // Index 6 holds the '1' of the magic, so a message that differs in this digit alone is
    // refused.
    wrong_magic[6] = '2';
    EXPECT_FALSE(decode_handoff_message(wrong_magic));
    EXPECT_FALSE(decode_handoff_message(std::span(bytes).first(51)));

    const auto marker = encode_marker({1234, 99});
    ASSERT_TRUE(decode_marker(marker));
    EXPECT_EQ(decode_marker(marker)->pid, 1234);
    EXPECT_FALSE(decode_marker(std::span(marker).first(19)));
}

}  // namespace
}  // namespace kelvara
