#pragma once
// Rules for the paths and names of file transfers, shared by the worker and the screen. The
// local rules keep the stricter Windows ones (device names, drive-relative paths) so that
// transfers behave the same everywhere.
#include <optional>
#include <string>
#include <string_view>

namespace kelvara {

// "/" + name under "/", else the folder without trailing slashes + "/" + name.
std::string remote_join(std::string_view folder, std::string_view name);
// Trailing slashes stripped; "." when no slash is left, "/" when only the root is.
std::string remote_parent(std::string_view path);

// 1 to 255 bytes, not "." or "..", no slash, backslash, control or bidirectional-format character.
bool is_single_name(std::string_view name);
// A file name as a list shows it: controls, bidirectional-format characters (U+202E makes
// "invoice", U+202E, "txt.exe" read as "invoiceexe.txt") and broken UTF-8 written out as
// [U+202E] or [0xFF].
std::string visible_file_name(std::string_view name);
// CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1–9 and LPT1–9 (also with ¹ ² ³), before the first dot.
bool is_device_name(std::string_view file_name);

// Each gives the message for the screen's error line, or nothing when the path may be used.
std::optional<std::string> invalid_remote_path(std::string_view path);
std::optional<std::string> invalid_concrete_remote_path(std::string_view path);
std::optional<std::string> invalid_local_path(std::string_view path);

// A name from a server's listing may be used only if this holds.
bool is_safe_server_name(std::string_view folder, std::string_view name);
inline constexpr const char* kUnsafeServerName = "Der Server lieferte einen unsicheren Dateinamen.";

}  // namespace kelvara
