// Server output as the SSH terminal shows it: escape sequences, UTF-8 split across reads,
// resizes and scrolling in between, the answers to status queries, and the same bytes as a
// pasted text.
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "remote/terminal.hpp"
#include "remote/terminal_input.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelvara;
    if (size > 65'536) return 0;
    TerminalScreen screen;
    std::vector<TerminalCell> cells;
    std::size_t at = 0;
    // Pieces of varying length as the network delivers them, and between them resizes and
    // scrolling: a 0xFE byte anywhere (never part of UTF-8) means resize or scroll by the next
    // two bytes. It ends the piece it falls in, so a mutation that shifts the bytes before it
    // keeps the resize between the same two pieces of output.
    while (at < size) {
        if (data[at] == 0xFE) {
            if (at + 2 >= size) break;
            const std::uint8_t a = data[at + 1], b = data[at + 2];
            if (a & 0x80)
                screen.scroll_by(static_cast<int>(b) - 128);
            else
                screen.resize({10u + a % 231u, 3u + b % 98u});
            at += 3;
            continue;
        }
        std::size_t piece = std::min<std::size_t>(size - at, 1 + (data[at] % 97));
        if (const auto* marker = static_cast<const std::uint8_t*>(std::memchr(data + at, 0xFE, piece)))
            piece = static_cast<std::size_t>(marker - (data + at));
        screen.feed(std::span(data + at, piece));
        at += piece;
        if (screen.take_replies().size() > kMaxTerminalReplyBytes) __builtin_trap();
    }
    const TerminalSize grid = screen.size();
    const TerminalCursor cursor = screen.cursor();
    if (cursor.row < 0 || cursor.column < 0 || static_cast<std::uint32_t>(cursor.row) >= grid.rows ||
        static_cast<std::uint32_t>(cursor.column) > grid.columns)
        __builtin_trap();
    if (screen.history_lines() > kTerminalScrollbackLines || screen.scroll_offset() > screen.history_lines())
        __builtin_trap();
    for (int row = 0; row < static_cast<int>(grid.rows); ++row) {
        screen.visible_row(row, cells);
        if (cells.size() != grid.columns) __builtin_trap();
        (void)screen.visible_row_text(row);
    }

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (paste_fits(text)) {  // no control other than HT, LF and CR, no broken UTF-8 reaches the server
        const WipedBuffer pasted = confirmed_paste_bytes(text, true);
        const std::string_view inner = pasted.view().substr(6, pasted.size() - 12);
        if (!is_valid_utf8(inner)) __builtin_trap();
        for_each_code_point(inner, [](char32_t c) {
            if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || (c >= 0x80 && c <= 0x9F)) __builtin_trap();
        });
    }
    return 0;
}
