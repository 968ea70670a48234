#include "remote/terminal.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <vterm.h>

namespace kelvara {
namespace {

constexpr std::array<TerminalRgb, 16> kAnsiColors{{
    {0x10, 0x17, 0x20}, {0xDC, 0x55, 0x58}, {0x71, 0xC5, 0x89}, {0xDF, 0xBB, 0x66},
    {0x71, 0x9F, 0xE1}, {0xBE, 0x86, 0xD7}, {0x65, 0xBF, 0xC9}, {0xDC, 0xE2, 0xEB},
    {0x5F, 0x6C, 0x7B}, {0xFF, 0x7E, 0x7E}, {0x9C, 0xE0, 0xA4}, {0xFF, 0xDB, 0x8E},
    {0x9C, 0xBF, 0xFF}, {0xE2, 0xAF, 0xF7}, {0x98, 0xE2, 0xEA}, {0xFA, 0xFB, 0xFF},
}};

// A place in the filtered output where the screen steps in between two writes to libvterm:
// - REP (CSI n b: print the last character n more times) is taken out and repeated here.
//   libvterm loops forever on it when that character had no width of its own (a lone
//   combining mark, or nothing printed yet).
// - After a cursor restore (ESC 8, CSI u, a private mode change such as 1049) the cursor is
//   brought back onto the screen: libvterm restores a position saved before the screen
//   shrank and then writes outside its rows.
struct OutputMark {
    std::size_t at = 0;  // where in the filtered output
    int repeat = 0;      // 0: a cursor check only
    std::array<std::uint8_t, 4> glyph{};
    std::size_t length = 0;  // 0: no character printed yet, nothing to repeat
};

// Rewrites server output before libvterm sees it:
// - libvterm keeps no faint attribute. The screen's font attribute (SGR 10–19) is otherwise
//   unused here, so faint travels in it: SGR 2 becomes font 1, SGR 22 also resets the font, and
//   the server's own font choices are dropped.
// - REP is taken out and noted in `marks`, as is every cursor restore.
// - Text passes as whole, valid UTF-8 characters only (see text_byte).
// - A control sequence with more arguments than libvterm has room for is dropped, and so is
//   one left unfinished (libvterm would drop it too): libvterm is never left inside a control
//   sequence between two writes.
// Everything else passes byte for byte; a sequence split across output pieces is held until it
// is complete. Control bytes inside a sequence pass at once and the sequence goes on, as
// libvterm's parser treats them.
class OutputFilter {
public:
    void process(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
        for (const std::uint8_t byte : in) step(byte, out);
    }

    std::vector<OutputMark> marks;

private:
    enum class State { Ground, Escape, Csi, Discard };
    static constexpr std::size_t kMaxSequence = 96;
    static constexpr std::size_t kMaxArguments = 16;  // libvterm's CSI_ARGS_MAX

    // C0 controls other than ESC, CAN and SUB act inside a sequence without ending it; NUL and
    // DEL are ignored there.
    static bool acts_inside_sequence(std::uint8_t byte) {
        return (byte < 0x20 && byte != 0x1B && byte != 0x18 && byte != 0x1A) || byte == 0x7F;
    }

    void step(std::uint8_t byte, std::vector<std::uint8_t>& out) {
        if (state_ != State::Ground && acts_inside_sequence(byte)) {
            out.push_back(byte);
            return;
        }
        switch (state_) {
        case State::Ground:
            if (byte >= 0x80) {
                text_byte(byte, out);
            } else {
                end_partial(out);
                if (byte == 0x1B) {
                    held_.assign(1, byte);
                    state_ = State::Escape;
                } else {
                    out.push_back(byte);
                    if (byte >= 0x20 && byte < 0x7F) set_glyph(std::span(&byte, 1));
                }
            }
            return;
        case State::Escape:
            if (byte == '[') {  // libvterm starts a CSI here even after intermediates, dropping them
                held_.assign({0x1B, '['});
                state_ = State::Csi;
            } else if (byte >= 0x20 && byte <= 0x2F) {  // intermediate: the sequence goes on
                if (held_.size() < kMaxSequence) held_.push_back(byte);
            } else if (byte >= 0x30 && byte <= 0x7E) {  // final: an escape sequence, no text
                const bool restore = byte == '8' && held_.size() == 1;
                held_.push_back(byte);
                flush(out);
                if (restore) marks.push_back({out.size()});
            } else if (byte < 0x80) {  // ESC, CAN or SUB: the sequence ends unfinished
                drop_sequence(out);
                step(byte, out);
            }  // libvterm ignores bytes above 0x7F inside an escape sequence
            return;
        case State::Csi:
            if (byte >= 0x40 && byte <= 0x7E) {  // final byte
                if (byte == 'm') {
                    rewrite_sgr(out);
                } else if (byte == 'b' && plain_parameters(parameters())) {
                    const int count = std::max(number(parameters()), 1);
                    drop_sequence(out);
                    marks.push_back({out.size(), count, glyph_, glyph_length_});
                } else {
                    const bool restore = byte == 'u' || ((byte == 'h' || byte == 'l') && parameters().starts_with('?'));
                    held_.push_back(byte);
                    flush(out);
                    if (restore) marks.push_back({out.size()});
                }
            } else if (byte < 0x20 || byte > 0x7E) {  // ends the sequence unfinished
                drop_sequence(out);
                step(byte, out);
            } else if (held_.size() >= kMaxSequence ||
                       ((byte == ';' || byte == ':') && argument_count() == kMaxArguments) || out_of_place(byte)) {
                // libvterm writes past its argument array on a 17th argument: such a sequence,
                // and one too long to be real, is dropped whole. So is a malformed one, which
                // libvterm would abort and show the rest of as text.
                drop_sequence(out);
                state_ = State::Discard;
            } else {
                held_.push_back(byte);
            }
            return;
        case State::Discard:
            if (byte >= 0x40 && byte <= 0x7E) {
                state_ = State::Ground;
            } else if (byte < 0x20 || byte > 0x7E) {
                state_ = State::Ground;
                step(byte, out);
            }
            return;
        }
    }

    // A sequence that never reaches libvterm leaves a CAN in its place: it ends whatever
    // libvterm may still be in (a string, say) as the sequence's own ESC would have.
    void drop_sequence(std::vector<std::uint8_t>& out) {
        held_.clear();
        out.push_back(0x18);
        state_ = State::Ground;
    }

    // A private marker (< = > ?) after the first parameter byte, or a parameter byte after an
    // intermediate (ESC [ > 4 ; ? m, say): xterm ignores such a sequence up to its final byte.
    bool out_of_place(std::uint8_t byte) const {
        if (byte < 0x30 || byte > 0x3F) return false;
        if (byte >= 0x3C && held_.size() > 2) return true;
        return std::any_of(held_.begin() + 2, held_.end(), [](std::uint8_t b) { return b >= 0x20 && b <= 0x2F; });
    }

    std::string_view parameters() const {
        return {reinterpret_cast<const char*>(held_.data()) + 2, held_.size() - 2};
    }
    std::size_t argument_count() const {
        return 1 + static_cast<std::size_t>(std::ranges::count_if(parameters(), [](char c) { return c == ';' || c == ':'; }));
    }

    // Text above ASCII passes as whole, valid UTF-8 characters only: libvterm's own decoder
    // keeps half a character across control bytes and reads C1 controls (U+0080 to U+009F)
    // written in UTF-8 as the start of strings and sequences, so those are dropped and every
    // broken character becomes U+FFFD here.
    void text_byte(std::uint8_t byte, std::vector<std::uint8_t>& out) {
        if (byte < 0xC0) {
            if (partial_length_ == 0) return replacement(out);
            partial_[partial_length_++] = byte;
            if (partial_length_ < partial_needed_) return;
            const std::size_t length = partial_length_;
            partial_length_ = 0;
            char32_t c = partial_[0] & (0x7F >> length);
            for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (partial_[i] & 0x3F);
            static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
            if (c < kLeast[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return replacement(out);
            if (c <= 0x9F) return;  // a C1 control
            out.insert(out.end(), partial_.begin(), partial_.begin() + static_cast<std::ptrdiff_t>(length));
            set_glyph(std::span(partial_.data(), length));
            return;
        }
        end_partial(out);
        if (byte < 0xC2 || byte > 0xF4) return replacement(out);
        partial_[0] = byte;
        partial_length_ = 1;
        partial_needed_ = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
    }

    void end_partial(std::vector<std::uint8_t>& out) {
        if (partial_length_ == 0) return;
        partial_length_ = 0;
        replacement(out);
    }

    void replacement(std::vector<std::uint8_t>& out) {
        static constexpr std::uint8_t kReplacement[] = {0xEF, 0xBF, 0xBD};
        out.insert(out.end(), std::begin(kReplacement), std::end(kReplacement));
        set_glyph(kReplacement);
    }

    // The character a REP repeats.
    void set_glyph(std::span<const std::uint8_t> bytes) {
        glyph_length_ = std::min(bytes.size(), glyph_.size());
        std::copy_n(bytes.begin(), glyph_length_, glyph_.begin());
    }

    void flush(std::vector<std::uint8_t>& out) {
        out.insert(out.end(), held_.begin(), held_.end());
        held_.clear();
        state_ = State::Ground;
    }

    static bool plain_parameters(std::string_view params) {
        return std::all_of(params.begin(), params.end(),
                           [](char c) { return (c >= '0' && c <= '9') || c == ';' || c == ':'; });
    }

    static int number(std::string_view arg) {
        int value = 0;
        for (const char c : arg) {
            if (c < '0' || c > '9') break;
            value = std::min(value * 10 + (c - '0'), 100000);
        }
        return value;
    }

    // Writes the SGR sequence in `held_` (without its final 'm') to `out`, with faint moved into
    // the font attribute. No allocation: this runs for every colour change of a flood.
    void rewrite_sgr(std::vector<std::uint8_t>& out) {
        const std::string_view params = parameters();
        std::array<std::string_view, kMaxArguments> args;
        std::size_t count = 0;
        bool plain = plain_parameters(params);
        for (std::size_t start = 0; plain;) {
            const std::size_t end = params.find(';', start);
            args[count++] = params.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
        if (!plain) {
            held_.push_back('m');
            flush(out);
            return;
        }
        const std::size_t mark = out.size();
        SgrWriter writer{out};
        for (std::size_t i = 0; i < count; ++i) {
            const std::string_view arg = args[i];
            const int value = number(arg);
            const bool has_sub = arg.find(':') != std::string_view::npos;
            if (!has_sub && (value == 38 || value == 48 || value == 58) && i + 1 < count) {
                // Colour arguments are numbers, never attributes.
                const int mode = number(args[i + 1]);
                const std::size_t extra = std::min<std::size_t>(mode == 5 ? 2 : mode == 2 ? 4 : 1, count - 1 - i);
                writer.group(std::span(args).subspan(i, extra + 1));
                i += extra;
            } else if (!arg.empty() && !has_sub && value == 2) {
                writer.group(std::array<std::string_view, 1>{"11"});
            } else if (!has_sub && value == 22) {
                writer.group(std::array<std::string_view, 2>{"22", "10"});
            } else if (!(!arg.empty() && !has_sub && value >= 10 && value <= 19)) {
                writer.group(std::span(args).subspan(i, 1));
            }
        }
        if (writer.arguments > 0)
            out.push_back('m');
        else
            out.resize(mark);  // only dropped font choices: nothing to say
        held_.clear();
        state_ = State::Ground;
    }

    // Writes SGR arguments in groups that stay together (a colour and its numbers), starting a
    // new sequence before one would grow past libvterm's argument limit.
    struct SgrWriter {
        std::vector<std::uint8_t>& out;
        std::size_t arguments = 0;

        void group(std::span<const std::string_view> parts) {
            std::size_t size = 0;
            for (const std::string_view part : parts) size += 1 + static_cast<std::size_t>(std::ranges::count(part, ':'));
            if (arguments == 0 || arguments + size > kMaxArguments) {
                if (arguments > 0) out.push_back('m');
                out.push_back(0x1B);
                out.push_back('[');
                arguments = 0;
            }
            for (const std::string_view part : parts) {
                if (arguments > 0) out.push_back(';');
                out.insert(out.end(), part.begin(), part.end());
                ++arguments;
            }
            arguments += size - parts.size();
        }
    };

    State state_ = State::Ground;
    std::vector<std::uint8_t> held_;
    std::array<std::uint8_t, 4> glyph_{}, partial_{};
    std::size_t glyph_length_ = 0, partial_length_ = 0, partial_needed_ = 0;
};

// A pushed-off line, kept as libvterm's cells so a taller screen can take it back.
using HistoryLine = std::vector<VTermScreenCell>;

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

std::optional<TerminalRgb> cell_color(const VTermColor& color, bool foreground) {
    if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&color) : VTERM_COLOR_IS_DEFAULT_BG(&color)) return std::nullopt;
    if (VTERM_COLOR_IS_INDEXED(&color)) return terminal_palette(color.indexed.idx);
    return TerminalRgb{color.rgb.red, color.rgb.green, color.rgb.blue};
}

void convert_cell(const VTermScreenCell& in, TerminalCell& out) {
    out = TerminalCell{};
    if (in.chars[0] == static_cast<std::uint32_t>(-1)) {
        out.width = 0;  // right half of a double-width character
    } else {
        out.width = static_cast<std::uint8_t>(in.width == 2 ? 2 : 1);
        while (out.char_count < TerminalCell::kMaxChars && in.chars[out.char_count] != 0) {
            out.chars[out.char_count] = static_cast<char32_t>(in.chars[out.char_count]);
            ++out.char_count;
        }
    }
    out.foreground = cell_color(in.fg, true);
    out.background = cell_color(in.bg, false);
    out.bold = in.attrs.bold;
    out.dim = in.attrs.font == 1;
    out.underline = in.attrs.underline != VTERM_UNDERLINE_OFF;
    out.inverse = in.attrs.reverse;
}

VTermScreenCell blank_cell() {
    VTermScreenCell cell{};
    cell.width = 1;
    cell.fg.type = VTERM_COLOR_DEFAULT_FG;
    cell.bg.type = VTERM_COLOR_DEFAULT_BG;
    return cell;
}

}  // namespace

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

TerminalSize terminal_grid_size(float available_width, float available_height, float cell_width,
                                float cell_height) {
    constexpr float kMargin = 10.0f;
    const float width = std::max(available_width, 100.0f) - 2 * kMargin;
    const float height = std::max(available_height - 2 * kMargin, 0.0f);
    const float columns = std::floor(width / std::max(cell_width, 1.0f));
    const float rows = std::floor(height / std::max(cell_height, 1.0f));
    return {static_cast<std::uint32_t>(std::clamp(columns, 10.0f, 240.0f)),
            static_cast<std::uint32_t>(std::clamp(rows, 3.0f, 100.0f))};
}

// ---- screen model ----

struct TerminalScreen::Impl {
    VTerm* vt = nullptr;
    VTermScreen* screen = nullptr;
    std::vector<HistoryLine> history;  // ring of at most kTerminalScrollbackLines
    std::size_t history_start = 0;     // index of the oldest line once the ring is full
    std::size_t offset = 0;
    bool cursor_visible = true;
    OutputFilter filter;
    std::vector<std::uint8_t> scratch;
    std::vector<std::uint8_t> replies, probe;
    bool probing = false;

    Impl() {
        vt = vterm_new(kTerminalStartRows, kTerminalStartColumns);
        vterm_set_utf8(vt, 1);
        vterm_output_set_callback(vt, &Impl::on_output, this);
        screen = vterm_obtain_screen(vt);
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

    static void on_output(const char* bytes, std::size_t len, void* user) {
        auto* self = static_cast<Impl*>(user);
        auto& target = self->probing ? self->probe : self->replies;
        if (!self->probing && target.size() + len > kMaxTerminalReplyBytes) return;
        target.insert(target.end(), bytes, bytes + len);
    }

    static int on_termprop(VTermProp prop, VTermValue* value, void* user) {
        if (prop == VTERM_PROP_CURSORVISIBLE) static_cast<Impl*>(user)->cursor_visible = value->boolean != 0;
        return 1;
    }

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

    static int on_popline(int cols, VTermScreenCell* cells, void* user) {
        auto* self = static_cast<Impl*>(user);
        auto& history = self->history;
        if (history.empty()) return 0;
        const std::size_t newest = (self->history_start + history.size() - 1) % history.size();
        const HistoryLine& line = history[newest];
        for (int c = 0; c < cols; ++c)
            cells[c] = static_cast<std::size_t>(c) < line.size() ? line[static_cast<std::size_t>(c)] : blank_cell();
        // A wide character whose right half lies beyond a now narrower screen: libvterm crashes on it.
        if (cols > 0 && cells[cols - 1].width > 1) cells[cols - 1] = blank_cell();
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
TerminalScreen::TerminalScreen(TerminalScreen&&) noexcept = default;
TerminalScreen& TerminalScreen::operator=(TerminalScreen&&) noexcept = default;

void TerminalScreen::feed(std::span<const std::uint8_t> bytes) {
    Impl& s = *impl_;
    s.scratch.clear();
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
        if (mark.length == 0) continue;
        // As libvterm's own REP: to the end of the row at most, never onto the next one.
        const int room = static_cast<int>(size().columns) - cursor().column;
        for (int i = 0; i < std::min(mark.repeat, room); ++i)
            vterm_input_write(s.vt, reinterpret_cast<const char*>(mark.glyph.data()), mark.length);
    }
    write_up_to(s.scratch.size());
}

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
        for (std::size_t c = 0; c < grid.columns; ++c) convert_cell(c < line.size() ? line[c] : blank_cell(), cells[c]);
        return;
    }
    VTermScreenCell cell;
    for (int c = 0; c < static_cast<int>(grid.columns); ++c) {
        if (!vterm_screen_get_cell(s.screen, VTermPos{row - offset, c}, &cell)) cell = blank_cell();
        convert_cell(cell, cells[static_cast<std::size_t>(c)]);
    }
}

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

TerminalCursor TerminalScreen::cursor() const {
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(impl_->vt), &pos);
    return {pos.row, pos.col, impl_->cursor_visible};
}

bool TerminalScreen::application_cursor_keys() const {
    // libvterm keeps its modes private; its own key encoder tells them.
    return impl_->probe_output([](VTerm* vt) { vterm_keyboard_key(vt, VTERM_KEY_UP, VTERM_MOD_NONE); }) == "\x1bOA";
}

bool TerminalScreen::bracketed_paste() const {
    return !impl_->probe_output([](VTerm* vt) { vterm_keyboard_start_paste(vt); }).empty();
}

std::vector<std::uint8_t> TerminalScreen::take_replies() { return std::exchange(impl_->replies, {}); }

// ---- keyboard input ----

namespace {

std::string_view key_sequence(TerminalKey key, bool shift, bool application_cursor) {
    switch (key) {
    case TerminalKey::Enter: return "\r";
    case TerminalKey::Tab: return shift ? "\x1b[Z" : "\t";
    case TerminalKey::Backspace: return "\x7f";
    case TerminalKey::Escape: return "\x1b";
    case TerminalKey::Up: return application_cursor ? "\x1bOA" : "\x1b[A";
    case TerminalKey::Down: return application_cursor ? "\x1bOB" : "\x1b[B";
    case TerminalKey::Right: return application_cursor ? "\x1bOC" : "\x1b[C";
    case TerminalKey::Left: return application_cursor ? "\x1bOD" : "\x1b[D";
    case TerminalKey::Insert: return "\x1b[2~";
    case TerminalKey::Delete: return "\x1b[3~";
    case TerminalKey::Home: return "\x1b[H";
    case TerminalKey::End: return "\x1b[F";
    case TerminalKey::PageUp: return "\x1b[5~";
    case TerminalKey::PageDown: return "\x1b[6~";
    case TerminalKey::F1: return "\x1bOP";
    case TerminalKey::F2: return "\x1bOQ";
    case TerminalKey::F3: return "\x1bOR";
    case TerminalKey::F4: return "\x1bOS";
    case TerminalKey::F5: return "\x1b[15~";
    case TerminalKey::F6: return "\x1b[17~";
    case TerminalKey::F7: return "\x1b[18~";
    case TerminalKey::F8: return "\x1b[19~";
    case TerminalKey::F9: return "\x1b[20~";
    case TerminalKey::F10: return "\x1b[21~";
    case TerminalKey::F11: return "\x1b[23~";
    case TerminalKey::F12: return "\x1b[24~";
    case TerminalKey::Space:
    case TerminalKey::Character: return {};
    }
    return {};
}

bool ctrl_only(const TerminalModifiers& m) { return m.ctrl && !m.alt; }

// The control byte of Ctrl with a letter, Space, [, \ or ].
std::optional<char> control_byte(const TerminalKeyPress& press) {
    if (press.key == TerminalKey::Space) return '\0';
    if (press.key != TerminalKey::Character) return std::nullopt;
    const char c = press.character;
    if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 1);
    if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 1);
    if (c == '[') return '\x1b';
    if (c == '\\') return '\x1c';
    if (c == ']') return '\x1d';
    return std::nullopt;
}

char command_letter(TerminalCommand command) {
    switch (command) {
    case TerminalCommand::Copy: return 'c';
    case TerminalCommand::Cut: return 'x';
    case TerminalCommand::Paste: return 'v';
    }
    return 0;
}

}  // namespace

TranslatedInput translate_terminal_input(std::span<const TerminalEvent> events, TerminalModes modes) {
    TranslatedInput result;
    // The window reports Ctrl+C both as the key and as its copy command: the key goes.
    bool command_for[26] = {};
    for (const TerminalEvent& event : events)
        if (const auto* command = std::get_if<TerminalCommand>(&event)) command_for[command_letter(*command) - 'a'] = true;

    for (std::size_t i = 0; i < events.size(); ++i) {
        const TerminalEvent& event = events[i];
        if (const auto* command = std::get_if<TerminalCommand>(&event)) {
            switch (*command) {
            case TerminalCommand::Copy: result.bytes.push_back('\x03'); break;
            case TerminalCommand::Cut: result.bytes.push_back('\x18'); break;
            case TerminalCommand::Paste: result.paste_requested = true; break;
            }
            continue;
        }
        if (const auto* typed = std::get_if<TerminalText>(&event)) {
            if (ctrl_only(typed->modifiers) || typed->text.empty()) {
                result.unhandled.push_back(i);
                continue;
            }
            if (typed->modifiers.alt) result.bytes.push_back('\x1b');
            result.bytes.append(typed->text);
            continue;
        }
        const auto& press = std::get<TerminalKeyPress>(event);
        if (press.key == TerminalKey::Character) {
            const char lower = press.character >= 'A' && press.character <= 'Z'
                                   ? static_cast<char>(press.character - 'A' + 'a')
                                   : press.character;
            if (lower >= 'a' && lower <= 'z' && command_for[lower - 'a'] && (lower == 'c' || lower == 'x' || lower == 'v'))
                continue;  // sent once, through the command
        }
        const std::string_view sequence = key_sequence(press.key, press.modifiers.shift, modes.application_cursor_keys);
        if (!sequence.empty()) {
            result.bytes.append(sequence);
            continue;
        }
        if (ctrl_only(press.modifiers)) {
            if (const auto byte = control_byte(press)) {
                result.bytes.push_back(*byte);
                continue;
            }
        }
        // Letters, digits, punctuation and Space arrive as typed text; Ctrl with anything else
        // stays with the window.
        result.unhandled.push_back(i);
    }
    return result;
}

// ---- paste ----

bool paste_fits(std::string_view text) { return text.size() <= kMaxPasteBytes; }

std::size_t paste_character_count(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

namespace {

// The code point of the valid, shortest-form UTF-8 character at the start of `text` and its
// length; length 0 for a broken one.
std::pair<char32_t, std::size_t> strict_utf8_at(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) return {lead, 1};
    const std::size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (length == 0 || length > text.size()) return {0, 0};
    char32_t c = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0) != 0x80) return {0, 0};
        c = (c << 6) | (next & 0x3F);
    }
    static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kLeast[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {0, 0};
    return {c, length};
}

}  // namespace

WipedBuffer confirmed_paste_bytes(std::string_view text, bool bracketed) {
    WipedBuffer out(text.size() + 12);
    if (bracketed) out.append("\x1b[200~");
    // C0 and C1 controls (C1 as UTF-8, U+009B being the 8-bit CSI) could end the bracketed
    // paste or start a sequence of their own on the server; broken UTF-8 might be read as one.
    for (std::size_t at = 0; at < text.size();) {
        const auto [c, length] = strict_utf8_at(text.substr(at));
        if (length == 0) {
            ++at;
            continue;
        }
        if (c == '\t' || c == '\n' || c == '\r' || !(c < 0x20 || (c >= 0x80 && c <= 0x9F)))
            out.append(text.substr(at, length));
        at += length;
    }
    if (bracketed) out.append("\x1b[201~");
    return out;
}

}  // namespace kelvara
