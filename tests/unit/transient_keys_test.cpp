// Keycodes bound for a single press, as xdotool binds a spare one for a character the layout
// lacks: the binding is noted at once, so a window that reads the press later still gets its
// character.
#include "platform/desktop/transient_keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "peers.hpp"
#include "util/text.hpp"

namespace kelvara {
namespace {

using namespace std::chrono_literals;

// What presses of every keycode would stand for, oldest binding first.
std::u32string taken(platform::TransientKeyBindings& bindings) {
    std::u32string out;
    for (int keycode = 8; keycode < 256; ++keycode)
        while (const auto c = bindings.take_undone(keycode)) out += *c;
    return out;
}

TEST(TransientKeyBindings, XdotoolsSpareKeycodeIsReadAsTheCharacterItWasBoundTo) {
    test::XServer x;
    ASSERT_TRUE(x.running()) << "Xvfb could not be started (scripts/setup-deps installs xvfb)";
    auto bindings = platform::TransientKeyBindings::watch(x.display());
    ASSERT_TRUE(bindings);
    const auto typed = test::run_program({"env", "DISPLAY=" + x.display(), "xdotool", "type", "--delay", "30", "Zugänge öffnen ß"});
    ASSERT_EQ(typed.status, 0);
    std::u32string characters;
    for (int i = 0; i < 100 && characters.size() < 3; ++i) {
        characters += taken(*bindings);
        std::this_thread::sleep_for(20ms);
    }
    // The letters of the layout need no binding; each umlaut and the ß had one, undone after.
    EXPECT_EQ(characters, U"äöß");
}

TEST(TransientKeyBindings, KeysymsAsCharacters) {
    EXPECT_EQ(platform::keysym_character(0xE4), U'ä');
    EXPECT_EQ(platform::keysym_character(0xDF), U'ß');
    EXPECT_EQ(platform::keysym_character('a'), U'a');
    EXPECT_EQ(platform::keysym_character(0x20AC), U'€');
    EXPECT_EQ(platform::keysym_character(0xAFE), U'„');
    EXPECT_EQ(platform::keysym_character(0x1001E9E), U'ẞ');
    EXPECT_EQ(platform::keysym_character(0xFF0D), std::nullopt);     // Return
    EXPECT_EQ(platform::keysym_character(0x1008FF14), std::nullopt);  // XF86AudioPlay
    EXPECT_EQ(platform::keysym_character(0x100009B), std::nullopt);   // a C1 control
}

}  // namespace
}  // namespace kelvara
