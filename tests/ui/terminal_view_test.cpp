// The terminal widget in headless frames: output appears in the grid, keys become bytes only
// while it has focus, pastes go through their dialogs, the wheel scrolls the history.
#include "app/ssh_screen/terminal_view_ui.hpp"

#include <gtest/gtest.h>

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <string>

#include "app/widgets/widgets.hpp"
#include "harness.hpp"
#include "test_support.hpp"

namespace kelvara {
namespace {

// Runs the terminal widget in a window of its own, without the screens of the app around it. Tests
// put mouse, key and clipboard input into ImGui and call frame(), which feeds server output to the
// session, draws once and collects what the terminal hands back. Bytes meant for the server pile
// up in sent, size reports in resizes, and the drawn items in items. Input takes effect in the
// next frame, so the helpers set it first and draw afterwards.
class TerminalViewTest : public ::testing::Test, public UiRecorder {
protected:
    // The members exist before this body runs, so the fixture takes over the recording from the
    // harness here.
    TerminalViewTest() {
        set_ui_recorder(this);
        // Key indices as the GLFW backend sets them.
        ImGuiIO& io = ImGui::GetIO();
        // ImGui looks up its named keys through this table, while press() sets KeysDown by GLFW
        // code. Both have to use the same numbers.
        io.KeyMap[ImGuiKey_Tab] = GLFW_KEY_TAB;
        io.KeyMap[ImGuiKey_Enter] = GLFW_KEY_ENTER;
        io.KeyMap[ImGuiKey_Escape] = GLFW_KEY_ESCAPE;
        io.KeyMap[ImGuiKey_UpArrow] = GLFW_KEY_UP;
        io.KeyMap[ImGuiKey_DownArrow] = GLFW_KEY_DOWN;
        io.KeyMap[ImGuiKey_LeftArrow] = GLFW_KEY_LEFT;
        io.KeyMap[ImGuiKey_RightArrow] = GLFW_KEY_RIGHT;
        io.KeyMap[ImGuiKey_A] = GLFW_KEY_A;
        io.KeyMap[ImGuiKey_C] = GLFW_KEY_C;
        io.KeyMap[ImGuiKey_V] = GLFW_KEY_V;
        io.KeyMap[ImGuiKey_X] = GLFW_KEY_X;
    }
    // Recording goes back to the harness while it still exists, since members are destroyed after
    // this body. Otherwise the recorder would point to a destroyed fixture.
    ~TerminalViewTest() override { set_ui_recorder(&harness); }

    // Items go to drawing first and reach items at the end of the frame, so lookups between frames
    // see one complete frame.
    void record(RecordedItem item) override { drawing.push_back(std::move(item)); }

    // One frame: a field above the terminal (to see that Tab stays in the terminal), then the
    // terminal in the rest of the window. Everything the terminal hands back is collected.
    void frame(std::vector<std::string> output = {}) {
        // Each string is handed over as a separate piece, as data from a network may be split
        // anywhere. The pieces are applied before drawing, so their text is visible in the same
        // frame.
        if (session) {
            for (const std::string& piece : output)
                session->take_output({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()});
            session->apply_output();
        }
        drawing.clear();
        ImGui::NewFrame();
        // The place matters: NewFrame has just taken in the mouse state, and the search field,
        // which may still hold the keyboard, has not been drawn yet.
        if (session) claim_click_for_terminal(*session);  // as the SSH screen begins
        ImGui::SetNextWindowPos({0, 0});
        // The window fills the display, so the terminal keeps the same size from frame to frame
        // and reports no change by chance.
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("terminal-test", nullptr, ImGuiWindowFlags_NoDecoration);
        ui_input_text("Suche", search, "Suche", 200);
        // Stays empty without a session, so the collecting code below needs no case of its own.
        TerminalSend send;
        if (session)
            send = draw_terminal(*session, {usable, blocked});
        else
            draw_terminal_without_session();
        ImGui::End();
        ImGui::Render();
        items = std::move(drawing);
        if (send.resize) resizes.push_back(*send.resize);
        for (const WipedBuffer& input : send.inputs) {
            sent += input.view();
            ++messages;
        }
    }

    // Matches kind and whole label and returns the first hit, or null. The pointer goes into
    // items, which the next frame() replaces, so it must not be kept across frames.
    const RecordedItem* find(std::string_view label, ItemKind kind) const {
        for (const RecordedItem& item : items)
            if (item.kind == kind && item.label == label) return &item;
        return nullptr;
    }
    bool shows(std::string_view text) const { return find(text, ItemKind::Text) != nullptr; }

    // The pointer moves in one frame, the button goes down in the next and up in the third,
    // because ImGui detects a press by comparing frames. The fourth frame lets the effect of the
    // click be drawn.
    void click_at(ImVec2 at) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = at;
        frame();
        io.MouseDown[0] = true;
        frame();
        io.MouseDown[0] = false;
        frame();
        frame();
    }
    void click(std::string_view label, ItemKind kind = ItemKind::Button) {
        // Positions come from the last drawn frame, so there has to be one before the first click.
        if (items.empty()) frame();
        const RecordedItem* item = find(label, kind);
        ASSERT_NE(item, nullptr) << label;
        // The centre is worked out before click_at() draws, as item dangles from the first new
        // frame on.
        click_at({(item->min.x + item->max.x) / 2, (item->min.y + item->max.y) / 2});
    }
    void focus_terminal() { click("remote-terminal", ItemKind::Field); }

    // Held for one frame and released in the next, so that pressing the same key again counts as a
    // new press. The modifiers are let go together with the key.
    void press(int code, bool ctrl = false, bool shift = false) {
        ImGuiIO& io = ImGui::GetIO();
        io.KeyCtrl = ctrl;
        io.KeyShift = shift;
        io.KeysDown[code] = true;
        frame();
        io.KeysDown[code] = false;
        io.KeyCtrl = io.KeyShift = false;
        frame();
    }
    // Characters travel in ImGui's text queue, apart from the key states, so typing "ls" presses
    // no key. All of the text arrives in a single frame.
    void type(const char* text) {
        ImGui::GetIO().AddInputCharactersUTF8(text);
        frame();
    }

    test::FakeClock clock;
    test::TempDir dir;
    test::UiHarness harness{clock, dir / "vault.klv", test::kFastKdf};
    // A session exists from the start; a test that wants none resets it.
    std::optional<TerminalView> session{std::in_place};
    // Passed to draw_terminal() in each frame with a session, so a test changes them between
    // frames.
    bool usable = true, blocked = false;
    std::string search;
    std::vector<RecordedItem> items, drawing;
    std::vector<TerminalSize> resizes;
    std::string sent;
    int messages = 0;
};

TEST_F(TerminalViewTest, OutputAppearsInTheGridAndTheSizeIsReported) {
    // "hi" is cut across the two pieces and must still come out as one row.
    frame({"$ echo hi\r\nh", "i\r\n$ "});
    EXPECT_TRUE(shows("$ echo hi"));
    EXPECT_TRUE(shows("hi"));
    // The prompt was sent as "$ ", but the row is shown without its trailing blank.
    EXPECT_TRUE(shows("$"));
    ASSERT_EQ(resizes.size(), 1u);
    EXPECT_EQ(resizes[0], session->screen.size());
    EXPECT_NE(resizes[0], (TerminalSize{80, 24}));  // the window's size, not the start size
    frame();
    EXPECT_EQ(resizes.size(), 1u) << "reported once per change";
}

TEST_F(TerminalViewTest, ResizeWaitsWhileBlockedOrUnusable) {
    blocked = true;
    frame();
    EXPECT_TRUE(resizes.empty());
    blocked = false;
    usable = false;
    frame();
    EXPECT_TRUE(resizes.empty());
    usable = true;
    frame();
    // The size is held back, not lost: it is reported in the first frame in which the terminal is
    // both usable and not blocked.
    EXPECT_EQ(resizes.size(), 1u);
}

TEST_F(TerminalViewTest, KeysBecomeBytesOnlyWithFocus) {
    frame();
    type("ls");
    press(GLFW_KEY_ENTER);
    EXPECT_EQ(sent, "");
    focus_terminal();
    EXPECT_TRUE(session->focused);
    type("ls");
    press(GLFW_KEY_ENTER);
    // Enter is sent as a carriage return. The "ls" typed before the focus is gone for good;
    // otherwise it would show up here twice.
    EXPECT_EQ(sent, "ls\r");
}

// xdotool clicks and types at once: the first character may come in the frame of the click, of
// the release or later, and another field may hold the keyboard until the click.
TEST_F(TerminalViewTest, FirstCharacterAfterTheFocusingClickArrives) {
    // Two starting states and three moments for the first character make six rounds.
    for (const bool field_active_before : {false, true}) {
        for (int typed_in_frame = 0; typed_in_frame < 3; ++typed_in_frame) {
            SCOPED_TRACE(std::to_string(field_active_before) + " " + std::to_string(typed_in_frame));
            // A fresh session has no focus, so the click has to earn it again in each round.
            session.emplace();
            sent.clear();
            frame();
            if (field_active_before) {
                click("Suche", ItemKind::Field);
                // A nonzero id proves that the search field holds the keyboard; otherwise this
                // round would test nothing new.
                ASSERT_NE(ImGui::GetActiveID(), 0u);
            }
            const RecordedItem* terminal = find("remote-terminal", ItemKind::Field);
            ASSERT_NE(terminal, nullptr);
            ImGuiIO& io = ImGui::GetIO();
            io.MousePos = {(terminal->min.x + terminal->max.x) / 2, (terminal->min.y + terminal->max.y) / 2};
            // The button is down in frame 0 and up in frames 1 and 2, so "a" comes with the press,
            // with the release or one frame after it.
            for (int f = 0; f < 3; ++f) {
                io.MouseDown[0] = f == 0;
                if (f == typed_in_frame) io.AddInputCharactersUTF8("a");
                frame();
            }
            type("bc");
            EXPECT_EQ(sent, "abc") << "the field left behind got: " << search;
        }
    }
}

TEST_F(TerminalViewTest, TabArrowsAndEscapeStayInTheTerminal) {
    frame({"\x1b[?1h"});  // application cursor keys, as full-screen editors ask
    focus_terminal();
    press(GLFW_KEY_TAB);
    press(GLFW_KEY_UP);
    press(GLFW_KEY_ESCAPE);
    press(GLFW_KEY_TAB, false, true);
    // In order: Tab, Up as ESC O A (it would be ESC [ A without the mode set above), Escape alone,
    // and Shift+Tab as ESC [ Z.
    EXPECT_EQ(sent, "\t\x1bOA\x1b\x1b[Z");
    EXPECT_TRUE(session->focused);
    type("x");
    EXPECT_EQ(search, "") << "Tab must not move into the search field";
}

TEST_F(TerminalViewTest, ClickElsewhereGivesUpFocus) {
    focus_terminal();
    click("Suche", ItemKind::Field);
    EXPECT_FALSE(session->focused);
    type("x");
    EXPECT_EQ(sent, "");
    EXPECT_EQ(search, "x");
}

TEST_F(TerminalViewTest, CtrlCSendsOneInterrupt) {
    focus_terminal();
    press(GLFW_KEY_C, true);
    // A Ctrl letter becomes its code minus 0x40: C is 0x43 and gives 0x03, D is 0x44 and gives
    // 0x04. The focus stays, although Ctrl+C usually means copying in ImGui's own fields.
    EXPECT_EQ(sent, "\x03");
    press(GLFW_KEY_D, true);
    EXPECT_EQ(sent, "\x03\x04");
}

TEST_F(TerminalViewTest, ConfirmedPasteIsCleanedAndBracketed) {
    // The server asks for bracketed paste, so a paste has to be wrapped in start and end marks.
    frame({"\x1b[?2004h"});
    focus_terminal();
    ImGui::SetClipboardText("echo 1\f\nls\n");
    press(GLFW_KEY_V, true);
    EXPECT_EQ(sent, "") << "nothing before the confirmation";
    ASSERT_NE(find("Text ins Terminal einfügen?", ItemKind::Window), nullptr);
    // The count covers the text before cleaning: 6 for "echo 1", the form feed, a line break, 2
    // for "ls" and a line break make 11. The form feed is then dropped, so 10 characters are sent
    // between the marks.
    EXPECT_TRUE(shows("11 Zeichen werden an den Server gesendet."));
    EXPECT_TRUE(shows("Zeilenumbrüche können Befehle ausführen. Füge nur Text aus einer vertrauenswürdigen Quelle ein."));
    click("Einfügen");
    EXPECT_EQ(sent, "\x1b[200~echo 1\nls\n\x1b[201~");
    EXPECT_EQ(find("Text ins Terminal einfügen?", ItemKind::Window), nullptr);
}

TEST_F(TerminalViewTest, CancelledPasteSendsNothing) {
    focus_terminal();
    ImGui::SetClipboardText("rm -rf /tmp/x\n");
    press(GLFW_KEY_V, true);
    click("Abbrechen");
    EXPECT_EQ(sent, "");
    // The waiting text must be gone as well, or the dialog could come back with it.
    EXPECT_FALSE(session->pending_paste.has_value());
}

TEST_F(TerminalViewTest, PasteOverTheLimitOpensTheSizeDialog) {
    focus_terminal();
    // 8192 bytes are exactly 8 KiB and still get the normal dialog; one more byte below leads to
    // the size dialog.
    ImGui::SetClipboardText(std::string(8192, 'a').c_str());
    press(GLFW_KEY_V, true);
    EXPECT_NE(find("Text ins Terminal einfügen?", ItemKind::Window), nullptr);
    click("Abbrechen");

    ImGui::SetClipboardText(std::string(8193, 'a').c_str());
    press(GLFW_KEY_V, true);
    EXPECT_EQ(find("Text ins Terminal einfügen?", ItemKind::Window), nullptr);
    ASSERT_NE(find("Text zu groß", ItemKind::Window), nullptr);
    EXPECT_TRUE(shows("Maximal 8 KiB können auf einmal eingefügt werden. Für größere Inhalte bitte SFTP verwenden."));
    click("Schließen");
    EXPECT_EQ(find("Text zu groß", ItemKind::Window), nullptr);
    EXPECT_EQ(sent, "");
}

TEST_F(TerminalViewTest, PendingPasteDroppedWhenTheTerminalGoesAway) {
    focus_terminal();
    ImGui::SetClipboardText("ls\n");
    press(GLFW_KEY_V, true);
    // A single frame without a usable terminal is enough to drop the waiting paste. It must not
    // return once the terminal is usable again.
    usable = false;
    frame();
    usable = true;
    frame();
    EXPECT_EQ(find("Text ins Terminal einfügen?", ItemKind::Window), nullptr);
    EXPECT_EQ(sent, "");
}

TEST_F(TerminalViewTest, WheelScrollsThreeLinesAndTypingReturnsToTheLiveScreen) {
    std::string lines;
    // 200 lines are meant to be more than the window holds, so that there is a history to scroll
    // through.
    for (int i = 0; i < 200; ++i) lines += "zeile " + std::to_string(i) + "\r\n";
    frame({lines});
    focus_terminal();
    const std::string live_top = session->screen.visible_row_text(0);
    ImGuiIO& io = ImGui::GetIO();
    // The pointer still rests on the terminal after the focusing click, so the wheel acts there.
    // One notch up moves three lines into the history.
    io.MouseWheel = 1;
    frame();
    io.MouseWheel = 0;
    EXPECT_EQ(session->screen.scroll_offset(), 3u);
    EXPECT_NE(session->screen.visible_row_text(0), live_top);
    io.MouseWheel = -1;
    frame();
    io.MouseWheel = 0;
    EXPECT_EQ(session->screen.scroll_offset(), 0u);
    // Scrolls back again, so that the typed "q" has something to return from.
    io.MouseWheel = 2;
    frame();
    io.MouseWheel = 0;
    type("q");
    EXPECT_EQ(session->screen.scroll_offset(), 0u);
    EXPECT_EQ(session->screen.visible_row_text(0), live_top);
}

TEST_F(TerminalViewTest, BlockedTerminalDropsInput) {
    focus_terminal();
    blocked = true;
    // Dropped rather than queued: after unblocking, just "ok" arrives. It also shows that blocking
    // did not take the focus away.
    type("secret");
    blocked = false;
    type("ok");
    EXPECT_EQ(sent, "ok");
}

TEST_F(TerminalViewTest, AnswersToQueriesGoBackToTheServer) {
    frame({"\x1b[6n"});
    // The server asks for the cursor position; on an untouched screen that is row 1, column 1. The
    // answer is sent without focus, as it is no keyboard input.
    EXPECT_EQ(sent, "\x1b[1;1R");
}

TEST_F(TerminalViewTest, WithoutSessionTheHintIsShown) {
    session.reset();
    frame();
    EXPECT_TRUE(shows("Verbinde dich, um die Serverkonsole direkt hier zu bedienen."));
}

}  // namespace
}  // namespace kelvara
