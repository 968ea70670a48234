/*
 * Converts a CSV export into login entries, plus an authenticator entry where a row carries a
 * one-time code. read_login_csv loads the file and passes its bytes to parse_login_csv, which
 * pulls records from CsvReader one at a time, finds the columns in the first record, then checks
 * and converts the rows after it. One Record is reused for those rows, so views into its fields
 * must not be kept past the next read. An error discards the entries collected so far.
 */
#include "vault/csv_import.hpp"

#include <array>
#include <optional>

#include "util/text.hpp"
#include "platform/uuid.hpp"

namespace kelvara {
namespace {

std::unexpected<VaultError> csv_error(std::string message) {
    return std::unexpected(VaultError::format(std::move(message)));
}

// One record: the field texts back to back in a wiped buffer, with their end offsets.
struct Record {
    WipedBuffer text;
    // ends[i] is the offset just past field i, and each field starts where the one before it
    // ended. The line a,bc gives the text abc with the ends 1 and 3.
    std::vector<std::size_t> ends;
    std::size_t line = 0;  // physical line the record starts on, from 1

    std::size_t size() const { return ends.size(); }
    std::string_view field(std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : ends[i - 1];
        return text.view().substr(begin, ends[i] - begin);
    }
    void reset() {
        text.clear();
        ends.clear();
    }
};

enum class ReadOutcome { Record, End };

// Reads records in the dialect: "," between fields, '"' quotes with "" for one quote, records
// ended by LF, CR or CRLF. Empty lines are skipped.
class CsvReader {
public:
    explicit CsvReader(std::string_view bytes) : in_(bytes) {
        // Skips a UTF-8 byte order mark, which would otherwise become part of the first header
        // name.
        if (in_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    }

    // Runs a small state machine over the bytes: quoted holds between an opening and a closing
    // quote, after_quote from the closing quote to the next comma or line end. A last line without
    // a line break still comes out as a record, and End follows on the next call. After an error
    // the record is only partly filled.
    std::expected<ReadOutcome, std::string> next(Record& record) {
        record.reset();
        while (pos_ < in_.size() && (in_[pos_] == '\n' || in_[pos_] == '\r')) end_line();
        if (pos_ >= in_.size()) return ReadOutcome::End;
        record.line = line_;
        bool quoted = false, after_quote = false;
        while (true) {
            if (pos_ >= in_.size()) {
                // The input ended inside quotes. The error names the line the record starts on, as
                // the unclosed quote may lie many lines before the end.
                if (quoted) return std::unexpected(invalid(record.line));
                return finish_field(record);
            }
            const char c = in_[pos_];
            if (quoted) {
                if (c == '"') {
                    if (pos_ + 1 < in_.size() && in_[pos_ + 1] == '"') {
                        record.text.push_back('"');
                        pos_ += 2;
                        continue;
                    }
                    quoted = false;
                    after_quote = true;
                    ++pos_;
                    continue;
                }
                // A line break inside quotes is kept as text but still counts as a physical line.
                // The CR of a CRLF is passed over, so the pair counts once, at its LF.
                if (c == '\n' || (c == '\r' && !(pos_ + 1 < in_.size() && in_[pos_ + 1] == '\n'))) ++line_;
                record.text.push_back(c);
                ++pos_;
                continue;
            }
            if (c == ',') {
                ++pos_;
                // A comma closes the field before it, and the line end closes the last one: "a,"
                // gives two fields, the second empty.
                if (auto added = add_field(record); !added) return std::unexpected(added.error());
                after_quote = false;
                continue;
            }
            if (c == '\n' || c == '\r') {
                end_line();
                return finish_field(record);
            }
            // Text after a closing quote is no longer one field of this dialect.
            if (after_quote) return std::unexpected(invalid(record.line));
            // A quote opens a quoted field only as its first character. Later in unquoted text, as
            // in 5" disk, it is an ordinary character.
            if (c == '"' && field_empty(record)) {
                quoted = true;
                ++pos_;
                continue;
            }
            record.text.push_back(c);
            ++pos_;
        }
    }

private:
    static std::string invalid(std::size_t line) { return "Ungültige CSV-Zeile " + std::to_string(line); }

    // The current field is whatever lies in the text behind the last recorded end, so no separate
    // start has to be kept.
    bool field_empty(const Record& record) const {
        const std::size_t begin = record.ends.empty() ? 0 : record.ends.back();
        return record.text.size() == begin;
    }
    std::expected<void, std::string> add_field(Record& record) {
        if (record.ends.size() == kMaxCsvFields) return std::unexpected("CSV-Zeile oder Spaltenzahl zu groß");
        record.ends.push_back(record.text.size());
        return {};
    }
    std::expected<ReadOutcome, std::string> finish_field(Record& record) {
        if (auto added = add_field(record); !added) return std::unexpected(added.error());
        return ReadOutcome::Record;
    }
    // Steps over one line break, taking CRLF as one. pos_ must stand on a CR or LF, as in_[pos_]
    // is read without a bounds check.
    void end_line() {
        if (in_[pos_] == '\r' && pos_ + 1 < in_.size() && in_[pos_ + 1] == '\n') ++pos_;
        ++pos_;
        ++line_;
    }

    std::string_view in_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
};

// Holds column indexes from the header; a member without a value means the file has no such
// column.
struct Columns {
    std::optional<std::size_t> title, username, password, url, notes, type, totp;
};

bool header_is(std::string_view cell, std::initializer_list<std::string_view> names) {
    const std::string lowered = ascii_lower(trim(cell));
    for (std::string_view name : names)
        if (lowered == name) return true;
    return false;
}

Columns find_columns(const Record& header) {
    Columns c;
    // A slot keeps its first match, so the leftmost column wins whatever the order of the names:
    // with user to the left of login_username, user is taken.
    auto pick = [&](std::optional<std::size_t>& slot, std::size_t i, std::initializer_list<std::string_view> names) {
        if (!slot && header_is(header.field(i), names)) slot = i;
    };
    for (std::size_t i = 0; i < header.size(); ++i) {
        pick(c.title, i, {"name", "title", "titel"});
        pick(c.username, i, {"login_username", "username", "user", "benutzername"});
        pick(c.password, i, {"login_password", "password", "passwort"});
        pick(c.url, i, {"login_uri", "url", "website"});
        // LastPass calls its notes "extra".
        pick(c.notes, i, {"notes", "note", "notizen", "extra"});
        // Bitwarden, KeePassXC, LastPass, Safari and 1Password name their one-time code column so.
        pick(c.totp, i, {"login_totp", "totp", "otpauth", "one-time password", "otp"});
        pick(c.type, i, {"type"});
    }
    return c;
}

// Copies the texts untrimmed; trimming only decides whether title, address or user name is blank
// and the next choice is tried. A missing column reads as empty text. The record's fields must be
// free of broken UTF-8 and its width must match the header, which parse_login_csv checks first.
VaultResult<Entry> login_from(const Record& record, const Columns& columns, std::int64_t now) {
    auto cell = [&](const std::optional<std::size_t>& column) -> std::string_view {
        return column ? record.field(*column) : std::string_view{};
    };
    Entry entry;
    auto id = new_uuid();
    if (!id) return csv_error(id.error());
    entry.id = std::move(*id);
    entry.kind = EntryKind::Login;
    const std::string_view title = cell(columns.title), url = cell(columns.url), user = cell(columns.username);
    if (!trim(title).empty())
        entry.title = title;
    else if (!trim(url).empty())
        entry.title = url;
    else if (!trim(user).empty())
        entry.title = user;
    else
        entry.title = "Importierter Login";
    entry.username = user;
    entry.url = url;
    auto password = ProtectedSecret::protect(cell(columns.password));
    if (!password) return csv_error(password.error());
    entry.password = std::move(*password);
    auto notes = ProtectedSecret::protect(cell(columns.notes));
    if (!notes) return csv_error(notes.error());
    entry.notes = std::move(*notes);
    entry.created = now;
    entry.updated = now;
    return entry;
}

// Field by field: the fields lie back to back in the record's text, so two broken halves of a
// character in neighbouring fields would pass a check of the whole.
bool fields_are_utf8(const Record& record) {
    for (std::size_t i = 0; i < record.size(); ++i)
        if (!is_valid_utf8(record.field(i))) return false;
    return true;
}

}  // namespace

VaultResult<std::vector<Entry>> parse_login_csv(std::string_view bytes, std::int64_t now) {
    CsvReader reader(bytes);
    Record header;
    auto first = reader.next(header);
    if (!first) return csv_error(first.error());
    if (*first == ReadOutcome::End) return csv_error("CSV-Kopfzeile fehlt");
    if (!fields_are_utf8(header)) return csv_error("CSV muss als UTF-8 vorliegen");
    const Columns columns = find_columns(header);
    // The password column is the only one required, and the loop below dereferences
    // columns.password relying on this check.
    if (!columns.password) return csv_error("CSV benötigt eine Spalte password, passwort oder login_password");

    std::vector<Entry> entries;
    Record record;
    std::size_t records = 0;
    while (true) {
        auto read = reader.next(record);
        if (!read) return csv_error(read.error());
        if (*read == ReadOutcome::End) break;
        // Counts rows that are skipped below as well, but not the header. The figure in the
        // message is plain text and has to follow kMaxCsvRecords.
        if (++records > kMaxCsvRecords) return csv_error("CSV enthält mehr als 50.000 Zeilen");
        if (!fields_are_utf8(record)) return csv_error("CSV muss als UTF-8 vorliegen");
        // Equal width makes the column indexes from the header valid for this record, both here
        // and in login_from.
        if (record.size() != header.size()) return csv_error("Ungültige CSV-Zeile " + std::to_string(record.line));
        const std::string_view type = columns.type ? record.field(*columns.type) : std::string_view{};
        // A row counts as a login if there is no type column or its cell is empty. Rows of other
        // types are passed over without an error, and so are rows with an empty password, even if
        // they hold a one-time code.
        const bool login_row = type.empty() || type == "login" || type == "Login";
        if (!login_row || record.field(*columns.password).empty()) continue;
        auto entry = login_from(record, columns, now);
        if (!entry) return std::unexpected(entry.error());
        // A one-time code beside the login becomes an authenticator entry of the same name.
        const std::string_view totp = columns.totp ? trim(record.field(*columns.totp)) : std::string_view{};
        std::optional<Entry> code;
        if (!totp.empty()) {
            auto setup = parse_totp_input(totp, TotpSettings{});
            if (!setup) return csv_error("Zeile " + std::to_string(record.line) + ": " + setup.error());
            auto id = new_uuid();
            if (!id) return csv_error(id.error());
            code.emplace();
            code->id = std::move(*id);
            code->kind = EntryKind::Totp;
            // Title and user name are copied here while entry still holds them; the push_back
            // below moves its contents away.
            code->title = entry->title;
            code->username = entry->username;
            code->password = std::move(setup->secret);
            code->totp = setup->settings;
            code->created = code->updated = now;
        }
        entries.push_back(std::move(*entry));
        if (code) entries.push_back(std::move(*code));
    }
    // A file whose rows were all skipped is reported as an error instead of giving an empty list.
    if (entries.empty()) return csv_error("Keine Login-Zeilen mit Passwort gefunden");
    return entries;
}

VaultResult<std::vector<Entry>> read_login_csv(const std::filesystem::path& path, std::int64_t now) {
    auto file = read_secret_file(path, kMaxVaultFileSize);
    if (!file) {
        // A file over the limit becomes a format error with its own message, other read failures
        // an I/O error. The size in the message is plain text and has to follow kMaxVaultFileSize.
        if (file.error().too_large) return csv_error("Datei ist zu groß (max. 32 MiB)");
        return std::unexpected(VaultError::io(file.error().text));
    }
    return parse_login_csv(file->view(), now);
}

// Only the last extension counts: a.csv.txt does not match, nor does a file named just .csv, which
// std::filesystem treats as having no extension.
bool is_csv_file_name(const std::filesystem::path& path) {
    return ascii_lower(path.extension().string()) == ".csv";
}

}  // namespace kelvara
