#include "remote/terminal.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <string>
#include <variant>
#include <vector>

#include "remote/terminal_input.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define KELVARA_ASAN 1
// AddressSanitizer replaces malloc, and its own counter is the one that knows.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace kelvara {
namespace {

std::string bytes_of(const WipedBuffer& buffer) { return std::string(buffer.view()); }

TerminalCell cell_at(const TerminalScreen& screen, int row, int column) {
    std::vector<TerminalCell> cells;
    screen.visible_row(row, cells);
    return cells.at(static_cast<std::size_t>(column));
}

std::string numbered_lines(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += "line " + std::to_string(i) + "\r\n";
    return out;
}

TEST(TerminalScreen, StartsWith24By80AndAnEmptyHistory) {
    TerminalScreen screen;
    EXPECT_EQ(screen.size(), (TerminalSize{80, 24}));
    EXPECT_EQ(screen.history_lines(), 0u);
    EXPECT_FALSE(screen.application_cursor_keys());
    EXPECT_FALSE(screen.bracketed_paste());
}

TEST(TerminalScreen, CharacterSplitAcrossTwoPiecesAppearsOnceAndIntact) {
    TerminalScreen screen;
    screen.feed(std::string_view("a\xE2\x82"));
    screen.feed(std::string_view("\xAC!"));
    EXPECT_EQ(screen.visible_row_text(0), "a\xE2\x82\xAC!");
    const TerminalCell euro = cell_at(screen, 0, 1);
    ASSERT_EQ(euro.char_count, 1);
    EXPECT_EQ(euro.chars[0], U'\u20AC');
    EXPECT_EQ(screen.cursor().column, 3);
}

// Broken text reaches the screen as U+FFFD, never as half a character that libvterm would join
// with what follows a control; C1 controls written in UTF-8 are dropped.
TEST(TerminalScreen, TextReachesTheScreenAsWholeCharacters) {
    struct Case {
        std::string bytes;
        std::string row;
    } cases[] = {
        {"a\xC3\xA4", "a\xC3\xA4"},
        {"a\xC3\x07\xA4" "b", "a\xEF\xBF\xBD\xEF\xBF\xBD" "b"},  // a control in between breaks it
        {"\xFF" "b", "\xEF\xBF\xBD" "b"},
        {"\xC0\xAF" "b", "\xEF\xBF\xBD\xEF\xBF\xBD" "b"},         // overlong
        {"\xED\xA0\x80" "b", "\xEF\xBF\xBD" "b"},                  // surrogate
        {"x\xC2\x9D" "0;t\x07y", "x0;t" "y"},                        // U+009D would start a string
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const Case& c : cases) {
        TerminalScreen screen;
        screen.feed(c.bytes);
        EXPECT_EQ(screen.visible_row_text(0), c.row) << c.bytes;
    }
}

TEST(TerminalScreen, DoubleWidthCharacterCoversTwoCells) {
    TerminalScreen screen;
    screen.feed("\xE4\xB8\xAD" "x");
    EXPECT_EQ(cell_at(screen, 0, 0).width, 2);
    EXPECT_EQ(cell_at(screen, 0, 1).width, 0);
    EXPECT_EQ(cell_at(screen, 0, 2).text(), "x");
}

// REP repeats the last printed character, to the end of the row at most. Without a character of
// its own width before it (nothing printed yet, a lone combining mark) libvterm used to loop
// forever: those cases must simply finish.
TEST(TerminalScreen, RepeatPrintsTheLastCharacterUpToTheRowEnd) {
    struct Case {
        std::string bytes;
        std::string row;
    } cases[] = {
        {"ab\x1B[3b", "abbbb"},
        {"a\x1B[b", "aa"},
        {"a\x1B[0b", "aa"},
        {"\xE2\x82\xAC\x1B[2b", "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"},
        {"x\x1B[500b", std::string(80, 'x')},
        {"a\x1B[3\x07" "b", "aaaa"},          // a control inside the sequence does not end it
        {"a\x1B\x07[2b", "aaa"},
        {"a\x1B\"[2b", "aaa"},                // intermediates before '[' still make a CSI
        {"a\x1B\xFF[2b", "aaa"},              // and bytes above 0x7F are ignored there
        {"a\x1B(B\x1B[b", "aa"},              // a designation prints nothing
        {"a\x1B[?3b", "a"},                  // not a REP
        {":\x1B[?1\x1B[3b", "::::"},          // an unfinished sequence before it does not swallow it
        {"\x1B[5bA", "A"},                   // nothing to repeat yet
        {"a\xC2\x9B" "2bc\xC2\xA0" "d", "a2bc\xC2\xA0" "d"},  // a C1 CSI in UTF-8 is dropped, U+00A0 is text
        {"\x07\x1B[5bA", "A"},
        {"A\r\xCC\x81\x1B[5b", ""},        // a lone combining mark: only finishing counts
        {"A\x08\xCC\x81\x1B[5b", ""},
    };
    for (const Case& c : cases) {
        TerminalScreen screen;
        screen.feed(c.bytes);
        if (!c.row.empty()) {
            EXPECT_EQ(screen.visible_row_text(0), c.row) << c.bytes;
        }
        EXPECT_EQ(screen.cursor().row, 0) << c.bytes;
    }
    // The sequence split across pieces still repeats once.
    TerminalScreen screen;
    screen.feed(std::string_view("z\x1B["));
    screen.feed(std::string_view("2b!"));
    EXPECT_EQ(screen.visible_row_text(0), "zzz!");
}

// libvterm has room for 16 arguments and wrote past them (a crash at the 17th): a longer
// sequence is dropped whole, a rewritten colour change is split, everything else still works.
TEST(TerminalScreen, SequencesWithMoreArgumentsThanLibvtermTakesAreDropped) {
    const auto arguments = [](int count, char separator = ';') {
        std::string out = "1";
        for (int i = 1; i < count; ++i) out += std::string(1, separator) + "1";
        return out;
    };
    TerminalScreen screen;
    screen.feed("\x1B[" + arguments(16) + "Ha");             // 16: the cursor moves to 1;1
    screen.feed("\x1B[" + arguments(17) + "Hb");             // 17: dropped
    screen.feed("\x1B[" + arguments(40, ':') + "mc");
    screen.feed("\x1B[>" + arguments(30) + "cd");
    screen.feed("\x1B#[" + arguments(30) + "H");
    screen.feed("\x1B[" + arguments(12) + ";" + arguments(200) + "He");  // split across the limit
    EXPECT_EQ(screen.visible_row_text(0), "abcde");
    EXPECT_TRUE(screen.take_replies().empty());

    // Sixteen SGR 22 become 32 arguments after the faint rewrite: sent as two sequences.
    TerminalScreen faint;
    faint.feed("\x1B[2mx\x1B[22;22;22;22;22;22;22;22;22;22;22;22;22;22;22;22my");
    EXPECT_TRUE(cell_at(faint, 0, 0).dim);
    EXPECT_FALSE(cell_at(faint, 0, 1).dim);
    EXPECT_EQ(faint.visible_row_text(0), "xy");
}

// libvterm moves the cursor above the top when the screen shrinks under it, and restores a
// cursor saved further down than the smaller screen reaches, then writes outside its rows.
TEST(TerminalScreen, CursorStaysOnTheScreenWhenItShrinks) {
    for (const std::string restore : {"\x1B" "8", "\x1B[?1049l"}) {
        TerminalScreen screen;
        screen.feed("\x1B[21;5H" + std::string(restore == "\x1B" "8" ? "\x1B" "7" : "\x1B[?1049h") + "\x1B[3;1H");
        for (int i = 0; i < 22; ++i) screen.feed("\r\nline");
        screen.feed("\x1B[3;1H");
        screen.resize({42, 8});
        const auto on_screen = [&] {
            const TerminalCursor cursor = screen.cursor();
            return cursor.row >= 0 && cursor.row < 8 && cursor.column >= 0 && cursor.column < 42;
        };
        EXPECT_TRUE(on_screen()) << screen.cursor().row;
        screen.feed(restore + "xyz");
        EXPECT_TRUE(on_screen()) << screen.cursor().row;
        EXPECT_TRUE(screen.visible_row_text(screen.cursor().row).contains("xyz")) << restore;
    }
}

// libvterm aborts a malformed control sequence and prints its rest; xterm ignores it whole.
TEST(TerminalScreen, MalformedSequencesLeaveNothingOnTheScreen) {
    for (const std::string sequence : {"\x1B[>4;?m", "\x1B[4?m", "\x1B[?4?m", "\x1B[4 ?m", "\x1B[4 4m", "\x1B[4;>5h",
                                       "\x1B[ ;m", "\x1B[4<m"}) {
        TerminalScreen screen;
        screen.feed("a" + sequence + "b");
        EXPECT_EQ(screen.visible_row_text(0), "ab") << sequence.substr(1);
    }
    TerminalScreen screen;  // well-formed private and intermediate forms still act
    screen.feed("\x1B[>4;1m\x1B[?25l\x1B[2 qx");
    EXPECT_EQ(screen.visible_row_text(0), "x");
    EXPECT_FALSE(screen.cursor().visible);
}

// libvterm keeps scroll margins (DECSTBM, DECSLRM) in rows and columns and does not fit them
// to a smaller screen; output into a margin beyond the new edge wrote outside its buffers.
TEST(TerminalScreen, ResizeWithScrollMarginsSetKeepsTheScreenWhole) {
    using Step = std::variant<std::string, TerminalSize>;
    const std::string hundred_lines = [] {
        std::string out;
        for (int i = 0; i < 100; ++i) out += "x\r\n";
        return out;
    }();
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"region below the new bottom, shrink and grow",
         {TerminalSize{157, 35}, "\x1B[30;35r", TerminalSize{157, 25}, TerminalSize{157, 35}, hundred_lines}},
        {"region below the new bottom, shrink", {TerminalSize{157, 35}, "\x1B[30;35r", TerminalSize{157, 25}, hundred_lines}},
        {"region on a tiny screen", {"\x1B[5;20r", TerminalSize{10, 3}, std::string(40, 'a')}},
        {"region and origin mode",
         {"\x1B[10;20r\x1B[?6h", TerminalSize{10, 5}, "\x1B[3;4Hab\x1B[2L\x1B[M\x1BM\x1B" "D", hundred_lines}},
        {"left and right margins",
         {"\x1B[?69h\x1B[50;70s", TerminalSize{10, 5}, std::string(40, 'b') + "\x1B[3@\x1B[2P\x1B[2L" + hundred_lines}},
        {"left and right margins with origin mode",
         {"\x1B[?69h\x1B[?6h\x1B[5;20r\x1B[50;70s", TerminalSize{12, 4}, "\x1B[1;1Hcd\x1B[4S\x1B[4T" + hundred_lines}},
        {"region saved with the cursor",
         {"\x1B[5;20r\x1B[18;3H\x1B" "7", TerminalSize{20, 4}, "\x1B" "8" + hundred_lines}},
        {"region on the alternate screen",
         {"\x1B[?1049h\x1B[15;24r", TerminalSize{30, 6}, "\x1B[?1049l" + hundred_lines + "\x1B[?1049h" + hundred_lines}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TerminalScreen screen;
        for (const Step& step : c.steps) {
            if (const auto* size = std::get_if<TerminalSize>(&step))
                screen.resize(*size);
            else
                screen.feed(std::get<std::string>(step));
        }
        const TerminalSize size = screen.size();
        const TerminalCursor cursor = screen.cursor();
        EXPECT_TRUE(cursor.row >= 0 && cursor.row < static_cast<int>(size.rows)) << cursor.row;
        EXPECT_TRUE(cursor.column >= 0 && cursor.column <= static_cast<int>(size.columns)) << cursor.column;
        // The margins are gone: a new line at the bottom scrolls the whole screen.
        screen.feed("\x1B[?6l\x1B[?69l\x1B[" + std::to_string(size.rows) + ";1H\x1B[2Kfirst\r\nsecond");
        EXPECT_EQ(screen.visible_row_text(static_cast<int>(size.rows) - 2), "first");
        EXPECT_EQ(screen.visible_row_text(static_cast<int>(size.rows) - 1), "second");
    }
}

// A resize keeps the cursor where it was (libvterm homes it when margins are reset).
TEST(TerminalScreen, ResizeKeepsTheCursorWhereItWas) {
    TerminalScreen screen;
    screen.feed("\x1B[3;20r\x1B[7;9Hprompt");
    screen.resize({60, 20});
    EXPECT_EQ(screen.cursor().row, 6);
    EXPECT_EQ(screen.cursor().column, 14);
    screen.feed("!");
    EXPECT_EQ(screen.visible_row_text(6), "        prompt!");
}

// A wide character at the end of a line in the history is cut in half when a narrower screen
// takes the line back; libvterm crashed on the half.
TEST(TerminalScreen, HistoryLineWithAWideCharacterCutAtTheEdgeComesBack) {
    TerminalScreen screen;
    screen.resize({40, 10});
    screen.feed(std::string(38, 'x') + "\xE6\xBC\xA2\r\n");
    for (int i = 0; i < 30; ++i) screen.feed("\r\n");
    screen.resize({39, 10});
    screen.resize({39, 60});
    EXPECT_EQ(screen.size(), (TerminalSize{39, 60}));
    bool found = false;
    for (int row = 0; row < 60; ++row) found = found || screen.visible_row_text(row).starts_with(std::string(38, 'x'));
    EXPECT_TRUE(found);
}

TEST(TerminalColors, PaletteTable) {
    struct Case {
        int index;
        TerminalRgb rgb;
    } cases[] = {
        {0, {0x10, 0x17, 0x20}},  {1, {0xDC, 0x55, 0x58}},   {7, {0xDC, 0xE2, 0xEB}}, {8, {0x5F, 0x6C, 0x7B}},
        {15, {0xFA, 0xFB, 0xFF}}, {16, {0, 0, 0}},           {17, {0, 0, 95}},        {21, {0, 0, 255}},
        {52, {95, 0, 0}},         {196, {255, 0, 0}},        {110, {135, 175, 215}},  {231, {255, 255, 255}},
        {232, {8, 8, 8}},         {255, {238, 238, 238}},
    };
    for (const Case& c : cases) EXPECT_EQ(terminal_palette(static_cast<std::uint8_t>(c.index)), c.rgb) << c.index;
}

TEST(TerminalColors, CellsCarryAnsiCubeDirectAndDefaultColours) {
    TerminalScreen screen;
    screen.feed("\x1b[31;44mA\x1b[38;5;196;48;5;232mB\x1b[38;2;1;2;3mC\x1b[0mD\x1b[91mE");
    const TerminalCell a = cell_at(screen, 0, 0), b = cell_at(screen, 0, 1), c = cell_at(screen, 0, 2),
                       d = cell_at(screen, 0, 3), e = cell_at(screen, 0, 4);
    EXPECT_EQ(a.foreground, terminal_palette(1));
    EXPECT_EQ(a.background, terminal_palette(4));
    EXPECT_EQ(b.foreground, (TerminalRgb{255, 0, 0}));
    EXPECT_EQ(b.background, (TerminalRgb{8, 8, 8}));
    EXPECT_EQ(c.foreground, (TerminalRgb{1, 2, 3}));
    EXPECT_FALSE(d.foreground.has_value());
    EXPECT_FALSE(d.background.has_value());
    EXPECT_EQ(e.foreground, terminal_palette(9));
    EXPECT_FALSE(c.dim) << "the 2 of a direct colour is no faint attribute";
}

TEST(TerminalColors, AttributesBoldDimUnderlineInverse) {
    TerminalScreen screen;
    screen.feed("\x1b[1mB\x1b[2mD\x1b[22mN\x1b[4mU\x1b[24;7mI\x1b[0;2;31mR\x1b[m.");
    const TerminalCell bold = cell_at(screen, 0, 0), dim = cell_at(screen, 0, 1), normal = cell_at(screen, 0, 2),
                       under = cell_at(screen, 0, 3), inverse = cell_at(screen, 0, 4),
                       dim_red = cell_at(screen, 0, 5), reset = cell_at(screen, 0, 6);
    EXPECT_TRUE(bold.bold);
    EXPECT_TRUE(dim.bold && dim.dim);
    EXPECT_FALSE(normal.bold || normal.dim);
    EXPECT_TRUE(under.underline && !under.inverse);
    EXPECT_TRUE(inverse.inverse && !inverse.underline);
    EXPECT_TRUE(dim_red.dim);
    EXPECT_EQ(dim_red.foreground, terminal_palette(1));
    EXPECT_FALSE(reset.dim || reset.bold || reset.inverse);
}

TEST(TerminalColors, FaintSequenceSplitAcrossPieces) {
    TerminalScreen screen;
    screen.feed("\x1b[");
    screen.feed("2");
    screen.feed("mx");
    EXPECT_TRUE(cell_at(screen, 0, 0).dim);
    EXPECT_EQ(screen.visible_row_text(0), "x");
}

TEST(TerminalColors, ResolvedColoursForDrawing) {
    TerminalCell plain;
    TerminalCellColors colors = resolve_cell_colors(plain);
    EXPECT_EQ(colors.foreground, kTerminalDefaultForeground);
    EXPECT_EQ(colors.background, kTerminalDefaultBackground);
    EXPECT_EQ(colors.foreground_alpha, 255);

    TerminalCell inverse;
    inverse.inverse = true;
    colors = resolve_cell_colors(inverse);
    EXPECT_EQ(colors.foreground, kTerminalDefaultBackground);
    EXPECT_EQ(colors.background, kTerminalDefaultForeground);

    TerminalCell dim;
    dim.dim = true;
    dim.foreground = TerminalRgb{255, 100, 0};
    colors = resolve_cell_colors(dim);
    EXPECT_EQ(colors.foreground, (TerminalRgb{166, 65, 0}));  // c·0.65+0.5
    EXPECT_EQ(colors.foreground_alpha, 166);
}

TEST(TerminalScreen, CursorPositionAndVisibility) {
    TerminalScreen screen;
    screen.feed("ab\r\ncd");
    EXPECT_EQ(screen.cursor().row, 1);
    EXPECT_EQ(screen.cursor().column, 2);
    EXPECT_TRUE(screen.cursor().visible);
    screen.feed("\x1b[?25l");
    EXPECT_FALSE(screen.cursor().visible);
    screen.feed("\x1b[?25h");
    EXPECT_TRUE(screen.cursor().visible);
}

TEST(TerminalScreen, AnswersStatusQueries) {
    TerminalScreen screen;
    screen.feed("ab\x1b[6n");
    const auto replies = screen.take_replies();
    EXPECT_EQ(std::string(replies.begin(), replies.end()), "\x1b[1;3R");
    EXPECT_TRUE(screen.take_replies().empty());
    // Probing the modes never shows up as an answer.
    (void)screen.application_cursor_keys();
    (void)screen.bracketed_paste();
    EXPECT_TRUE(screen.take_replies().empty());
}

TEST(TerminalScreen, ScrollbackKeeps300LinesAndTheViewMovesWithinIt) {
    TerminalScreen screen;
    screen.feed(numbered_lines(400));
    // 400 lines and the empty prompt line: 377 scrolled off the 24 rows, the newest 300 kept.
    EXPECT_EQ(screen.history_lines(), 300u);
    EXPECT_EQ(screen.visible_row_text(0), "line 377");
    screen.scroll_by(3);
    EXPECT_EQ(screen.scroll_offset(), 3u);
    EXPECT_EQ(screen.visible_row_text(0), "line 374");
    EXPECT_EQ(screen.visible_row_text(3), "line 377");
    screen.scroll_by(1000);
    EXPECT_EQ(screen.scroll_offset(), 300u);
    EXPECT_EQ(screen.visible_row_text(0), "line 77");
    screen.scroll_by(-1000);
    EXPECT_EQ(screen.scroll_offset(), 0u);
    screen.scroll_by(6);
    screen.scroll_to_live();
    EXPECT_EQ(screen.visible_row_text(0), "line 377");
}

TEST(TerminalScreen, ViewIntoHistoryStaysOnItsLinesWhileOutputArrives) {
    TerminalScreen screen;
    screen.feed(numbered_lines(100));
    screen.scroll_by(10);
    const std::string top = screen.visible_row_text(0);
    screen.feed(numbered_lines(5));
    EXPECT_EQ(screen.visible_row_text(0), top);
}

TEST(TerminalScreen, ResizeTakesLinesBackFromHistory) {
    TerminalScreen screen;
    screen.feed(numbered_lines(30));
    EXPECT_EQ(screen.history_lines(), 7u);
    screen.resize({100, 31});
    EXPECT_EQ(screen.size(), (TerminalSize{100, 31}));
    EXPECT_EQ(screen.history_lines(), 0u);
    EXPECT_EQ(screen.visible_row_text(0), "line 0");
    screen.resize({40, 10});
    EXPECT_EQ(screen.visible_row_text(8), "line 29");
}

TEST(TerminalScreen, FloodStaysBoundedInMemory) {
    auto allocated = [] {
#ifdef KELVARA_ASAN
        return __sanitizer_get_current_allocated_bytes();
#else
        return mallinfo2().uordblks;
#endif
    };
    // Coloured lines of varying length, as `ls --color` or a log would print them.
    std::string chunk;
    for (int i = 0; chunk.size() < 16 * 1024; ++i)
        chunk += "\x1b[3" + std::to_string(i % 8) + "m" + std::string(static_cast<std::size_t>(i % 70), 'x') +
                 "\x1b[0m \xC3\xA4\r\n";
    chunk.resize(16 * 1024);  // cuts through sequences and characters on purpose
    const std::span piece{reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()};

    TerminalScreen screen;
    for (int i = 0; i < 64; ++i) screen.feed(piece);  // history full, buffers grown
    const std::size_t before = allocated();
    // The benchmark floods 50 MiB; here 4 MiB (some 80,000 lines) already turns the history over
    // hundreds of times.
    for (std::size_t fed = 0; fed < 4u * 1024 * 1024; fed += piece.size()) screen.feed(piece);
    const std::size_t after = allocated();
    EXPECT_EQ(screen.history_lines(), kTerminalScrollbackLines);
    EXPECT_LT(after, before + 256 * 1024) << before << " -> " << after;
}

TEST(TerminalGeometry, ClampsColumnsAndRows) {
    struct Case {
        float width, height, cell_width, cell_height;
        TerminalSize size;
    } cases[] = {
        {820, 428, 8, 17, {100, 24}},   // 800 / 8, 408 / 17
        {0, 0, 8.4f, 16, {10, 3}},      // tiny window
        {50, 30, 8, 16, {10, 3}},       // width counts as 100
        {100000, 100000, 8, 16, {240, 100}},
        {500, 500, 0, 0, {240, 100}},   // cell size at least 1 point
        {1000, 200, 8.43f, 16.3f, {116, 11}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(terminal_grid_size(c.width, c.height, c.cell_width, c.cell_height), c.size) << c.width << "x" << c.height;
}

TerminalKeyPress key(TerminalKey k, TerminalModifiers m = {}) { return {k, 0, m}; }
TerminalKeyPress letter(char c, TerminalModifiers m = {}) { return {TerminalKey::Character, c, m}; }
constexpr TerminalModifiers kCtrl{.ctrl = true};
constexpr TerminalModifiers kAlt{.alt = true};
constexpr TerminalModifiers kShift{.shift = true};

TEST(TerminalInput, TranslationTable) {
    struct Case {
        std::vector<TerminalEvent> events;
        std::string bytes;
        std::vector<std::size_t> unhandled = {};
    } cases[] = {
        {{TerminalText{"ls -la", {}}}, "ls -la"},
        {{TerminalText{"\xC3\xA4", {}}}, "\xC3\xA4"},
        {{TerminalText{"b", kAlt}}, "\x1b" "b"},
        {{TerminalText{"b", kCtrl}}, "", {0}},
        {{TerminalText{"@", {.ctrl = true, .alt = true}}}, "\x1b@"},  // Ctrl+Alt is no Ctrl
        {{key(TerminalKey::Enter)}, "\r"},
        {{key(TerminalKey::Tab)}, "\t"},
        {{key(TerminalKey::Tab, kShift)}, "\x1b[Z"},
        {{key(TerminalKey::Backspace)}, "\x7f"},
        {{key(TerminalKey::Escape)}, "\x1b"},
        {{key(TerminalKey::Up), key(TerminalKey::Down), key(TerminalKey::Right), key(TerminalKey::Left)},
         "\x1b[A\x1b[B\x1b[C\x1b[D"},
        {{key(TerminalKey::Insert), key(TerminalKey::Delete), key(TerminalKey::Home), key(TerminalKey::End)},
         "\x1b[2~\x1b[3~\x1b[H\x1b[F"},
        {{key(TerminalKey::PageUp), key(TerminalKey::PageDown)}, "\x1b[5~\x1b[6~"},
        {{key(TerminalKey::F1), key(TerminalKey::F4), key(TerminalKey::F5), key(TerminalKey::F6),
          key(TerminalKey::F10), key(TerminalKey::F11), key(TerminalKey::F12)},
         "\x1bOP\x1bOS\x1b[15~\x1b[17~\x1b[21~\x1b[23~\x1b[24~"},
        {{letter('a', kCtrl), letter('z', kCtrl), letter('D', {.ctrl = true, .shift = true})}, "\x01\x1a\x04"},
        {{key(TerminalKey::Space, kCtrl)}, std::string(1, '\0')},
        {{letter('[', kCtrl), letter('\\', kCtrl), letter(']', kCtrl)}, "\x1b\x1c\x1d"},
        {{key(TerminalKey::Up, kCtrl), key(TerminalKey::Enter, kCtrl), key(TerminalKey::F5, kCtrl)},
         "\x1b[A\r\x1b[15~"},
        {{letter('1', kCtrl), letter('-', kCtrl)}, "", {0, 1}},
        {{letter('a'), key(TerminalKey::Space), TerminalText{"a ", {}}}, "a ", {0, 1}},
        {{letter('a', {.ctrl = true, .alt = true})}, "", {0}},
        // The window reports Ctrl+C as the key and as its copy command: one byte.
        {{letter('c', kCtrl), TerminalCommand::Copy}, "\x03"},
        {{TerminalCommand::Cut, letter('x', kCtrl)}, "\x18"},
        {{letter('v', kCtrl), TerminalCommand::Paste}, ""},
    };
    for (const Case& c : cases) {
        const TranslatedInput out = translate_terminal_input(c.events, {});
        EXPECT_EQ(bytes_of(out.bytes), c.bytes) << c.bytes;
        EXPECT_EQ(out.unhandled, c.unhandled) << c.bytes;
    }
}

TEST(TerminalInput, PasteCommandAsksForThePaste) {
    const std::vector<TerminalEvent> events{letter('v', kCtrl), TerminalCommand::Paste};
    const TranslatedInput out = translate_terminal_input(events, {});
    EXPECT_TRUE(out.paste_requested);
    EXPECT_TRUE(out.bytes.empty());
}

TEST(TerminalInput, ApplicationCursorKeysFollowTheServer) {
    TerminalScreen screen;
    const std::vector<TerminalEvent> up{key(TerminalKey::Up), key(TerminalKey::Left)};
    auto modes = [&] { return TerminalModes{screen.application_cursor_keys(), screen.bracketed_paste()}; };
    EXPECT_EQ(bytes_of(translate_terminal_input(up, modes()).bytes), "\x1b[A\x1b[D");
    screen.feed("\x1b[?1h");
    EXPECT_EQ(bytes_of(translate_terminal_input(up, modes()).bytes), "\x1bOA\x1bOD");
    screen.feed("\x1b[?1l");
    EXPECT_EQ(bytes_of(translate_terminal_input(up, modes()).bytes), "\x1b[A\x1b[D");
}

TEST(TerminalPaste, SizeLimitIs8192Bytes) {
    EXPECT_TRUE(paste_fits(std::string(8192, 'a')));
    EXPECT_FALSE(paste_fits(std::string(8193, 'a')));
    EXPECT_EQ(paste_character_count("gr\xC3\xBC\xC3\x9F" "e"), 5u);
}

TEST(TerminalPaste, ControlsAndBrokenUtf8RemovedExceptTabLineFeedAndCarriageReturn) {
    struct Case {
        std::string pasted, sent;
    };
    const Case cases[] = {
        {std::string("a\0b\fc\r\n\td\x1b[31m\x7f", 15), "abc\r\n\td[31m\x7f"},
        {"\xC2\x9B" "201~rm -rf ~\n", "201~rm -rf ~\n"},  // U+009B, the 8-bit CSI
        {"a\xC2\x80" "b\xC2\x9F" "c\xC2\x85" "d", "abcd"},     // first and last C1, NEL
        {"\xC2\xA0\xC3\xA4\xE2\x82\xAC\xF0\x9F\x94\x91", "\xC2\xA0\xC3\xA4\xE2\x82\xAC\xF0\x9F\x94\x91"},  // NBSP ä € 🔑
        {"\xC0\x9B" "x\xE0\x80\x9B" "y", "xy"},            // overlong forms of ESC and CSI
        {"\x9B" "1m\xC2" "z\xED\xA0\x80\xF4\x90\x80\x80", "1mz"},  // lone bytes, surrogate, past U+10FFFF
        {"ab\xE2\x82", "ab"},                                 // cut at the end
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bytes_of(confirmed_paste_bytes(c.pasted, false)), c.sent) << c.pasted;
        EXPECT_EQ(bytes_of(confirmed_paste_bytes(c.pasted, true)), "\x1b[200~" + c.sent + "\x1b[201~") << c.pasted;
    }
}

TEST(TerminalPaste, BracketedWhenTheServerAskedForIt) {
    TerminalScreen screen;
    screen.feed("\x1b[?2004h");
    ASSERT_TRUE(screen.bracketed_paste());
    EXPECT_EQ(bytes_of(confirmed_paste_bytes("echo 1\n", screen.bracketed_paste())), "\x1b[200~echo 1\n\x1b[201~");
    screen.feed("\x1b[?2004l");
    EXPECT_FALSE(screen.bracketed_paste());
}

}  // namespace
}  // namespace kelvara
