#pragma once
// What the Vault screen's entry list, detail view and editor keep between frames. It lives in
// the SessionController; the screens only read and write it.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/widgets/file_picker_control.hpp"
#include "remote/ssh_keys.hpp"
#include "secrets/secret_edit.hpp"
#include "totp/totp.hpp"
#include "vault/vault.hpp"

namespace kelvara {

// The edit buffer of one entry. Secrets stay in SecretText; `wipe` clears them all.
struct EntryEditor {
    std::optional<std::string> entry_id;  // absent for a new entry
    std::int64_t started_from = 0;         // the entry's `updated` when editing began
    EntryKind kind = EntryKind::Login;
    std::string title;
    std::optional<std::string> project_id;
    std::string username;
    SecretText password;  // password, API key (the TOTP key lives in totp_input)
    std::string url;
    SecretText notes;
    std::string tags;
    std::string host;
    std::string port;
    SecretText totp_input;
    TotpSettings totp;
    std::optional<std::string> totp_error;
    bool totp_short_secret = false;
    // The key of an SSH key entry, replaced only by a successful import or generation.
    std::string ssh_public_key;
    SecretText ssh_private_key;
    std::string ssh_key_type;
    std::string ssh_fingerprint;
    std::optional<std::filesystem::path> ssh_key_file;  // chosen for import
    SecretText ssh_passphrase;
    std::optional<Receiver<Result<ImportedSshKey>>> ssh_import;  // while an import runs
    std::optional<std::string> ssh_error;
    bool show_password = false;

    void wipe();
};

// The entry list of the last frame: recomputed only when the entries, the filter or the search
// text change, so an idle frame neither lowers nor sorts 10,000 titles.
struct EntryListCache {
    std::uint64_t fingerprint = 0;
    ProjectFilter filter;
    std::string search;
    std::vector<std::size_t> indices;
    bool valid = false;
};

struct KeyDeployment {
    std::string entry_id;
    std::string target;  // "user@host"
    std::string port = "22";
};

struct EntryViewState {
    std::string search;  // kept while the program runs
    EntryListCache list_cache;
    std::optional<EntryEditor> editor;
    bool reveal = false;  // password / key of the selected entry in clear
    std::optional<std::string> delete_target;
    // Opens a checked web address in the browser; tests put their own in. Default: xdg-open.
    std::function<bool(const std::string&)> open_url;
    // "SSH-Schlüssel ausrollen" for this key entry, while open.
    std::optional<KeyDeployment> deployment;
    // One dialog for the SSH key file to import and for the public key file to export.
    FilePicker ssh_picker;
    std::optional<std::string> public_key_export;  // the line the export dialog is open for

    // On lock: nothing of the session's entries stays (the search text stays).
    void close_all();
    // Indices of the entries the list shows, sorted by title; see matching_entries.
    const std::vector<std::size_t>& visible_entries(const VaultData& vault, const ProjectFilter& filter);
};

}  // namespace kelvara
