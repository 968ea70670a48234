/*
 * Turns one batch of window events into the bytes for the server, and separately filters text for
 * a confirmed paste. Translation tries a key's fixed sequence first, then its control byte, and
 * leaves what yields neither to the window by recording its index. A paste command only raises a
 * flag here; the pasted text takes the second path, where it is decoded character by character and
 * stripped before any markers go round it. Nothing is kept between calls, so the current terminal
 * modes have to be passed in each time.
 */
#include "remote/terminal_input.hpp"

#include <algorithm>
#include <optional>

namespace kelvara {

namespace {

// An empty result means the key has no fixed sequence, which sends the caller on to the Ctrl
// check. Shift changes only Tab, and the application cursor mode only the four arrows.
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

// Alt cancels Ctrl here: a Ctrl+Alt letter key gets no control byte, while Ctrl+Alt text is still
// sent.
bool ctrl_only(const TerminalModifiers& m) { return m.ctrl && !m.alt; }

// The control byte of Ctrl with a letter, Space, [, \ or ].
std::optional<char> control_byte(const TerminalKeyPress& press) {
    // NUL is a real result, which is why the function returns an optional rather than using 0 for
    // "none".
    if (press.key == TerminalKey::Space) return '\0';
    if (press.key != TerminalKey::Character) return std::nullopt;
    const char c = press.character;
    // Letters map to 1..26 in either case: 'c' gives 99 - 97 + 1 = 3.
    if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 1);
    if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 1);
    if (c == '[') return '\x1b';
    if (c == '\\') return '\x1c';
    if (c == ']') return '\x1d';
    return std::nullopt;
}

// The lower-case letter, less 'a', indexes `command_for`: Paste gives 'v', slot 21.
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
    // This needs its own pass before the main loop, because the key press may come ahead of its
    // command in the batch.
    for (const TerminalEvent& event : events)
        if (const auto* command = std::get_if<TerminalCommand>(&event)) command_for[command_letter(*command) - 'a'] = true;

    for (std::size_t i = 0; i < events.size(); ++i) {
        const TerminalEvent& event = events[i];
        if (const auto* command = std::get_if<TerminalCommand>(&event)) {
            switch (*command) {
            // The same bytes the control-key path gives for Ctrl+C (3) and Ctrl+X (24), so
            // dropping the key loses nothing.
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
            // Alt travels as an ESC prefix: Alt with "x" sends 1B 78.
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
        // Looked up before Ctrl is tested, so a key with a fixed sequence sends it whatever Ctrl
        // or Alt say.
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
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so C3 A9 counts as one
    // character.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

namespace {

// The code point of the valid, shortest-form UTF-8 character at the start of `text` and its
// length; length 0 for a broken one.
std::pair<char32_t, std::size_t> strict_utf8_at(std::string_view text) {
    // `text` must not be empty; the paste loop guarantees that by stopping at the end.
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) return {lead, 1};
    // C0 and C1 could only begin overlong forms, and F5 upwards would exceed U+10FFFF, so none of
    // them gets a length.
    const std::size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (length == 0 || length > text.size()) return {0, 0};
    // The shift leaves the lead byte's payload bits: for E2 82 AC the mask is 0x0F, giving 2, then
    // 0x82, then 0x20AC.
    char32_t c = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0) != 0x80) return {0, 0};
        c = (c << 6) | (next & 0x3F);
    }
    // Smallest code point that needs each length, indexed by length. E0 80 80 decodes to 0, below
    // 0x800, and is refused as overlong; surrogates are refused too.
    static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kLeast[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {0, 0};
    return {c, length};
}

}  // namespace

WipedBuffer confirmed_paste_bytes(std::string_view text, bool bracketed) {
    // Upper bound of the output: filtering only removes bytes, and the two markers take six each.
    WipedBuffer out(text.size() + 12);
    if (bracketed) out.append("\x1b[200~");
    // C0 and C1 controls (C1 as UTF-8, U+009B being the 8-bit CSI) could end the bracketed
    // paste or start a sequence of their own on the server; broken UTF-8 might be read as one.
    for (std::size_t at = 0; at < text.size();) {
        const auto [c, length] = strict_utf8_at(text.substr(at));
        if (length == 0) {
            // Skips a single byte so that decoding resumes at the very next one: in C3 41 the C3
            // goes and the "A" stays.
            ++at;
            continue;
        }
        // A pasted ESC [201~ loses its ESC and arrives as the plain text "[201~", which cannot
        // close the bracket early.
        if (c == '\t' || c == '\n' || c == '\r' || !(c < 0x20 || (c >= 0x80 && c <= 0x9F)))
            out.append(text.substr(at, length));
        at += length;
    }
    if (bracketed) out.append("\x1b[201~");
    return out;
}

}  // namespace kelvara
