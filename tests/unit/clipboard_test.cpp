// Secret copies against a real X server (Xvfb, started per test on a free display) read back
// with xclip, the way other programs paste them.
#include "session_guard/clipboard.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "memory_scan.hpp"
#include "peers.hpp"
#include "util/text.hpp"

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::offered_targets;
using test::offers;
using test::paste;
using test::xclip;
using test::XServer;

std::string latin1(std::string_view utf8_text) {
    std::string out;
    for_each_code_point(utf8_text, [&](char32_t c) { out.push_back(static_cast<char>(c)); });
    return out;
}

void sleep_until(Clock::time_point t) { std::this_thread::sleep_until(t); }

class ClipboardTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(x_.running()) << "Xvfb could not be started (scripts/setup-deps installs xvfb)"; }
    XServer x_;
};

TEST(ClipboardRules, DelayClampAndErrorTexts) {
    const std::pair<std::int64_t, int> delays[] = {{-3, 5}, {0, 5}, {1, 5}, {5, 5}, {20, 20}, {60, 60}, {300, 60}};
    for (auto [requested, applied] : delays) EXPECT_EQ(clamp_clear_delay(requested), applied) << requested;

    const std::pair<ClipboardError, const char*> texts[] = {
        {{ClipboardErrorKind::ContentNotAvailable, {}},
         "The clipboard contents were not available in the requested format or the clipboard is empty."},
        {{ClipboardErrorKind::NotSupported, {}},
         "The selected clipboard is not supported with the current system configuration."},
        {{ClipboardErrorKind::Occupied, {}}, "The native clipboard is not accessible due to being held by another party."},
        {{ClipboardErrorKind::ConversionFailure, {}},
         "The image or the text that was about the be transferred to/from the clipboard could not be converted to the "
         "appropriate format."},
        {{ClipboardErrorKind::Unknown, "boom"}, "Unknown error while interacting with the clipboard: boom"},
    };
    for (const auto& [error, text] : texts) EXPECT_EQ(error.text(), text);
}

TEST_F(ClipboardTest, SecretCopyOffersTextAndHintAndClearsAtOnce) {
    ClipboardService service(x_.display());
    ASSERT_TRUE(copy_with_timed_clear(service, "Grüße-Passwort", 20));
    const auto targets = offered_targets(x_.display());
    for (const char* target : {"TARGETS", "UTF8_STRING", "STRING", "text/plain;charset=utf-8", "x-kde-passwordManagerHint"})
        EXPECT_TRUE(offers(targets, target)) << target;
    EXPECT_EQ(paste(x_.display()), "Grüße-Passwort");
    EXPECT_EQ(paste(x_.display(), "text/plain;charset=utf-8"), "Grüße-Passwort");
    EXPECT_EQ(paste(x_.display(), "STRING"), latin1("Grüße-Passwort"));
    EXPECT_EQ(paste(x_.display(), "x-kde-passwordManagerHint"), "secret");

    // Text beyond Latin-1 is not offered as STRING.
    ASSERT_TRUE(copy_with_timed_clear(service, "Preis 5 € ✔", 20));
    EXPECT_EQ(paste(x_.display()), "Preis 5 € ✔");
    EXPECT_FALSE(offers(offered_targets(x_.display()), "STRING"));
    EXPECT_FALSE(paste(x_.display(), "STRING"));

    clear_clipboard_if_ours(service);
    EXPECT_FALSE(paste(x_.display()));
}

TEST_F(ClipboardTest, LargeTextArrivesIntactInPieces) {
    // Far beyond the server's core request size, so it goes out with INCR, both as UTF-8 and
    // converted to Latin-1 piece by piece.
    std::string text;
    for (int i = 0; text.size() < (1u << 20); ++i) text += "Zeile " + std::to_string(i) + ": äöü ÄÖÜ ß\n";
    ClipboardService service(x_.display());
    ASSERT_TRUE(copy_with_timed_clear(service, text, 60));
    EXPECT_EQ(paste(x_.display()), text);
    EXPECT_EQ(paste(x_.display(), "STRING"), latin1(text));

    // A requestor that goes away in the middle of a transfer costs that transfer only.
    for (auto delay : {0ms, 20ms, 60ms}) {
        auto quitter = test::ChildProcess::spawn(xclip(x_.display(), {"-o", "-t", "UTF8_STRING"}), {.out = true});
        ASSERT_TRUE(quitter);
        std::this_thread::sleep_for(delay);
        quitter->stop();
    }
    // The server gives the next client the ids of the one that quit; answers still on their
    // way to the old window would land on the new one, a race of the protocol itself.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(paste(x_.display()), text);
}

TEST_F(ClipboardTest, ClearsOnlyItsOwnCopyAndOnlyAtTheLastDeadline) {
    // Both scenarios wait for the 5-second minimum, so they run side by side on two servers.
    XServer second;
    ASSERT_TRUE(second.running());
    const auto t0 = Clock::now();

    std::thread two_copies([&] {
        ClipboardService service(x_.display());
        ASSERT_TRUE(copy_with_timed_clear(service, "erste", 5));
        sleep_until(t0 + 2500ms);
        ASSERT_TRUE(copy_with_timed_clear(service, "zweite", 0));  // asks for 0, gets 5
        sleep_until(t0 + 6500ms);
        EXPECT_EQ(paste(x_.display()), "zweite") << "the first deadline cleared the second copy";
        sleep_until(t0 + 9000ms);
        EXPECT_FALSE(paste(x_.display())) << "the second copy outlived its deadline";
    });

    std::thread replaced([&] {
        ClipboardService service(second.display());
        ASSERT_TRUE(copy_with_timed_clear(service, "geheim", 5));
        auto other = test::ChildProcess::spawn(xclip(second.display(), {"-i", "-quiet"}), {.in = true});
        ASSERT_TRUE(other);
        test::write_all(other->in_fd(), "fremd");
        other->close_input();
        while (paste(second.display()) != "fremd" && Clock::now() < t0 + 4s) std::this_thread::sleep_for(50ms);
        sleep_until(t0 + 6500ms);
        EXPECT_EQ(paste(second.display()), "fremd");
        clear_clipboard_if_ours(service);
        EXPECT_EQ(paste(second.display()), "fremd");
    });

    two_copies.join();
    replaced.join();
}

TEST_F(ClipboardTest, NoDisplayIsNotSupportedAndTheNextCopyTriesAgain) {
    ::unsetenv("DISPLAY");
    ClipboardService service;
    const auto failed = copy_with_timed_clear(service, "pw", 20);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ClipboardErrorKind::NotSupported);
    EXPECT_FALSE(service.running());
    clear_clipboard_if_ours(service);  // nothing started, nothing to do

    ::setenv("DISPLAY", x_.display().c_str(), 1);
    EXPECT_TRUE(copy_with_timed_clear(service, "pw", 20));
    EXPECT_EQ(paste(x_.display()), "pw");
}

TEST_F(ClipboardTest, InvalidUtf8IsAConversionFailure) {
    ClipboardService service(x_.display());
    const auto failed = copy_with_timed_clear(service, "\xff\xfe", 20);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ClipboardErrorKind::ConversionFailure);
    EXPECT_FALSE(paste(x_.display()));
}

TEST_F(ClipboardTest, LeavesNoCopyOfTheSecretBehind) {
    // Long enough that a later request in xcb's output buffer cannot overwrite all of it.
    const test::MaskedMarker marker(1000);
    {
        ClipboardService service(x_.display());
        {
            auto plain = marker.unmasked();
            ASSERT_TRUE(copy_with_timed_clear(service, plain.view(), 20));
        }
        auto pasted = test::run_program(xclip(x_.display(), {"-o", "-t", "UTF8_STRING"}));
        ASSERT_EQ(pasted.out.size(), marker.masked.size());
        EXPECT_TRUE(marker.matches(reinterpret_cast<const std::uint8_t*>(pasted.out.data())));
        wipe(pasted.out.data(), pasted.out.size());
        EXPECT_GE(test::count_in_memory(marker), 1) << "the clipboard thread keeps the text while it is offered";
        clear_clipboard_if_ours(service);
    }
    EXPECT_EQ(test::count_in_memory(marker.tail(64)), 0);
}

}  // namespace
}  // namespace kelvara
