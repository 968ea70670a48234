#pragma once
// The rules of the entry list, detail view and editor, apart from their drawing: which entries
// the list shows, opening and saving the editor, deleting, copying and the one-time code.
// Every vault change saves at once and is undone in memory when the save fails.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/session/session_controller.hpp"

namespace kelvara {

// Indices of the entries the list shows: project filter and search (case-insensitive over
// title, user name, URL, host and tags), sorted by lower-cased title, ties in vault order.
std::vector<std::size_t> matching_entries(const VaultData& vault, const ProjectFilter& filter, std::string_view search);
bool entry_passes_filter(const Entry& entry, const ProjectFilter& filter);
// Heading of the list for the filter.
std::string entry_list_heading(const VaultData& vault, const ProjectFilter& filter);
// The host for servers, the user name otherwise, or the kind's name when that is empty.
std::string entry_subtitle(const Entry& entry);
// "Ohne Projekt" followed by the projects sorted by lower-cased name.
std::vector<const Project*> sorted_projects(const VaultData& vault);
std::string project_label(const VaultData& vault, const std::optional<std::string>& project_id);

// Tags text split at commas, trimmed, empty parts dropped.
std::vector<std::string> split_tags(std::string_view text);
// The trimmed port text as an unsigned 16-bit number; 0 when empty or invalid.
std::uint16_t parse_port(std::string_view text);

const Entry* selected_entry(const SessionController& app);
void select_entry(SessionController& app, const std::string& id);

void open_new_entry_editor(SessionController& app, EntryKind kind);
// Fills the editor from the stored entry; a secret that cannot be opened leaves it closed.
void open_entry_editor(SessionController& app, const Entry& entry);
void cancel_entry_editor(SessionController& app);
// The checks shown under the form; empty when the entry may be saved.
std::vector<std::string> editor_findings(const EntryEditor& editor);
// "Einrichtungsdaten übernehmen": the error or the short-key hint stays in the editor.
void apply_editor_totp_input(EntryEditor& editor);
void generate_editor_password(SessionController& app);
void save_entry_editor(SessionController& app);

void delete_entry(SessionController& app, const std::string& id);
void set_entry_project(SessionController& app, const std::string& entry_id, const std::optional<std::string>& project_id);

// Copies a secret through the clipboard service, which clears it after the delay.
void copy_entry_secret(SessionController& app, const ProtectedSecret& secret);
void open_entry_url(SessionController& app, std::string_view url);

// The current code block of an authenticator entry at Unix time `now`.
struct TotpView {
    std::optional<std::string> error;  // the text shown in place of the code
    std::optional<TotpCode> code;
};
TotpView current_totp(const Entry& entry, std::int64_t now);
// "Code kopieren": the clipboard clears after the code's remaining seconds at the latest.
void copy_totp_code(SessionController& app, const TotpCode& code);
std::int64_t totp_clear_delay(std::uint64_t remaining, int configured_seconds);

inline constexpr const char* kShortSecretHint =
    "Hinweis: Der Anbieter verwendet einen kurzen älteren TOTP-Schlüssel. Falls möglich, beim Anbieter neu einrichten.";
inline constexpr const char* kShortSecretWarning =
    "Kurzer älterer Einrichtungsschlüssel (unter 128 Bit). Falls der Anbieter es erlaubt, die 2FA neu einrichten.";

}  // namespace kelvara
