// The decrypted vault as compact JSON. Read and written by hand over wiped buffers: a general
// JSON library keeps string copies and token buffers that are freed without being wiped, and
// this text holds every secret of the vault.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <new>

#include "platform/private_stack_thread.hpp"
#include "vault/json_cursor.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "vault/vault_file.hpp"
#include "vault/vault_plaintext.hpp"

namespace kelvara {
namespace {

// ---- writing ----

class PlainWriter {
public:
    // Keeps a reference, so the buffer must outlive the writer.
    explicit PlainWriter(WipedBuffer& out) : out_(out) {}

    void raw(std::string_view text) { out_.append(text); }
    // Writes the comma before a member rather than after it, so the first member of each object
    // has to pass first = true. The name goes out unescaped and must therefore contain no quote,
    // backslash or control character.
    void key(std::string_view name, bool first = false) {
        if (!first) out_.push_back(',');
        out_.push_back('"');
        out_.append(name);
        out_.append("\":");
    }
    // Copies stretches that need no escape in one piece; run marks where the pending stretch
    // begins. For a"b the quote at index 1 flushes a, sets run to 2 and writes \", and the append
    // after the loop adds b. Bytes from 0x80 up pass unchanged, so UTF-8 stays as it is; the
    // unsigned cast keeps them from looking like negative control characters.
    void string(std::string_view text) {
        out_.push_back('"');
        std::size_t run = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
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
        // The longest 64-bit value takes 20 characters, sign included, so to_chars always has room
        // and its error code need not be looked at.
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        out_.append(digits, static_cast<std::size_t>(end - digits));
    }
    // By the time this fails the member's name is already in the buffer, so the text is broken off
    // in the middle. Callers must pass the false upwards and drop the whole output, as
    // serialize_vault_data does.
    bool secret(const ProtectedSecret& value) {
        auto plain = value.reveal();
        if (!plain) return false;
        string(plain->view());
        return true;
    }

private:
    WipedBuffer& out_;
};

// The id has to stay the first member, with no space around it: count_id_objects and
// back_half_start find entries by the literal text {"id": that this produces. With another order
// the vault would still be read, but without a useful reservation or a split between two threads.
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
    // No project is written as null, which read_entry tells apart from an empty string.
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
    // The if covers both halves of the comma expression, so a zero writes neither name nor value,
    // and read_entry then leaves the field at its default.
    if (e.based_on) w.key("based_on"), w.number(e.based_on);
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
    // Each hash becomes an array of exactly 32 numbers from 0 to 255; read_mfa rejects any other
    // length.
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

// A rough guess, not a bound: the fixed amounts stand for member names and short fields, and
// escaping can make a text longer than its counted size. An entry with no text, secrets or tags
// adds 420.
std::size_t estimated_size(const VaultData& data) {
    std::size_t size = 256;
    for (const auto& e : data.entries)
        size += 420 + e.title.size() + e.username.size() + e.url.size() + e.host.size() + e.ssh_public_key.size() +
                e.password.length() + e.notes.length() + e.ssh_private_key.length() + e.tags.size() * 16;
    return size + data.projects.size() * 100 + data.trusted_hosts.size() * 160 + data.deleted.size() * 80;
}

// ---- reading ----

bool read_totp(JsonCursor& r, TotpSettings& out) {
    // The case numbers below are positions in this list, so a name added or moved here must be
    // matched in the switch. Result -1 skips the value of a name that is not listed, and any other
    // result makes the whole read fail. The other readers follow the same pattern.
    KeySet keys{"algorithm", "digits", "period"};
    return r.object([&](std::string_view key) {
        switch (keys.mark(key)) {
            case 0: {
                std::string_view name;
                std::string storage;
                if (!r.string_ref(name, storage)) return false;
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

bool read_string_list(JsonCursor& r, std::vector<std::string>& out) {
    return r.array([&] {
        // The element is added first and filled in place, so a failed read leaves a partial one
        // behind. That does no harm as long as the false discards the whole result.
        out.emplace_back();
        return r.string(out.back());
    });
}

bool read_entry(JsonCursor& r, Entry& e) {
    KeySet keys{"id",   "title", "kind", "username",       "password",        "url",          "notes",
                "tags", "project_id", "totp", "host",      "port",            "ssh_public_key", "ssh_private_key",
                "ssh_key_type", "ssh_fingerprint", "created", "updated", "based_on"};
    const bool ok = r.object([&](std::string_view key) {
        switch (keys.mark(key)) {
            case 0: return r.string(e.id);
            case 1: return r.string(e.title);
            case 2: {
                std::string_view name;
                std::string storage;
                if (!r.string_ref(name, storage)) return false;
                // An unknown kind fails the entry, and with it the vault, whereas an unknown
                // member name is merely skipped.
                auto kind = parse_entry_kind(name);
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
                // A null leaves project_id empty; otherwise an empty string is put in place first,
                // so that the cursor has something to fill.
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
            case 18: return r.integer(e.based_on);
            case -1: return r.skip_value();
            default: return false;
        }
    });
    // Only these four members are required. Any other that is absent keeps the default from Entry,
    // so a new member can be added without making texts that lack it unreadable.
    return ok && keys.has("id") && keys.has("title") && keys.has("created") && keys.has("updated");
}

bool read_project(JsonCursor& r, Project& p) {
    KeySet keys{"id", "name", "updated"};
    const bool ok = r.object([&](std::string_view key) {
        switch (keys.mark(key)) {
            case 0: return r.string(p.id);
            case 1: return r.string(p.name);
            case 2: return r.integer(p.updated);
            case -1: return r.skip_value();
            default: return false;
        }
    });
    // A project without "updated" is accepted and keeps its default there.
    return ok && keys.has("id") && keys.has("name");
}

// Files written before deletions were remembered have no such list.
bool read_tombstone(JsonCursor& r, Tombstone& t) {
    KeySet keys{"id", "at"};
    const bool ok = r.object([&](std::string_view key) {
        switch (keys.mark(key)) {
            case 0: return r.string(t.id);
            case 1: return r.integer(t.at);
            case -1: return r.skip_value();
            default: return false;
        }
    });
    return ok && keys.has("id") && keys.has("at");
}

bool read_trusted_host(JsonCursor& r, TrustedHost& h) {
    KeySet keys{"host", "port", "key"};
    const bool ok = r.object([&](std::string_view key) {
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

bool read_mfa(JsonCursor& r, MfaState& m) {
    KeySet keys{"version", "secret", "last_step", "recovery_hashes"};
    const bool ok = r.object([&](std::string_view key) {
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
                    // The count is tested before hash[count++], so a 33rd number ends the read
                    // instead of writing behind the array. A list of 31 gets through here and is
                    // refused by the count == 32 test below.
                    const bool read = r.array([&] { return count < 32 && r.integer(hash[count++]); });
                    if (read && count == 32) m.recovery_hashes.push_back(hash);
                    return read && count == 32;
                });
            case -1: return r.skip_value();
            default: return false;
        }
    });
    // last_step may be missing or null, both meaning that no code has been used yet, but
    // recovery_hashes must be present even when empty. Only the shape is checked here; the values
    // are checked by validate_mfa when a code is verified.
    return ok && keys.has("version") && keys.has("secret") && keys.has("recovery_hashes");
}

}  // namespace

// Writes the text in one pass and gives up at the first secret that cannot be revealed, so a
// caller gets either the complete JSON or an error. The "mfa" member is left out when there is no
// second factor, while the lists are written even when empty.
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
        if (!write_entry(w, data.entries[i])) return secret_failed();
    }
    w.raw("]");
    w.key("projects"), w.raw("[");
    for (std::size_t i = 0; i < data.projects.size(); ++i) {
        w.raw(i ? ",{" : "{");
        w.key("id", true), w.string(data.projects[i].id);
        w.key("name"), w.string(data.projects[i].name);
        w.key("updated"), w.number(data.projects[i].updated);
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
    if (data.mfa) {
        w.key("mfa");
        if (!write_mfa(w, *data.mfa)) return secret_failed();
    }
    w.key("deleted"), w.raw("[");
    for (std::size_t i = 0; i < data.deleted.size(); ++i) {
        w.raw(i ? ",{" : "{");
        w.key("id", true), w.string(data.deleted[i].id);
        w.key("at"), w.number(data.deleted[i].at);
        w.raw("}");
    }
    w.raw("]}");
    return out;
}

namespace {

// How many objects start with an "id" member: every entry and project as written here. Only a
// hint for reserving: growing the entry list step by step would move each entry several times
// and touch twice the memory it ends up in.
std::size_t count_id_objects(std::string_view text) {
    constexpr std::string_view start = "{\"id\":";
    std::size_t count = 0;
    // Jumps from brace to brace with memchr and ends when none is left. Deleted items begin with
    // "id" as well and are counted too, which only makes the reservation larger. Text inside a
    // string cannot match, because its quotes are escaped there.
    for (const char* at = text.data(), *end = text.data() + text.size();
         (at = static_cast<const char*>(std::memchr(at, '{', static_cast<std::size_t>(end - at))));) {
        // The remaining length is tested first, so memcmp does not read past the end when a brace
        // stands among the last few bytes.
        if (static_cast<std::size_t>(end - at) >= start.size() && std::memcmp(at, start.data(), start.size()) == 0)
            ++count;
        ++at;
    }
    return count;
}

// One MiB, 1048576 bytes; a shorter plaintext is read on one thread.
constexpr std::size_t kWorthASecondThread = 1 << 20;

// Where the second thread starts: the first entry after the middle of the text. The first thread
// has more to do after the entries (taking the back half's over, the checks), so its part is the
// smaller one.
std::size_t back_half_start(std::string_view text) {
    // The search starts at two fifths of the length, for a text of 1048576 bytes at offset 419430.
    // A hit points at the comma and the added 1 moves to the brace, which is where the first
    // thread's cursor stands when it reaches that entry.
    const auto at = text.find(",{\"id\":", text.size() * 2 / 5);
    return at == std::string_view::npos ? at : at + 1;
}

}  // namespace

VaultDataReading::VaultDataReading(std::string_view plaintext)
    : text_(plaintext), splits_(plaintext.size() >= kWorthASecondThread) {}

void VaultDataReading::read_back_half() {
    // Both threads work out this position for themselves from the same text and so arrive at the
    // same number without having to exchange it.
    const std::size_t start = back_half_start(text_);
    if (start != std::string_view::npos) {
        back_.start = start;
        // The cut lies before a brace, an ASCII byte, so it cannot split a character of valid
        // UTF-8: checking the two parts separately gives the same answer as checking the whole.
        back_.valid_utf8 = is_valid_utf8(text_.substr(start));
        if (back_.valid_utf8) {
            try {
                back_.entries.reserve(count_id_objects(text_.substr(start)));
                JsonCursor r(text_, start, 2);  // inside the whole object and its entry list
                back_.read = r.rest_of_array([&] {
                    back_.entries.emplace_back();
                    return read_entry(r, back_.entries.back());
                });
                back_.end = r.position();
            } catch (const std::bad_alloc&) {
                back_.read = false;  // the first thread reads them itself
            }
        }
    }
    // The release store publishes the plain members of back_ to the first thread. From here until
    // front_past_back_ is set that thread may be moving the entries out, so back_ must not be
    // touched in between.
    back_done_.store(1, std::memory_order_release);
    back_done_.notify_one();
    // Dropping the entries moved out of costs the first thread's time otherwise.
    while (front_past_back_.load(std::memory_order_acquire) == 0) front_past_back_.wait(0, std::memory_order_acquire);
    // Swapping with an empty temporary also frees the list's storage, which clear() would keep.
    std::vector<Entry>().swap(back_.entries);
}

// Leaves back_ at its defaults, so read finds no entries to take over and does everything itself.
// There is no notify here: parse_vault_data calls this before read can be waiting.
void VaultDataReading::without_back_half() { back_done_.store(1, std::memory_order_release); }

Result<VaultData> VaultDataReading::read() {
    // However reading ends, even by an exception, the second thread is then told it is past the
    // back half: it waits for that before it ends.
    struct PastBack {
        std::atomic<std::uint32_t>& flag;
        void tell() {
            flag.store(1, std::memory_order_release);
            flag.notify_one();
        }
        ~PastBack() { tell(); }
    } past_back{front_past_back_};
    const std::string invalid = "Entschlüsselter Tresorinhalt ist ungültig.";
    const auto wait_for_back = [&] {
        while (back_done_.load(std::memory_order_acquire) == 0) back_done_.wait(0, std::memory_order_acquire);
    };
    // Without a split this is npos; the substr below then covers the whole text, and no cursor
    // position equals it.
    const std::size_t back_start = splits_ ? back_half_start(text_) : std::string_view::npos;
    if (!is_valid_utf8(text_.substr(0, back_start))) {
        // Even on failure the second thread must have finished with the text first, as the caller
        // may release it once read returns.
        if (splits_) wait_for_back();
        return fail(invalid);
    }
    JsonCursor r(text_);
    VaultData data;
    // Reserved for all entries at once: growing the list would move the entries read so far.
    data.entries.reserve(count_id_objects(text_));
    KeySet keys{"entries", "projects", "ai_api_key", "ai_model", "trusted_hosts", "mfa", "deleted"};
    const bool ok = r.object([&](std::string_view key) {
        switch (keys.mark(key)) {
            case 0:
                return r.array([&] {
                    // Holds only if the guessed start really is an element of this list. Of five
                    // entries with the guess at the fourth, the first thread reads three, takes
                    // two over here and jumps to the closing bracket, where the array ends as
                    // usual. If the guess fell into another list, this never holds and every entry
                    // is read here.
                    if (r.position() == back_start) {
                        wait_for_back();
                        // When the second thread failed, control falls through and this entry and
                        // the ones after it are read here, so its failure alone does not make the
                        // vault invalid.
                        if (back_.read) {
                            data.entries.reserve(data.entries.size() + back_.entries.size());
                            std::ranges::move(back_.entries, std::back_inserter(data.entries));
                            r.skip_to(back_.end);
                            // Told now rather than at the end of read, so the second thread can
                            // drop the emptied entries while this one goes on with the other
                            // members.
                            past_back.tell();
                            return true;
                        }
                    }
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
            case 6:
                return r.array([&] {
                    data.deleted.emplace_back();
                    return read_tombstone(r, data.deleted.back());
                });
            case -1: return r.skip_value();
            default: return false;
        }
    });
    // Needed on both outcomes: the second thread must be done with the text before read returns,
    // and the members of back_ used below may only be looked at after this wait.
    if (splits_) wait_for_back();
    // None of the names is required at this level, so an empty object gives an empty vault, but
    // text after the closing brace is refused.
    if (!ok || !r.at_end()) return fail(invalid);
    // The rest of the text is checked here when the second thread did not check it.
    const bool rest_valid = back_start == std::string_view::npos ||
                            (back_.start == back_start ? back_.valid_utf8 : is_valid_utf8(text_.substr(back_start)));
    if (!rest_valid) return fail(invalid);
    return data;
}

Result<VaultData> parse_vault_data(std::string_view plaintext) {
    // Declared before the helper, so it is destroyed after it; the thread's function holds a
    // reference to this object.
    VaultDataReading reading(plaintext);
    // On a stack of its own: the vault's plaintext passes through it.
    platform::PrivateStackThread helper;
    // If the thread does not start, without_back_half has to stand in for it, or read would wait
    // for ever. For a small text neither is called, since read then does not wait.
    if (reading.splits() && !helper.start("vault-read", [&] { reading.read_back_half(); })) reading.without_back_half();
    return reading.read();
}

}  // namespace kelvara
