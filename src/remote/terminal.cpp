/*
 * Runs the server's bytes through OutputFilter into a libvterm screen and turns that screen, plus
 * the lines that scrolled off it, into coloured cells. TerminalScreen::feed cuts the filtered
 * bytes at the filter's marks, so that it can repair the cursor or repeat a character between two
 * writes. While it takes input or a new size, libvterm calls back into Impl, which collects
 * replies, tracks cursor visibility and moves lines into and out of a history ring. Readers then
 * combine ring and live screen through one shared scroll offset, which each change of the history
 * must keep within the ring's size.
 */
#include "remote/terminal.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <vterm.h>

#include "remote/terminal_output_filter.hpp"

namespace kelvara {
namespace {

// The position is the ANSI colour number: 0 to 7 are the normal colours, 8 to 15 their bright
// forms in the same order.
constexpr std::array<TerminalRgb, 16> kAnsiColors{{
    {0x10, 0x17, 0x20}, {0xDC, 0x55, 0x58}, {0x71, 0xC5, 0x89}, {0xDF, 0xBB, 0x66},
    {0x71, 0x9F, 0xE1}, {0xBE, 0x86, 0xD7}, {0x65, 0xBF, 0xC9}, {0xDC, 0xE2, 0xEB},
    {0x5F, 0x6C, 0x7B}, {0xFF, 0x7E, 0x7E}, {0x9C, 0xE0, 0xA4}, {0xFF, 0xDB, 0x8E},
    {0x9C, 0xBF, 0xFF}, {0xE2, 0xAF, 0xF7}, {0x98, 0xE2, 0xEA}, {0xFA, 0xFB, 0xFF},
}};

// A pushed-off line, kept as libvterm's cells so a taller screen can take it back.
using HistoryLine = std::vector<VTermScreenCell>;

// The value picks the length, and each continuation byte carries six bits. U+00E9 takes two bytes:
// 0xC0 | 3 gives 0xC3, then 0x80 | 0x29 gives 0xA9.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The default test comes first because libvterm's default flag can accompany an ordinary RGB or
// indexed value. An empty result keeps "default" apart from an explicit colour until
// resolve_cell_colors fills it in.
std::optional<TerminalRgb> cell_color(const VTermColor& color, bool foreground) {
    if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&color) : VTERM_COLOR_IS_DEFAULT_BG(&color)) return std::nullopt;
    if (VTERM_COLOR_IS_INDEXED(&color)) return terminal_palette(color.indexed.idx);
    return TerminalRgb{color.rgb.red, color.rgb.green, color.rgb.blue};
}

void convert_cell(const VTermScreenCell& in, TerminalCell& out) {
    out = TerminalCell{};
    // libvterm puts this all-ones value into the cell a wide character covers. It is no code
    // point, so it has to be caught before the copy loop.
    if (in.chars[0] == static_cast<std::uint32_t>(-1)) {
        out.width = 0;  // right half of a double-width character
    } else {
        out.width = static_cast<std::uint8_t>(in.width == 2 ? 2 : 1);
        // The count is tested before the array is read: a cell with all six places used has no
        // terminating zero.
        while (out.char_count < TerminalCell::kMaxChars && in.chars[out.char_count] != 0) {
            out.chars[out.char_count] = static_cast<char32_t>(in.chars[out.char_count]);
            ++out.char_count;
        }
    }
    out.foreground = cell_color(in.fg, true);
    out.background = cell_color(in.bg, false);
    out.bold = in.attrs.bold;
    // OutputFilter turns SGR 2 (faint) into SGR 11, which libvterm stores as font 1.
    out.dim = in.attrs.font == 1;
    out.underline = in.attrs.underline != VTERM_UNDERLINE_OFF;
    out.inverse = in.attrs.reverse;
}

// The zeroed characters read as an empty cell. The colour types must be set, since a zeroed
// VTermColor means explicit RGB black rather than the default.
VTermScreenCell blank_cell() {
    VTermScreenCell cell{};
    cell.width = 1;
    cell.fg.type = VTERM_COLOR_DEFAULT_FG;
    cell.bg.type = VTERM_COLOR_DEFAULT_BG;
    return cell;
}

}  // namespace

// Index 208 lies in the cube: 208 - 16 = 192, which splits into levels 5, 2 and 0 and gives (255,
// 135, 0). The grey ramp runs from 8 at index 232 to 238 at index 255.
TerminalRgb terminal_palette(std::uint8_t index) {
    if (index < 16) return kAnsiColors[index];
    if (index < 232) {
        const int cube = index - 16;
        auto level = [](int k) { return static_cast<std::uint8_t>(k == 0 ? 0 : 40 * k + 55); };
        return {level(cube / 36), level((cube / 6) % 6), level(cube % 6)};
    }
    const auto grey = static_cast<std::uint8_t>(8 + 10 * (index - 232));
    return {grey, grey, grey};
}

std::string TerminalCell::text() const {
    std::string out;
    for (std::size_t i = 0; i < char_count; ++i) append_utf8(out, chars[i]);
    return out;
}

// Inverse is applied before dim, so dim weakens whichever colour ends up as the foreground; the
// background keeps its strength. A channel of 225 becomes 225 * 0.65 + 0.5 = 146.75, stored as
// 146.
TerminalCellColors resolve_cell_colors(const TerminalCell& cell) {
    TerminalCellColors colors{cell.foreground.value_or(kTerminalDefaultForeground),
                              cell.background.value_or(kTerminalDefaultBackground)};
    if (cell.inverse) std::swap(colors.foreground, colors.background);
    if (cell.dim) {
        auto scale = [](std::uint8_t c) {
            return static_cast<std::uint8_t>(std::min(255.0f, static_cast<float>(c) * 0.65f + 0.5f));
        };
        colors.foreground = {scale(colors.foreground.r), scale(colors.foreground.g), scale(colors.foreground.b)};
        colors.foreground_alpha = 166;
    }
    return colors;
}

// A space of 820 by 500 with cells of 8 by 16 leaves 800 by 480 inside the margins, hence 100
// columns and 30 rows.
TerminalSize terminal_grid_size(float available_width, float available_height, float cell_width,
                                float cell_height) {
    constexpr float kMargin = 10.0f;
    const float width = std::max(available_width, 100.0f) - 2 * kMargin;
    const float height = std::max(available_height - 2 * kMargin, 0.0f);
    // A cell size below 1, zero included, counts as 1, which rules out a division by zero.
    const float columns = std::floor(width / std::max(cell_width, 1.0f));
    const float rows = std::floor(height / std::max(cell_height, 1.0f));
    // Clamping happens while the values are still floats, because converting a float outside the
    // integer's range is undefined.
    return {static_cast<std::uint32_t>(std::clamp(columns, 10.0f, 240.0f)),
            static_cast<std::uint32_t>(std::clamp(rows, 3.0f, 100.0f))};
}

// ---- screen model ----

struct TerminalScreen::Impl {
    VTerm* vt = nullptr;
    // Belongs to `vt` and goes away with it in vterm_free.
    VTermScreen* screen = nullptr;
    std::vector<HistoryLine> history;  // ring of at most kTerminalScrollbackLines
    // Nonzero only while the ring holds its full kTerminalScrollbackLines; on_popline sets it back
    // to 0 before it shrinks the vector, so that emplace_back still appends after the newest line.
    std::size_t history_start = 0;     // index of the oldest line once the ring is full
    // How many history lines the view shows above the live screen: 0 is the live view, and it may
    // not exceed history.size().
    std::size_t offset = 0;
    bool cursor_visible = true;
    OutputFilter filter;
    // Filtered bytes of the current feed, kept as a member to reuse its storage.
    std::vector<std::uint8_t> scratch;
    std::vector<std::uint8_t> replies, probe;
    bool probing = false;

    Impl() {
        vt = vterm_new(kTerminalStartRows, kTerminalStartColumns);
        vterm_set_utf8(vt, 1);
        vterm_output_set_callback(vt, &Impl::on_output, this);
        screen = vterm_obtain_screen(vt);
        // Static because libvterm keeps the pointer to this table, not a copy of it.
        static const VTermScreenCallbacks kCallbacks{
            .damage = nullptr,
            .moverect = nullptr,
            .movecursor = nullptr,
            .settermprop = &Impl::on_termprop,
            .bell = nullptr,
            .resize = nullptr,
            .sb_pushline = &Impl::on_pushline,
            .sb_popline = &Impl::on_popline,
        };
        vterm_screen_set_callbacks(screen, &kCallbacks, this);
        // Full-screen programs draw on the alternate screen and leave the history alone.
        vterm_screen_enable_altscreen(screen, 1);
        vterm_screen_reset(screen, 1);
    }
    ~Impl() { vterm_free(vt); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // A chunk that would pass the limit is dropped whole, not cut: with 4090 bytes waiting, 6 more
    // fit and 10 do not. Probe output skips the limit.
    static void on_output(const char* bytes, std::size_t len, void* user) {
        auto* self = static_cast<Impl*>(user);
        auto& target = self->probing ? self->probe : self->replies;
        if (!self->probing && target.size() + len > kMaxTerminalReplyBytes) return;
        target.insert(target.end(), bytes, bytes + len);
    }

    // Returning 1 accepts the other properties too; libvterm stores a new value only if the
    // callback agrees.
    static int on_termprop(VTermProp prop, VTermValue* value, void* user) {
        if (prop == VTERM_PROP_CURSORVISIBLE) static_cast<Impl*>(user)->cursor_visible = value->boolean != 0;
        return 1;
    }

    // Until the ring is full, lines are appended. After that the oldest slot is overwritten and
    // the start moves on: from start 0, the new line lands in slot 0 and slot 1 becomes the
    // oldest.
    static int on_pushline(int cols, const VTermScreenCell* cells, void* user) {
        auto* self = static_cast<Impl*>(user);
        auto& history = self->history;
        const auto count = static_cast<std::size_t>(std::max(cols, 0));
        if (history.size() < kTerminalScrollbackLines) {
            history.emplace_back(cells, cells + count);
        } else {
            // The oldest line's storage takes the new one.
            history[self->history_start].assign(cells, cells + count);
            self->history_start = (self->history_start + 1) % kTerminalScrollbackLines;
        }
        // A view into history stays on the same lines while new ones arrive.
        if (self->offset > 0) self->offset = std::min(self->offset + 1, history.size());
        return 1;
    }

    // libvterm asks for lines back when the screen grows taller; returning 0 says there are none.
    // The stored line may have another width than `cols`, so missing cells are filled with blanks.
    static int on_popline(int cols, VTermScreenCell* cells, void* user) {
        auto* self = static_cast<Impl*>(user);
        auto& history = self->history;
        if (history.empty()) return 0;
        // With 300 lines and start 40 this gives (40 + 299) % 300 = 39, the slot just before the
        // oldest. The empty check above keeps the modulo from dividing by zero.
        const std::size_t newest = (self->history_start + history.size() - 1) % history.size();
        const HistoryLine& line = history[newest];
        for (int c = 0; c < cols; ++c)
            cells[c] = static_cast<std::size_t>(c) < line.size() ? line[static_cast<std::size_t>(c)] : blank_cell();
        // A wide character whose right half lies beyond a now narrower screen: libvterm crashes on it.
        if (cols > 0 && cells[cols - 1].width > 1) cells[cols - 1] = blank_cell();
        // `cells` is already filled at this point, which matters because the rotation leaves
        // `line` referring to a different line.
        if (self->history_start == 0) {
            history.pop_back();
        } else {
            // Unroll the ring so the newest line is last, then drop it.
            std::rotate(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(self->history_start),
                        history.end());
            self->history_start = 0;
            history.pop_back();
        }
        self->offset = std::min(self->offset, history.size());
        return 1;
    }

    // Needs a non-empty history. visible_row asks only for rows below `offset`, which implies at
    // least one line.
    const HistoryLine& history_line(std::size_t index) const {  // 0 = oldest
        return history[(history_start + index) % history.size()];
    }

    // Moves a cursor that libvterm left outside the screen to the nearest cell on it.
    void keep_cursor_on_screen() {
        VTermPos cursor;
        vterm_state_get_cursorpos(vterm_obtain_state(vt), &cursor);
        int rows = 0, columns = 0;
        vterm_get_size(vt, &rows, &columns);
        if (cursor.row >= 0 && cursor.row < rows && cursor.col >= 0 && cursor.col < columns) return;
        // CAN first ends any sequence or string libvterm is still inside, so the move is not
        // swallowed. Screen addresses count from 1: on 24 by 80, a cursor at row -2, column 85 is
        // sent to 1;80.
        const std::string move = "\x18\x1b[" + std::to_string(std::clamp(cursor.row, 0, rows - 1) + 1) + ";" +
                                 std::to_string(std::clamp(cursor.col, 0, columns - 1) + 1) + "H";
        vterm_input_write(vt, move.data(), move.size());
    }

    // libvterm keeps the scroll margins (top and bottom, left and right) in rows and columns
    // and does not fit them to a new size: output into a margin past the new edge writes
    // outside its buffers. As xterm, a resize drops them (full-screen programs set them again
    // when they redraw for the new size). Resetting them homes the cursor, so it goes back
    // where it was before libvterm moves it for the new size itself.
    void reset_margins() {
        VTermPos cursor;
        vterm_state_get_cursorpos(vterm_obtain_state(vt), &cursor);
        const std::string reset = "\x18\x1b[r\x1b[s\x1b[" + std::to_string(cursor.row + 1) + ";" +
                                  std::to_string(cursor.col + 1) + "H";
        vterm_input_write(vt, reset.data(), reset.size());
    }

    // libvterm calls on_output while `ask` runs, so the flag diverts just that output into `probe`
    // and nothing of it reaches the server's replies.
    std::string probe_output(void (*ask)(VTerm*)) {
        probing = true;
        probe.clear();
        ask(vt);
        probing = false;
        return {probe.begin(), probe.end()};
    }
};

TerminalScreen::TerminalScreen() : impl_(std::make_unique<Impl>()) {}
TerminalScreen::~TerminalScreen() = default;
// Moving hands over only the pointer, so Impl stays at the address libvterm holds as callback
// data. A moved-from screen has no Impl and can only be destroyed or assigned to.
TerminalScreen::TerminalScreen(TerminalScreen&&) noexcept = default;
TerminalScreen& TerminalScreen::operator=(TerminalScreen&&) noexcept = default;

// For "ab" followed by ESC [ 3 b, the filter yields "ab" and a CAN, with a mark at 3. Those three
// bytes are written first, then "b" three times, leaving "abbbb" on the screen.
void TerminalScreen::feed(std::span<const std::uint8_t> bytes) {
    Impl& s = *impl_;
    s.scratch.clear();
    // Marks are offsets into this call's `scratch`, and the filter only appends to both, so they
    // have to be emptied together.
    s.filter.marks.clear();
    s.filter.process(bytes, s.scratch);  // holds back a character split across pieces itself
    std::size_t written = 0;
    auto write_up_to = [&](std::size_t end) {
        if (end > written) vterm_input_write(s.vt, reinterpret_cast<const char*>(s.scratch.data() + written), end - written);
        written = end;
    };
    for (const OutputMark& mark : s.filter.marks) {
        write_up_to(mark.at);
        s.keep_cursor_on_screen();
        // Covers both a plain cursor check and a REP that arrived before any character was
        // printed.
        if (mark.length == 0) continue;
        // As libvterm's own REP: to the end of the row at most, never onto the next one.
        const int room = static_cast<int>(size().columns) - cursor().column;
        // In 80 columns with the cursor at column 78, a count of 100000 writes two single-width
        // characters.
        for (int i = 0; i < std::min(mark.repeat, room); ++i)
            vterm_input_write(s.vt, reinterpret_cast<const char*>(mark.glyph.data()), mark.length);
    }
    write_up_to(s.scratch.size());
}

// The margins go first, while the old size still holds; the cursor check goes last, as it needs
// the new one. In between, vterm_set_size may push or pop history lines and so change the scroll
// offset.
void TerminalScreen::resize(TerminalSize size) {
    const int rows = static_cast<int>(std::clamp<std::uint32_t>(size.rows, 1, 1000));
    const int columns = static_cast<int>(std::clamp<std::uint32_t>(size.columns, 1, 1000));
    impl_->reset_margins();
    vterm_set_size(impl_->vt, rows, columns);
    impl_->keep_cursor_on_screen();  // libvterm can leave it above the top after shrinking
}

TerminalSize TerminalScreen::size() const {
    int rows = 0, columns = 0;
    vterm_get_size(impl_->vt, &rows, &columns);
    return {static_cast<std::uint32_t>(columns), static_cast<std::uint32_t>(rows)};
}

std::size_t TerminalScreen::history_lines() const { return impl_->history.size(); }
std::size_t TerminalScreen::scroll_offset() const { return impl_->offset; }

// The sum is signed and wide, so scrolling below zero cannot wrap: offset 3 and -10 lines give -7,
// clamped to 0.
void TerminalScreen::scroll_by(int lines) {
    const auto target = static_cast<long long>(impl_->offset) + lines;
    impl_->offset = static_cast<std::size_t>(std::clamp<long long>(target, 0, static_cast<long long>(history_lines())));
}

void TerminalScreen::scroll_to_live() { impl_->offset = 0; }

void TerminalScreen::visible_row(int row, std::vector<TerminalCell>& cells) const {
    const Impl& s = *impl_;
    const TerminalSize grid = size();
    cells.resize(grid.columns);
    const auto offset = static_cast<int>(s.offset);
    if (row < offset) {
        const HistoryLine& line = s.history_line(s.history.size() - s.offset + static_cast<std::size_t>(row));
        // History lines keep the width they had when pushed, so they are padded with blanks or cut
        // to today's columns.
        for (std::size_t c = 0; c < grid.columns; ++c) convert_cell(c < line.size() ? line[c] : blank_cell(), cells[c]);
        return;
    }
    VTermScreenCell cell;
    for (int c = 0; c < static_cast<int>(grid.columns); ++c) {
        // libvterm returns 0 for a position outside the screen; such a row reads as blank.
        if (!vterm_screen_get_cell(s.screen, VTermPos{row - offset, c}, &cell)) cell = blank_cell();
        convert_cell(cell, cells[static_cast<std::size_t>(c)]);
    }
}

// `kept` remembers the length after the last visible character, so inner blanks stay and trailing
// ones are cut. Covered halves are skipped, or a wide character would be followed by a false
// space.
std::string TerminalScreen::visible_row_text(int row) const {
    std::vector<TerminalCell> cells;
    visible_row(row, cells);
    std::string text;
    std::size_t kept = 0;
    for (const TerminalCell& cell : cells) {
        if (cell.width == 0) continue;
        text += cell.char_count == 0 ? std::string(" ") : cell.text();
        if (cell.char_count != 0 && !(cell.char_count == 1 && cell.chars[0] == U' ')) kept = text.size();
    }
    text.resize(kept);
    return text;
}

// The position is on the live screen and ignores the scroll offset; a caller showing history has
// to account for it.
TerminalCursor TerminalScreen::cursor() const {
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(impl_->vt), &pos);
    return {pos.row, pos.col, impl_->cursor_visible};
}

// An unmodified Up key is encoded as ESC O A in application mode and as ESC [ A otherwise.
bool TerminalScreen::application_cursor_keys() const {
    // libvterm keeps its modes private; its own key encoder tells them.
    return impl_->probe_output([](VTerm* vt) { vterm_keyboard_key(vt, VTERM_KEY_UP, VTERM_MOD_NONE); }) == "\x1bOA";
}

// libvterm emits the opening paste marker only while the mode is on, so empty output means it is
// off.
bool TerminalScreen::bracketed_paste() const {
    return !impl_->probe_output([](VTerm* vt) { vterm_keyboard_start_paste(vt); }).empty();
}

// Emptying the buffer also renews the reply allowance: once it is full, on_output drops further
// answers until this is called.
std::vector<std::uint8_t> TerminalScreen::take_replies() { return std::exchange(impl_->replies, {}); }

}  // namespace kelvara
