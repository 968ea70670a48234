// The decrypted vault as compact JSON. Read and written by hand over wiped buffers: a general
// JSON library keeps string copies and token buffers that are freed without being wiped, and
// this text holds every secret of the vault.
#include <charconv>

#include "util/json.hpp"
#include "util/text.hpp"
#include "vault_file.hpp"

namespace kelvara {
namespace {

// ---- writing ----

class PlainWriter {
public:
    // The writer holds only a reference, so the buffer must outlive it. It does not check
    // structure: brackets and the commas between array items are the caller's task, while commas
    // between members come from key().
    explicit PlainWriter(WipedBuffer& out) : out_(out) {}

    void raw(std::string_view text) { out_.append(text); }
    // `first` suppresses the leading comma and belongs on the first member of an object. The name
    // is written without escaping, so it must hold no quote, backslash or control character; the
    // callers pass plain literals.
    void key(std::string_view name, bool first = false) {
        if (!first) out_.push_back(',');
        out_.push_back('"');
        out_.append(name);
        out_.append("\":");
    }
    void string(std::string_view text) {
        out_.push_back('"');
        // `run` marks the start of the text not yet copied, so stretches without special
        // characters go out in one append. For a"b the loop copies a at i = 1, writes \" and sets
        // run to 2; the append after the loop adds b.
        std::size_t run = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            // Through the unsigned cast, bytes of 0x80 and above count as ordinary and pass
            // unchanged, so UTF-8 text stays UTF-8. As negative signed values they would fall
            // below 0x20 and be escaped.
            if (c >= 0x20 && c != '"' && c != '\\') continue;
            out_.append(text.data() + run, i - run);
            run = i + 1;
            switch (c) {
                case '"': out_.append("\\\""); break;
                case '\\': out_.append("\\\\"); break;
                case '\n': out_.append("\\n"); break;
                case '\r': out_.append("\\r"); break;
                case '\t': out_.append("\\t"); break;
                case '\b': out_.append("\\b"); break;
                case '\f': out_.append("\\f"); break;
                default: {
                    static constexpr char kHex[] = "0123456789abcdef";
                    const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                    out_.append(escape, 6);
                }
            }
        }
        out_.append(text.data() + run, text.size() - run);
        out_.push_back('"');
    }
    template <class Int>
    void number(Int value) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        out_.append(digits, static_cast<std::size_t>(end - digits));
    }
    // On false nothing has been written for the value, but its key already stands in the buffer,
    // so the caller must drop the whole output. `plain` has to live until string() has copied its
    // view.
    bool secret(const ProtectedSecret& value) {
        auto plain = value.reveal();
        if (!plain) return false;
        string(plain->view());
        return true;
    }

private:
    WipedBuffer& out_;
};

// Member order is free for the reader, which matches by name, but a name written here must also
// stand in the KeySet of read_entry, or the value is skipped as unknown on the next read. False
// means a secret could not be revealed and the object is left unfinished.
bool write_entry(PlainWriter& w, const Entry& e) {
    w.raw("{");
    w.key("id", true), w.string(e.id);
    w.key("title"), w.string(e.title);
    w.key("kind"), w.string(entry_kind_name(e.kind));
    w.key("username"), w.string(e.username);
    w.key("password");
    if (!w.secret(e.password)) return false;
    w.key("url"), w.string(e.url);
    w.key("notes");
    if (!w.secret(e.notes)) return false;
    w.key("tags"), w.raw("[");
    for (std::size_t i = 0; i < e.tags.size(); ++i) {
        if (i) w.raw(",");
        w.string(e.tags[i]);
    }
    w.raw("]");
    w.key("project_id");
    // A missing project is written as null, not as an empty string, which read_entry would turn
    // into a project id that is present but empty.
    if (e.project_id)
        w.string(*e.project_id);
    else
        w.raw("null");
    w.key("totp"), w.raw("{");
    w.key("algorithm", true), w.string(totp_algorithm_name(e.totp.algorithm));
    w.key("digits"), w.number(static_cast<unsigned>(e.totp.digits));
    w.key("period"), w.number(e.totp.period);
    w.raw("}");
    w.key("host"), w.string(e.host);
    w.key("port"), w.number(static_cast<unsigned>(e.port));
    w.key("ssh_public_key"), w.string(e.ssh_public_key);
    w.key("ssh_private_key");
    if (!w.secret(e.ssh_private_key)) return false;
    w.key("ssh_key_type"), w.string(e.ssh_key_type);
    w.key("ssh_fingerprint"), w.string(e.ssh_fingerprint);
    w.key("created"), w.number(e.created);
    w.key("updated"), w.number(e.updated);
    w.raw("}");
    return true;
}

bool write_mfa(PlainWriter& w, const MfaState& m) {
    w.raw("{");
    w.key("version", true), w.number(static_cast<unsigned>(m.version));
    w.key("secret");
    if (!w.secret(m.secret)) return false;
    w.key("last_step");
    if (m.last_step)
        w.number(*m.last_step);
    else
        w.raw("null");
    w.key("recovery_hashes"), w.raw("[");
    for (std::size_t i = 0; i < m.recovery_hashes.size(); ++i) {
        w.raw(i ? ",[" : "[");
        for (std::size_t b = 0; b < 32; ++b) {
            if (b) w.raw(",");
            w.number(static_cast<unsigned>(m.recovery_hashes[i][b]));
        }
        w.raw("]");
    }
    w.raw("]}");
    return true;
}

// Sizes the buffer up front from the main text lengths plus a flat share for names and
// punctuation: no entries, one project and no hosts give 256 + 80 = 336. It is an estimate, since
// escaping can turn one byte into six.
std::size_t estimated_size(const VaultData& data) {
    std::size_t size = 256;
    for (const auto& e : data.entries)
        size += 420 + e.title.size() + e.username.size() + e.url.size() + e.host.size() + e.ssh_public_key.size() +
                e.password.length() + e.notes.length() + e.ssh_private_key.length() + e.tags.size() * 16;
    return size + data.projects.size() * 80 + data.trusted_hosts.size() * 160;
}

// ---- reading ----

class PlainReader {
public:
    // The reader keeps a view, so the text must outlive it. Reading moves `pos_` past what was
    // accepted; after a failure the position has no useful meaning and the parse must be
    // abandoned.
    explicit PlainReader(std::string_view text) : in_(text) {}

    bool failed() const { return failed_; }
    bool fail() {
        failed_ = true;
        return false;
    }

    void skip_ws() {
        while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\n' || in_[pos_] == '\r' || in_[pos_] == '\t'))
            ++pos_;
    }
    bool at_end() {
        skip_ws();
        return pos_ == in_.size();
    }
    // Skips whitespace even when the answer is false, but consumes nothing else and never sets
    // `failed_`, so callers can use it to choose between alternatives.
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
    // False without a recorded failure means that some other value follows and the caller reads
    // it. An n that does not start null does record a failure; the caller then tries its own type
    // at the same place and fails too.
    bool null_next() {
        if (!peek_is('n')) return false;
        return consume_literal("null");
    }

    // Appends the decoded string to `out` (std::string or WipedBuffer).
    template <class Out>
    bool string(Out& out) {
        // Decoding appends and does not clear, so the target must be empty beforehand; object()
        // clears its key for this reason.
        if (!consume('"')) return false;
        std::size_t run = pos_;
        while (pos_ < in_.size()) {
            const auto c = static_cast<unsigned char>(in_[pos_]);
            if (c == '"') {
                out.append(in_.data() + run, pos_ - run);
                ++pos_;
                return true;
            }
            // JSON forbids raw control characters in strings. Bytes from 0x80 up are copied
            // unchecked, which relies on parse_vault_data having checked the UTF-8 beforehand.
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
                    // The decoded character may belong to a password, so the stack copy is wiped
                    // too.
                    wipe(encoded, sizeof encoded);
                    break;
                }
                default: return fail();
            }
            run = pos_;
        }
        return fail();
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
        // from_chars reports a value that does not fit, so 256 for a byte of a recovery hash fails
        // instead of wrapping; for an unsigned target it accepts no minus sign, so -1 fails too.
        // The check behind the number refuses 1.5 and 1e3, of which only the 1 would otherwise be
        // read.
        const auto [ptr, ec] = std::from_chars(begin, end, out);
        if (ec != std::errc() || (ptr < end && (*ptr == '.' || *ptr == 'e' || *ptr == 'E'))) return fail();
        pos_ = static_cast<std::size_t>(ptr - in_.data());
        return true;
    }

    // Calls on_key(key) for each member; on_key reads the value.
    template <class OnKey>
    bool object(OnKey&& on_key) {
        // Only the successful exits call leave(); failure is final, so the depth needs no repair.
        // The empty object is handled first because the loop expects a key, which also makes a
        // comma before the closing brace an error.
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

    // Reads an unknown value to its end and discards it, checking its syntax on the way. Nested
    // containers go through object() and array(), so they count towards the depth limit; repeated
    // keys inside them are accepted.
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
    // Bounds the recursion, and with it the stack use: a container at depth kMaxJsonDepth is still
    // read, one deeper is refused.
    bool enter() { return ++depth_ <= kMaxJsonDepth || fail(); }
    bool leave() {
        --depth_;
        return true;
    }
    // Unlike consume(), this skips no whitespace, since blanks may not separate the halves of a
    // surrogate pair, and it leaves recording the failure to string().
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
    // Picks the shortest form for the code point and returns its length, at most 4, the size of
    // the caller's array. U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9. Lone surrogates
    // do not arrive here because string() refuses them.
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
        // After a leading 0 no further digit is taken, so 01 stops behind the 0 and fails at the
        // separator or bracket expected next. A point or exponent without digits, as in 1. or 2e+,
        // fails here.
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
};

// Tracks which known keys an object had, refusing repeats; `required` must all appear.
class KeySet {
public:
    // `seen_` holds one bit per position, so a set can have at most 32 keys; read_entry uses 18.
    // The vector keeps the views after the initializer list is gone, and they must point to text
    // that lasts, as literals do.
    explicit KeySet(std::initializer_list<std::string_view> keys) : keys_(keys) {}
    // Index of a known key seen for the first time, -1 for an unknown key, -2 for a repeat.
    int mark(std::string_view key) {
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            if (keys_[i] != key) continue;
            // Refusing a repeat matters because string() appends: a second title "b" after "a"
            // would otherwise give "ab".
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

bool read_totp(PlainReader& r, TotpSettings& out) {
    // The case numbers below are positions in this list, so the two must change together. No
    // member is required; an absent one leaves the value `out` already had.
    KeySet keys{"algorithm", "digits", "period"};
    return r.object([&](const std::string& key) {
        switch (keys.mark(key)) {
            case 0: {
                std::string name;
                if (!r.string(name)) return false;
                auto algorithm = parse_totp_algorithm(name);
                if (!algorithm) return false;
                out.algorithm = *algorithm;
                return true;
            }
            case 1: return r.integer(out.digits);
            case 2: return r.integer(out.period);
            case -1: return r.skip_value();
            default: return false;
        }
    });
}

bool read_string_list(PlainReader& r, std::vector<std::string>& out) {
    return r.array([&] {
        out.emplace_back();
        return r.string(out.back());
    });
}

bool read_entry(PlainReader& r, Entry& e) {
    // Positions map to the case numbers: "tags" is 7, "host" 10 and "updated" 17. A key inserted
    // in the middle shifts the number of each later case; one added at the end does not.
    KeySet keys{"id",   "title", "kind", "username",       "password",        "url",          "notes",
                "tags", "project_id", "totp", "host",      "port",            "ssh_public_key", "ssh_private_key",
                "ssh_key_type", "ssh_fingerprint", "created", "updated"};
    const bool ok = r.object([&](const std::string& key) {
        switch (keys.mark(key)) {
            case 0: return r.string(e.id);
            case 1: return r.string(e.title);
            case 2: {
                std::string name;
                if (!r.string(name)) return false;
                auto kind = parse_entry_kind(name);
                // An unknown kind name makes the whole vault unreadable instead of falling back to
                // a default, unlike an unknown key, which is skipped.
                if (!kind) return false;
                e.kind = *kind;
                return true;
            }
            case 3: return r.string(e.username);
            case 4: return r.secret(e.password);
            case 5: return r.string(e.url);
            case 6: return r.secret(e.notes);
            case 7: return read_string_list(r, e.tags);
            case 8:
                if (r.null_next()) return true;
                e.project_id.emplace();
                return r.string(*e.project_id);
            case 9: return read_totp(r, e.totp);
            case 10: return r.string(e.host);
            case 11: return r.integer(e.port);
            case 12: return r.string(e.ssh_public_key);
            case 13: return r.secret(e.ssh_private_key);
            case 14: return r.string(e.ssh_key_type);
            case 15: return r.string(e.ssh_fingerprint);
            case 16: return r.integer(e.created);
            case 17: return r.integer(e.updated);
            case -1: return r.skip_value();
            default: return false;
        }
    });
    // Only these four are demanded; the other members keep the defaults of Entry when absent.
    return ok && keys.has("id") && keys.has("title") && keys.has("created") && keys.has("updated");
}

bool read_project(PlainReader& r, Project& p) {
    KeySet keys{"id", "name"};
    const bool ok = r.object([&](const std::string& key) {
        switch (keys.mark(key)) {
            case 0: return r.string(p.id);
            case 1: return r.string(p.name);
            case -1: return r.skip_value();
            default: return false;
        }
    });
    return ok && keys.has("id") && keys.has("name");
}

bool read_trusted_host(PlainReader& r, TrustedHost& h) {
    KeySet keys{"host", "port", "key"};
    const bool ok = r.object([&](const std::string& key) {
        switch (keys.mark(key)) {
            case 0: return r.string(h.host);
            case 1: return r.integer(h.port);
            case 2: return r.string(h.key);
            case -1: return r.skip_value();
            default: return false;
        }
    });
    return ok && keys.has("host") && keys.has("port") && keys.has("key");
}

bool read_mfa(PlainReader& r, MfaState& m) {
    KeySet keys{"version", "secret", "last_step", "recovery_hashes"};
    const bool ok = r.object([&](const std::string& key) {
        switch (keys.mark(key)) {
            case 0: return r.integer(m.version);
            case 1: return r.secret(m.secret);
            case 2:
                if (r.null_next()) return true;
                m.last_step.emplace();
                return r.integer(*m.last_step);
            case 3:
                return r.array([&] {
                    RecoveryHash hash{};
                    std::size_t count = 0;
                    // The count is tested before the index is used, so a 33rd number stops the
                    // read instead of writing past the array. A shorter list passes this loop but
                    // is refused by the comparison with 32 below.
                    const bool read = r.array([&] { return count < 32 && r.integer(hash[count++]); });
                    if (read && count == 32) m.recovery_hashes.push_back(hash);
                    return read && count == 32;
                });
            case -1: return r.skip_value();
            default: return false;
        }
    });
    // `last_step` may be absent or null, and both mean none. Rules about the values, such as the
    // Base32 form of the secret, are left to validate_mfa.
    return ok && keys.has("version") && keys.has("secret") && keys.has("recovery_hashes");
}

}  // namespace

VaultResult<WipedBuffer> serialize_vault_data(const VaultData& data) {
    WipedBuffer out(estimated_size(data));
    PlainWriter w(out);
    const auto secret_failed = [] {
        return std::unexpected(VaultError::format("Tresor konnte nicht sicher eingelesen werden."));
    };
    w.raw("{");
    w.key("entries", true), w.raw("[");
    for (std::size_t i = 0; i < data.entries.size(); ++i) {
        if (i) w.raw(",");
        // One secret that cannot be revealed ends the whole serialization; the half-written buffer
        // is not returned, so no caller can store it.
        if (!write_entry(w, data.entries[i])) return secret_failed();
    }
    w.raw("]");
    w.key("projects"), w.raw("[");
    for (std::size_t i = 0; i < data.projects.size(); ++i) {
        w.raw(i ? ",{" : "{");
        w.key("id", true), w.string(data.projects[i].id);
        w.key("name"), w.string(data.projects[i].name);
        w.raw("}");
    }
    w.raw("]");
    w.key("ai_api_key");
    if (!w.secret(data.ai_api_key)) return secret_failed();
    w.key("ai_model"), w.string(data.ai_model);
    w.key("trusted_hosts"), w.raw("[");
    for (std::size_t i = 0; i < data.trusted_hosts.size(); ++i) {
        const auto& h = data.trusted_hosts[i];
        w.raw(i ? ",{" : "{");
        w.key("host", true), w.string(h.host);
        w.key("port"), w.number(static_cast<unsigned>(h.port));
        w.key("key"), w.string(h.key);
        w.raw("}");
    }
    w.raw("]");
    // Without a second factor the member is left out entirely; the reader treats a missing mfa and
    // null alike.
    if (data.mfa) {
        w.key("mfa");
        if (!write_mfa(w, *data.mfa)) return secret_failed();
    }
    w.raw("}");
    return out;
}

Result<VaultData> parse_vault_data(std::string_view plaintext) {
    const std::string invalid = "Entschlüsselter Tresorinhalt ist ungültig.";
    if (!is_valid_utf8(plaintext)) return fail(invalid);
    PlainReader r(plaintext);
    VaultData data;
    KeySet keys{"entries", "projects", "ai_api_key", "ai_model", "trusted_hosts", "mfa"};
    const bool ok = r.object([&](const std::string& key) {
        switch (keys.mark(key)) {
            case 0:
                return r.array([&] {
                    data.entries.emplace_back();
                    return read_entry(r, data.entries.back());
                });
            case 1:
                return r.array([&] {
                    data.projects.emplace_back();
                    return read_project(r, data.projects.back());
                });
            case 2: return r.secret(data.ai_api_key);
            case 3: return r.string(data.ai_model);
            case 4:
                return r.array([&] {
                    data.trusted_hosts.emplace_back();
                    return read_trusted_host(r, data.trusted_hosts.back());
                });
            case 5:
                if (r.null_next()) return true;
                data.mfa.emplace();
                return read_mfa(r, *data.mfa);
            case -1: return r.skip_value();
            default: return false;
        }
    });
    // Anything but whitespace behind the closing brace is refused. None of the top-level keys is
    // required, so {} gives a VaultData with its defaults. Syntax errors, repeated keys and bad
    // values share one message.
    if (!ok || !r.at_end()) return fail(invalid);
    return data;
}

}  // namespace kelvara
