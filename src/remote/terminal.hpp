#pragma once
// The terminal of an SSH session without any drawing: an xterm screen model on libvterm with a
// bounded scrollback, the colour table and the grid size rule. What goes to the server is in
// terminal_input.hpp, what comes from it passes terminal_output_filter.hpp first.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>


namespace kelvara {

inline constexpr int kTerminalStartRows = 24;
inline constexpr int kTerminalStartColumns = 80;
inline constexpr std::size_t kTerminalScrollbackLines = 300;
// Answers to the server's status queries (cursor position, device attributes) per frame; a
// server that floods queries gets no more than this.
inline constexpr std::size_t kMaxTerminalReplyBytes = 4096;

struct TerminalRgb {
    std::uint8_t r = 0, g = 0, b = 0;
    friend bool operator==(const TerminalRgb&, const TerminalRgb&) = default;
};

inline constexpr TerminalRgb kTerminalDefaultForeground{0xE1, 0xE8, 0xF2};
inline constexpr TerminalRgb kTerminalDefaultBackground{0x05, 0x0C, 0x15};

// The 256-colour palette: 16 ANSI colours, the 6×6×6 cube, the grey ramp.
TerminalRgb terminal_palette(std::uint8_t index);

struct TerminalCell {
    static constexpr std::size_t kMaxChars = 6;  // a base character and its combining marks
    std::array<char32_t, kMaxChars> chars{};
    std::uint8_t char_count = 0;  // 0: blank
    // 1, 2 for a double-width character, 0 for the cell its right half covers.
    std::uint8_t width = 1;
    std::optional<TerminalRgb> foreground, background;  // none: the default colour
    bool bold = false, dim = false, underline = false, inverse = false;

    std::string text() const;  // UTF-8
};

// What a cell is drawn with: defaults filled in, inverse swapped, dim scaled and translucent.
struct TerminalCellColors {
    TerminalRgb foreground, background;
    std::uint8_t foreground_alpha = 255;
};
TerminalCellColors resolve_cell_colors(const TerminalCell& cell);

struct TerminalSize {
    std::uint32_t columns = 0, rows = 0;
    friend bool operator==(const TerminalSize&, const TerminalSize&) = default;
};

// Columns and rows for the available space (points) and the font's cell size: the space (at
// least 100 wide) less a 10-point margin on every side; 10..240 columns, 3..100 rows.
TerminalSize terminal_grid_size(float available_width, float available_height, float cell_width, float cell_height);

struct TerminalCursor {
    int row = 0, column = 0;
    bool visible = true;
};

class TerminalScreen {
public:
    TerminalScreen();
    ~TerminalScreen();
    TerminalScreen(TerminalScreen&&) noexcept;
    TerminalScreen& operator=(TerminalScreen&&) noexcept;
    TerminalScreen(const TerminalScreen&) = delete;
    TerminalScreen& operator=(const TerminalScreen&) = delete;

    // Server output; an unfinished UTF-8 character at the end waits for the next piece.
    void feed(std::span<const std::uint8_t> bytes);
    void feed(std::string_view text) { feed({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}); }
    void resize(TerminalSize size);
    TerminalSize size() const;

    // Lines kept above the screen (at most 300) and how far the view is scrolled into them.
    std::size_t history_lines() const;
    std::size_t scroll_offset() const;
    // Moves the view by `lines` (positive: up into history), within 0..history_lines().
    void scroll_by(int lines);
    void scroll_to_live();

    // The cells of one visible row (0 = top) of the current view.
    void visible_row(int row, std::vector<TerminalCell>& cells) const;
    // Its characters, trailing blanks left out.
    std::string visible_row_text(int row) const;

    TerminalCursor cursor() const;
    bool application_cursor_keys() const;
    bool bracketed_paste() const;

    // What the screen answered to the server's queries since the last call.
    std::vector<std::uint8_t> take_replies();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvara
