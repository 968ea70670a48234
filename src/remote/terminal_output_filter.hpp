#pragma once
// What the server sends passes here before libvterm sees it; only the terminal's screen model
// includes this.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>
#include <vector>

namespace kelvara {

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

}  // namespace kelvara
