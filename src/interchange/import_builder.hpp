#pragma once
// The one mapping every reader of another program's file shares: a record with the usual
// fields becomes Login, Server, API-Key, Authenticator and SSH key entries of our model, and
// groups or folders become projects.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "interchange/imported.hpp"

namespace kelvara {

struct ImportRecord {
    std::string title, username, url;
    WipedBuffer password, notes;
    std::vector<std::string> tags;
    std::optional<std::string> project_id;
    std::int64_t created = 0, updated = 0;
    WipedBuffer totp;                // otpauth link or Base32 key
    TotpSettings totp_settings;      // for a bare Base32 key
    WipedBuffer ssh_private_key;     // OpenSSH private-key text
    std::optional<EntryKind> kind;   // ApiKey or Server when the source says so
    std::string host;
    std::uint16_t port = 0;
};

// "Name: value" on its own line below the notes; the first field after a blank line.
void append_note_field(WipedBuffer& notes, bool& first_field, std::string_view name, std::string_view value);

class ImportBuilder {
public:
    ImportBuilder(std::string format, std::int64_t now);

    // The project of a group path such as "Eltern / Kind"; groups of the same name share one.
    Result<std::string> project(std::string_view name);
    // Maps one record to one or more entries, using the record up; problems with a part go to
    // the skipped list.
    Status add(ImportRecord& record);
    void skip(std::string title, std::string reason);

    // Room for about this many entries, when the reader knows it beforehand.
    void reserve(std::size_t entries) { data_.entries.reserve(entries); }
    ImportedData finish() { return std::move(data_); }
    std::size_t entry_count() const { return data_.entries.size(); }

private:
    Result<Entry> base_entry(ImportRecord& r, EntryKind kind, std::string& title, bool last_use);
    Result<std::string> next_id();

    ImportedData data_;
    // Random bytes for the entries' ids, fetched from the system a few hundred ids at a time.
    std::array<std::uint8_t, 4096> random_{};
    std::size_t random_used_ = random_.size();
    std::int64_t now_;
    std::map<std::string, std::string> project_by_name_;
};

}  // namespace kelvara
