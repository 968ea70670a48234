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
// "Vorschau anzeigen": reads the file with the window's password and key file on a worker (the
// key derivation takes a while); the preview appears when poll_interchange takes the result.
void preview_move_in(SessionController& app);
bool move_in_busy(const SessionController& app);
// "Importieren": adds the new entries of the preview and saves once.
void import_move_in(SessionController& app);
void close_move_in_window(SessionController& app);

// Why "Exportieren …" is not possible yet, or nothing when it is.
std::optional<std::string> kdbx_export_problem(SessionController& app);
// The save dialog returned: the file is encrypted on a worker, then written atomically,
// owner-only, by poll_interchange.
void export_kdbx_to(SessionController& app, const std::filesystem::path& path);
bool kdbx_export_busy(const SessionController& app);
void close_kdbx_export_window(SessionController& app);

// Each frame: takes the workers' results.
void poll_interchange(SessionController& app);

}  // namespace kelvara
