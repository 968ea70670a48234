/*
 * Maps records from foreign files onto vault entries and gathers entries, projects and skipped
 * parts in one ImportedData that finish hands over. A reader asks project for an id first and puts
 * it in the record, then calls add, which splits the record into up to three entries: login or
 * server, SSH key and one-time code. Parts that cannot be read are noted through skip, while
 * failures of random data, secret protection or project names are returned as errors.
 */
#include "interchange/import_builder.hpp"

#include "remote/ssh_keys.hpp"
#include "util/text.hpp"
#include "platform/random.hpp"
#include "platform/uuid.hpp"

namespace kelvara {
namespace {

constexpr std::size_t kMaxTitle = 200;

// The limit counts characters, and the cut falls on a character boundary, so no UTF-8 sequence is
// split. The unsigned cast keeps bytes from 0x80 up from looking like control characters where
// char is signed.
std::string fitting_title(std::string_view text) {
    std::string t(trim(text));
    for (char& c : t)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    if (utf8_length(t) > kMaxTitle) t.resize(utf8_offset(t, kMaxTitle));
    return t;
}

// "ssh://[user@]host[:port][/…]" names a server.
bool parse_ssh_url(std::string_view url, std::string& user, std::string& host, std::uint16_t& port) {
    url = trim(url);
    if (!url.starts_with("ssh://")) return false;
    std::string_view rest = url.substr(6);
    // The path goes first, so an @ or colon in it cannot be taken for user or port.
    rest = rest.substr(0, rest.find('/'));
    // The last @ separates the host, so a user name may contain one: "a@b@srv:2222" gives user
    // "a@b", host "srv" and port 2222.
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
        user = std::string(rest.substr(0, at));
        rest.remove_prefix(at + 1);
    }
    port = 22;
    // Brackets enclose an IPv6 address, whose own colons must not be read as a port: "[::1]:2200"
    // gives host "::1" and port 2200.
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return false;
        host = std::string(rest.substr(1, close - 1));
        rest.remove_prefix(close + 1);
        if (rest.starts_with(':')) {
            auto p = parse_port_number(rest.substr(1));
            if (!p) return false;
            port = *p;
        }
    } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
        auto p = parse_port_number(rest.substr(colon + 1));
        if (!p) return false;
        port = *p;
        host = std::string(rest.substr(0, colon));
    } else {
        host = std::string(rest);
    }
    return !host.empty();
}

}  // namespace

// Notes "Hallo" with fields A=1 and B=2 become "Hallo", a blank line, "A: 1", "B: 2". Empty notes
// start directly with "A: 1". The caller keeps one first_field per record, starting at true.
void append_note_field(WipedBuffer& notes, bool& first_field, std::string_view name, std::string_view value) {
    if (first_field && !notes.empty()) notes.append("\n");
    if (!notes.empty()) notes.append("\n");
    first_field = false;
    notes.append(name);
    notes.append(": ");
    notes.append(value);
}

ImportBuilder::ImportBuilder(std::string format, std::int64_t now) : now_(now) { data_.format = std::move(format); }

Result<std::string> ImportBuilder::project(std::string_view name) {
    std::string fitted(trim(name));
    for (char& c : fitted)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    // Trimmed again because the cut at 100 characters can leave a space at the end.
    if (utf8_length(fitted) > 100) fitted = std::string(trim(std::string_view(fitted).substr(0, utf8_offset(fitted, 100))));
    if (fitted.empty()) fitted = "Ohne Namen";
    auto valid = validate_project_name(fitted);
    if (!valid) return std::unexpected(valid.error());
    // Names differing only in case share a project, which keeps the spelling seen first: after
    // "Arbeit", "arbeit" returns the same id.
    const std::string key = unicode_lower(*valid);
    if (auto found = project_by_name_.find(key); found != project_by_name_.end()) return found->second;
    auto id = new_uuid();
    if (!id) return std::unexpected(id.error());
    data_.projects.push_back(Project{*id, *valid});
    project_by_name_.emplace(key, *id);
    return *id;
}

void ImportBuilder::skip(std::string title, std::string reason) {
    data_.skipped.push_back({fitting_title(title), std::move(reason)});
}

// A version 4 UUID as new_uuid writes it.
Result<std::string> ImportBuilder::next_id() {
    // random_used_ starts at the buffer's size, so the first call fills it; 4096 bytes then serve
    // 256 ids. If filling fails the position stays, so used bytes are not handed out again.
    if (random_used_ + 16 > random_.size()) {
        if (auto ok = platform::fill_random(random_); !ok) return std::unexpected(ok.error());
        random_used_ = 0;
    }
    std::uint8_t* b = random_.data() + random_used_;
    random_used_ += 16;
    // The high four bits become the version 4, and the top two bits of byte 8 become the variant
    // 10: 0xAB turns into 0x4B here, 0xFF into 0xBF below.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    constexpr char kHex[] = "0123456789abcdef";
    std::string id;
    id.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
        id.push_back(kHex[b[i] >> 4]);
        id.push_back(kHex[b[i] & 0x0F]);
    }
    return id;
}

// With last_use the title and the record's fields are moved out and must not be read afterwards,
// so the call with true has to come last for a record.
Result<Entry> ImportBuilder::base_entry(ImportRecord& r, EntryKind kind, std::string& title, bool last_use) {
    Entry e;
    auto id = next_id();
    if (!id) return std::unexpected(id.error());
    e.id = std::move(*id);
    e.kind = kind;
    // The record's last entry takes its parts instead of copying them.
    if (last_use) {
        e.title = std::move(title);
        e.username = std::move(r.username);
        e.tags = std::move(r.tags);
        e.project_id = std::move(r.project_id);
    } else {
        e.title = title;
        e.username = r.username;
        e.tags = r.tags;
        e.project_id = r.project_id;
    }
    // Times of 0 or less count as unknown. With created 500 and updated 0, both end up as 500.
    e.created = r.created > 0 ? r.created : now_;
    e.updated = r.updated > 0 ? r.updated : e.created;
    return e;
}

// Key and code entries are built first from copies, the login last by moving, yet the login is
// inserted in front of them. An unreadable key or code is skipped and the other parts go on.
Status ImportBuilder::add(ImportRecord& r) {
    std::string title = fitting_title(r.title);
    if (title.empty()) title = fitting_title(r.url);
    if (title.empty()) title = fitting_title(r.username);
    if (title.empty()) title = "Importierter Eintrag";
    // An index rather than a pointer, since adding entries can reallocate the vector.
    const std::size_t first_new = data_.entries.size();
    bool notes_placed = false;
    // Notes go to a single entry of the record, and the flag keeps a second call from storing them
    // twice.
    auto place_notes = [&](Entry& e) -> Status {
        if (notes_placed) return {};
        auto notes = ProtectedSecret::protect(r.notes.view());
        if (!notes) return std::unexpected(notes.error());
        e.notes = std::move(*notes);
        notes_placed = true;
        return {};
    };

    // Beside a one-time code or a key a user name alone makes no login.
    const bool has_login_part = !r.password.empty() || !trim(r.url).empty() || r.kind ||
                                (r.totp.empty() && r.ssh_private_key.empty() && !trim(r.username).empty());
    // The key buffer is given away below, so has_login_part had to be worked out before. The
    // record's password is tried as the key's passphrase.
    if (!r.ssh_private_key.empty()) {
        auto key = import_key_text(std::move(r.ssh_private_key), r.password.view());
        if (!key) {
            skip(title, "SSH-Schlüssel nicht übernommen: " + key.error());
        } else {
            auto e = base_entry(r, EntryKind::SshKey, title, false);
            if (!e) return std::unexpected(e.error());
            auto secret = ProtectedSecret::protect(key->private_key.view());
            if (!secret) return std::unexpected(secret.error());
            e->ssh_private_key = std::move(*secret);
            e->ssh_public_key = key->public_key;
            e->ssh_fingerprint = key->fingerprint;
            e->ssh_key_type = key->key_type;
            data_.entries.push_back(std::move(*e));
        }
    }

    if (!r.totp.empty()) {
        auto setup = parse_totp_input(r.totp.view(), r.totp_settings);
        if (!setup) {
            skip(title, "Einmalcode nicht übernommen: " + setup.error());
        } else {
            auto e = base_entry(r, EntryKind::Totp, title, false);
            if (!e) return std::unexpected(e.error());
            e->password = std::move(setup->secret);
            e->totp = setup->settings;
            // The account named in the link fills in only when the record has no user name of its
            // own.
            if (e->username.empty()) e->username = setup->account;
            data_.entries.push_back(std::move(*e));
        }
    }

    // When neither key nor code produced an entry, a login is made regardless, so a pure note
    // keeps its title and text.
    if (has_login_part || data_.entries.size() == first_new) {
        EntryKind kind = r.kind.value_or(EntryKind::Login);
        std::string ssh_user, host = r.host;
        std::uint16_t port = r.port;
        // A failed parse may already have changed host and port, which does no harm: the kind then
        // stays Login, and they are read for servers only. A kind set by the source skips the
        // parse and keeps its own host and port.
        if (!r.kind && parse_ssh_url(r.url, ssh_user, host, port)) kind = EntryKind::Server;
        // Beside an SSH key the password is its passphrase: it stays, as a login of the same name.
        {
            auto e = base_entry(r, kind, title, true);
            if (!e) return std::unexpected(e.error());
            if (kind == EntryKind::Server) {
                e->host = host;
                e->port = port == 0 ? 22 : port;
                if (e->username.empty()) e->username = ssh_user;
            } else {
                e->url = std::move(r.url);
            }
            auto secret = ProtectedSecret::protect(r.password.view());
            if (!secret) return std::unexpected(secret.error());
            e->password = std::move(*secret);
            if (auto placed = place_notes(*e); !placed) return placed;
            data_.entries.insert(data_.entries.begin() + static_cast<std::ptrdiff_t>(first_new), std::move(*e));
        }
    }
    // Reached without a login: the notes go to the key entry, or to the code entry if there is no
    // key.
    if (!notes_placed && data_.entries.size() > first_new) {
        if (auto placed = place_notes(data_.entries[first_new]); !placed) return placed;
    }
    if (data_.entries.size() == first_new) skip(title, "Kein übernehmbarer Inhalt");
    return {};
}

}  // namespace kelvara
