#pragma once
// A small pull reader for JSON that holds secrets: strings are decoded straight into the
// caller's buffer (a WipedBuffer for secrets), nothing is copied behind the caller's back, and
// nesting is limited to 128 levels. Used for the vault file and its decrypted content.
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "secrets/secret_memory.hpp"
#include "util/json.hpp"

namespace kelvara {

class JsonCursor {
public:
    explicit JsonCursor(std::string_view text) : in_(text) {}
    // A reader starting at `at`, `depth` levels deep, as one that arrived there would: lets a
    // second thread read the back half of a long array.
    JsonCursor(std::string_view text, std::size_t at, int depth) : in_(text), pos_(at), depth_(depth) {}

    // Where the next value starts.
    std::size_t position() {
        skip_ws();
        return pos_;
    }
    // Goes on at `at`, a place that another reader reached from the same state.
    void skip_to(std::size_t at) { pos_ = at; }

    bool failed() const { return failed_; }
    bool fail() {
        if (!failed_) error_at_ = pos_;
        failed_ = true;
        return false;
    }
    // Where reading stopped, for the error text.
    std::string error_text() const {
        if (depth_ > kMaxJsonDepth) return "JSON: mehr als 128 Ebenen verschachtelt";
        return "JSON: ungültiger Inhalt an Byte " + std::to_string(error_at_);
    }

    void skip_ws() {
        while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\n' || in_[pos_] == '\r' || in_[pos_] == '\t'))
            ++pos_;
    }
    // Only white space may follow the value; anything else fails where it starts.
    bool at_end() {
        skip_ws();
        return pos_ == in_.size() || fail();
    }
    bool peek_is(char c) {
        skip_ws();
        return pos_ < in_.size() && in_[pos_] == c;
    }
    bool consume(char c) {
        if (!peek_is(c)) return fail();
        ++pos_;
        return true;
    }
    bool consume_literal(std::string_view word) {
        skip_ws();
        if (in_.substr(pos_, word.size()) != word) return fail();
        pos_ += word.size();
        return true;
    }
    bool null_next() {
        if (!peek_is('n')) return false;
        return consume_literal("null");
    }

    // Appends the decoded string to `out` (std::string or WipedBuffer).
    template <class Out>
    bool string(Out& out) {
        if (!consume('"')) return false;
        std::size_t run = pos_;
        while (pos_ < in_.size()) {
            pos_ = stop_in_string(pos_);
            if (pos_ >= in_.size()) break;
            const auto c = static_cast<unsigned char>(in_[pos_]);
            if (c == '"') {
                out.append(in_.data() + run, pos_ - run);
                ++pos_;
                return true;
            }
            if (c < 0x20) return fail();
            out.append(in_.data() + run, pos_ - run);
            if (++pos_ >= in_.size()) return fail();
            const char e = in_[pos_++];
            switch (e) {
                case '"': out.append("\"", 1); break;
                case '\\': out.append("\\", 1); break;
                case '/': out.append("/", 1); break;
                case 'b': out.append("\b", 1); break;
                case 'f': out.append("\f", 1); break;
                case 'n': out.append("\n", 1); break;
                case 'r': out.append("\r", 1); break;
                case 't': out.append("\t", 1); break;
                case 'u': {
                    char32_t cp;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        char32_t low;
                        if (!(consume_raw('\\') && consume_raw('u') && hex4(low)) || low < 0xDC00 || low > 0xDFFF)
                            return fail();
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        return fail();
                    }
                    char encoded[4];
                    out.append(encoded, encode_utf8(cp, encoded));
                    wipe(encoded, sizeof encoded);
                    break;
                }
                default: return fail();
            }
            run = pos_;
        }
        return fail();
    }

    // A string without escapes is returned as a view into the input; others are decoded into
    // `storage`. Saves copying the large strings of a vault file, and the keys of every object.
    bool string_ref(std::string_view& out, std::string& storage) {
        if (plain_string(out)) return true;
        storage.clear();
        if (!string(storage)) return false;
        out = storage;
        return true;
    }

    // A long string whose every byte a decoder checks afterwards (base64): without escapes only
    // its end is looked for, at memchr's speed; with escapes it is read as any other.
    bool checked_later_string(std::string_view& out, std::string& storage) {
        skip_ws();
        if (pos_ < in_.size() && in_[pos_] == '"') {
            const char* begin = in_.data() + pos_ + 1;
            const std::size_t left = in_.size() - pos_ - 1;
            const auto* quote = static_cast<const char*>(std::memchr(begin, '"', left));
            if (quote && !std::memchr(begin, '\\', static_cast<std::size_t>(quote - begin))) {
                out = std::string_view(begin, static_cast<std::size_t>(quote - begin));
                pos_ += out.size() + 2;
                return true;
            }
        }
        return string_ref(out, storage);
    }

    // A secret without escapes is protected straight from the input, which is a wiped buffer;
    // only one with escapes is decoded into a wiped buffer of its own first.
    bool secret(ProtectedSecret& out) {
        std::string_view plain;
        if (plain_string(plain)) {
            auto secret = ProtectedSecret::protect(plain);
            if (!secret) return fail();
            out = std::move(*secret);
            return true;
        }
        WipedBuffer decoded;
        if (!string(decoded)) return false;
        auto secret = ProtectedSecret::protect(decoded.view());
        if (!secret) return fail();
        out = std::move(*secret);
        return true;
    }

    template <class Int>
    bool integer(Int& out) {
        skip_ws();
        const char* begin = in_.data() + pos_;
        const char* end = in_.data() + in_.size();
        // JSON integers: no leading '+', no leading zeros, no fraction or exponent.
        const char* digits = begin < end && *begin == '-' ? begin + 1 : begin;
        if (digits >= end || !(*digits >= '0' && *digits <= '9')) return fail();
        if (*digits == '0' && digits + 1 < end && digits[1] >= '0' && digits[1] <= '9') return fail();
        const auto [ptr, ec] = std::from_chars(begin, end, out);
        if (ec != std::errc() || (ptr < end && (*ptr == '.' || *ptr == 'e' || *ptr == 'E'))) return fail();
        pos_ = static_cast<std::size_t>(ptr - in_.data());
        return true;
    }

    // Calls on_key(key) for each member with the key as a string_view; on_key reads the value.
    template <class OnKey>
    bool object(OnKey&& on_key) {
        if (!consume('{') || !enter()) return false;
        if (peek_is('}')) {
            ++pos_;
            return leave();
        }
        std::string storage;  // only for keys with escapes
        do {
            std::string_view key;
            if (!string_ref(key, storage) || !consume(':') || !on_key(key)) return fail();
        } while (next_member());
        return consume('}') && leave();
    }

    template <class OnItem>
    bool array(OnItem&& on_item) {
        if (!consume('[') || !enter()) return false;
        if (peek_is(']')) {
            ++pos_;
            return leave();
        }
        do {
            if (!on_item()) return fail();
        } while (next_member());
        return consume(']') && leave();
    }

    // The items of the array this reader stands in, up to its closing bracket, left unread.
    template <class OnItem>
    bool rest_of_array(OnItem&& on_item) {
        do {
            if (!on_item()) return fail();
        } while (next_member());
        return peek_is(']') || fail();
    }

    bool skip_value() {
        skip_ws();
        if (pos_ >= in_.size()) return fail();
        switch (in_[pos_]) {
            case '{': return object([&](std::string_view) { return skip_value(); });
            case '[': return array([&] { return skip_value(); });
            case '"': {
                std::string_view plain;
                if (plain_string(plain)) return true;
                WipedBuffer ignored;  // unknown strings may hold anything
                return string(ignored);
            }
            case 't': return consume_literal("true");
            case 'f': return consume_literal("false");
            case 'n': return consume_literal("null");
            default: return number_any();
        }
    }

private:
    // The first quote, backslash or control character at or after `from`, or the end. Eight
    // bytes at a time: the vault file's ciphertext is one string of megabytes.
    std::size_t stop_in_string(std::size_t from) const {
        static_assert(std::endian::native == std::endian::little, "the first byte in memory must be the lowest");
        constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
        const char* data = in_.data();
        const std::size_t size = in_.size();
        while (from + 8 <= size) {
            std::uint64_t word;
            std::memcpy(&word, data + from, 8);
            const std::uint64_t quote = word ^ (ones * '"'), backslash = word ^ (ones * '\\');
            const std::uint64_t hits = ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) |
                                       ((word - ones * 0x20) & ~word);
            // Borrows run only upwards, so the lowest marked byte is exact; marks above it may not be.
            if (const std::uint64_t marks = hits & highs) return from + static_cast<std::size_t>(std::countr_zero(marks)) / 8;
            from += 8;
        }
        while (from < size) {
            const auto c = static_cast<unsigned char>(data[from]);
            if (c == '"' || c == '\\' || c < 0x20) return from;
            ++from;
        }
        return from;
    }
    // A string without escapes, as a view into the input; false (having read nothing) otherwise.
    bool plain_string(std::string_view& out) {
        skip_ws();
        if (pos_ >= in_.size() || in_[pos_] != '"') return false;
        const std::size_t end = stop_in_string(pos_ + 1);
        if (end >= in_.size() || in_[end] != '"') return false;
        out = in_.substr(pos_ + 1, end - pos_ - 1);
        pos_ = end + 1;
        return true;
    }
    bool next_member() {
        if (!peek_is(',')) return false;
        ++pos_;
        return true;
    }
    bool enter() { return ++depth_ <= kMaxJsonDepth || fail(); }
    bool leave() {
        --depth_;
        return true;
    }
    bool consume_raw(char c) {
        if (pos_ >= in_.size() || in_[pos_] != c) return false;
        ++pos_;
        return true;
    }
    bool hex4(char32_t& out) {
        if (pos_ + 4 > in_.size()) return fail();
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = in_[pos_++];
            const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (v < 0) return fail();
            out = out * 16 + static_cast<char32_t>(v);
        }
        return true;
    }
    static std::size_t encode_utf8(char32_t c, char* out) {
        if (c < 0x80) {
            out[0] = static_cast<char>(c);
            return 1;
        }
        if (c < 0x800) {
            out[0] = static_cast<char>(0xC0 | (c >> 6));
            out[1] = static_cast<char>(0x80 | (c & 0x3F));
            return 2;
        }
        if (c < 0x10000) {
            out[0] = static_cast<char>(0xE0 | (c >> 12));
            out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out[2] = static_cast<char>(0x80 | (c & 0x3F));
            return 3;
        }
        out[0] = static_cast<char>(0xF0 | (c >> 18));
        out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[3] = static_cast<char>(0x80 | (c & 0x3F));
        return 4;
    }
    bool number_any() {
        const std::size_t start = pos_;
        if (pos_ < in_.size() && in_[pos_] == '-') ++pos_;
        auto digits = [&] {
            const std::size_t from = pos_;
            while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
            return pos_ > from;
        };
        if (pos_ < in_.size() && in_[pos_] == '0') {
            ++pos_;
        } else if (!digits()) {
            return fail();
        }
        if (pos_ < in_.size() && in_[pos_] == '.' && (++pos_, !digits())) return fail();
        if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
            if (!digits()) return fail();
        }
        return pos_ > start;
    }

    std::string_view in_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    bool failed_ = false;
    std::size_t error_at_ = 0;
};

// Tracks which known keys an object had, refusing repeats. Keys usually come in the order they
// are written, so the one after the last match is tried first.
template <std::size_t N>
class KeySet {
    static_assert(N <= 32);

public:
    template <class... Keys>
    explicit KeySet(Keys... keys) : keys_{std::string_view(keys)...} {}
    // Index of a known key seen for the first time, -1 for an unknown key, -2 for a repeat.
    int mark(std::string_view key) {
        std::size_t i = next_ < N && keys_[next_] == key ? next_ : index_of(key);
        if (i == N) return -1;
        if (seen_ & (1u << i)) return -2;
        seen_ |= 1u << i;
        next_ = i + 1;
        return static_cast<int>(i);
    }
    bool has(std::string_view key) const {
        const std::size_t i = index_of(key);
        return i < N && (seen_ & (1u << i));
    }

private:
    std::size_t index_of(std::string_view key) const {
        for (std::size_t i = 0; i < N; ++i)
            if (keys_[i] == key) return i;
        return N;
    }
    std::array<std::string_view, N> keys_;
    std::uint32_t seen_ = 0;
    std::size_t next_ = 0;
};
template <class... Keys>
KeySet(Keys...) -> KeySet<sizeof...(Keys)>;

}  // namespace kelvara
