#pragma once
// A small pull reader for JSON that holds secrets: strings are decoded straight into the
// caller's buffer (a WipedBuffer for secrets), nothing is copied behind the caller's back, and
// nesting is limited to 128 levels. Used for the vault file and its decrypted content.
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "secrets/secret_memory.hpp"
#include "util/json.hpp"

namespace kelvara {

class JsonCursor {
public:
    explicit JsonCursor(std::string_view text) : in_(text) {}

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
    bool at_end() {
        skip_ws();
        return pos_ == in_.size();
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
            const auto c = static_cast<unsigned char>(in_[pos_]);
            if (c == '"') {
                out.append(in_.data() + run, pos_ - run);
                ++pos_;
                return true;
            }
            if (c < 0x20) return fail();
            if (c != '\\') {
                ++pos_;
                continue;
            }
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
    // `storage`. Saves copying the large strings of a vault file.
    bool string_ref(std::string_view& out, std::string& storage) {
        skip_ws();
        const std::size_t start = pos_ + 1;
        std::size_t end = start;
        while (end < in_.size() && in_[end] != '"' && in_[end] != '\\' && static_cast<unsigned char>(in_[end]) >= 0x20)
            ++end;
        if (pos_ < in_.size() && in_[pos_] == '"' && end < in_.size() && in_[end] == '"') {
            out = in_.substr(start, end - start);
            pos_ = end + 1;
            return true;
        }
        storage.clear();
        if (!string(storage)) return false;
        out = storage;
        return true;
    }

    bool secret(ProtectedSecret& out) {
        WipedBuffer plain;
        if (!string(plain)) return false;
        auto secret = ProtectedSecret::protect(plain.view());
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

    // Calls on_key(key) for each member; on_key reads the value.
    template <class OnKey>
    bool object(OnKey&& on_key) {
        if (!consume('{') || !enter()) return false;
        if (peek_is('}')) {
            ++pos_;
            return leave();
        }
        std::string key;
        do {
            key.clear();
            if (!string(key) || !consume(':') || !on_key(key)) return fail();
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

    bool skip_value() {
        skip_ws();
        if (pos_ >= in_.size()) return fail();
        switch (in_[pos_]) {
            case '{': return object([&](const std::string&) { return skip_value(); });
            case '[': return array([&] { return skip_value(); });
            case '"': {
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

// Tracks which known keys an object had, refusing repeats; `required` must all appear.
class KeySet {
public:
    explicit KeySet(std::initializer_list<std::string_view> keys) : keys_(keys) {}
    // Index of a known key seen for the first time, -1 for an unknown key, -2 for a repeat.
    int mark(std::string_view key) {
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            if (keys_[i] != key) continue;
            if (seen_ & (1u << i)) return -2;
            seen_ |= 1u << i;
            return static_cast<int>(i);
        }
        return -1;
    }
    bool has(std::string_view key) const {
        for (std::size_t i = 0; i < keys_.size(); ++i)
            if (keys_[i] == key) return seen_ & (1u << i);
        return false;
    }

private:
    std::vector<std::string_view> keys_;
    std::uint32_t seen_ = 0;
};

}  // namespace kelvara
