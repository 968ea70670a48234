#pragma once
// The rules of moving in and out: "Importieren" (another program's file, previewed, then saved
// once) and "Als KeePass-Datei exportieren".
#include <filesystem>
#include <optional>
#include <string>

namespace kelvara {

class SessionController;

inline constexpr std::size_t kMinExportPassword = 8;

// "Importieren …" chose a file: its format is found; a file without password is previewed at once.
void open_move_in_window(SessionController& app, const std::filesystem::path& file);
// "Vorschau anzeigen": reads the file with the window's password and key file.
void preview_move_in(SessionController& app);
// "Importieren": adds the new entries of the preview and saves once.
void import_move_in(SessionController& app);
void close_move_in_window(SessionController& app);

// Why "Exportieren …" is not possible yet, or nothing when it is.
std::optional<std::string> kdbx_export_problem(SessionController& app);
// The save dialog returned: writes the file atomically, owner-only.
void export_kdbx_to(SessionController& app, const std::filesystem::path& path);
void close_kdbx_export_window(SessionController& app);

}  // namespace kelvara
