#pragma once
// What the terminal tab sends: keys and typed text translated into the bytes an
// "xterm-256color" terminal sends, and pastes filtered so that they can never escape the
// bracketed-paste markers.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "secrets/secret_memory.hpp"

namespace kelvara {

inline constexpr std::size_t kMaxPasteBytes = 8192;

enum class TerminalKey {
    Enter, Tab, Backspace, Escape, Space,
    Up, Down, Right, Left,
    Insert, Delete, Home, End, PageUp, PageDown,
    F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
    Character,  // a letter, digit or punctuation key; `character` names it
};

struct TerminalModifiers {
    bool ctrl = false, alt = false, shift = false;
};

struct TerminalKeyPress {
    TerminalKey key = TerminalKey::Character;
    char character = 0;  // lower-case letter, digit or punctuation of a Character key
    TerminalModifiers modifiers;
};

struct TerminalText {
    std::string text;
    TerminalModifiers modifiers;
};

enum class TerminalCommand { Copy, Cut, Paste };

using TerminalEvent = std::variant<TerminalKeyPress, TerminalText, TerminalCommand>;

struct TerminalModes {
    bool application_cursor_keys = false;
    bool bracketed_paste = false;
};

struct TranslatedInput {
    WipedBuffer bytes;
    bool paste_requested = false;
    // Indices of the events the terminal leaves to the window.
    std::vector<std::size_t> unhandled;
};

// One frame's key presses, typed text and window commands in their order.
TranslatedInput translate_terminal_input(std::span<const TerminalEvent> events, TerminalModes modes);

// ---- paste ----

// Whether a pasted text may go to the confirmation at all (8 KiB at most).
bool paste_fits(std::string_view text);
// Characters (code points) the confirmation dialog names.
std::size_t paste_character_count(std::string_view text);
// The bytes a confirmed paste sends: C0 controls other than tab, line feed and carriage return,
// C1 controls and broken UTF-8 removed, wrapped in the bracketed-paste markers when the screen
// asked for them.
WipedBuffer confirmed_paste_bytes(std::string_view text, bool bracketed);

}  // namespace kelvara
