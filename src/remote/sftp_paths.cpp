/*
 * Checks, joins and displays the path and file names that transfers work with, without any state
 * of its own. The checks named invalid_ give a message for the user or nothing, and they build on
 * each other: invalid_remote_path is the base for the concrete-path check and for names from a
 * listing. Local paths have a stricter check of their own. Lengths and characters are judged on
 * UTF-8 bytes, so sizes are in bytes, not letters.
 */
#include "remote/sftp_paths.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

#include "util/text.hpp"

namespace kelvara {
namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// ASCII controls and the C1 controls in their UTF-8 form.
bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (is_control(c)) return true;
        // C1 controls are 0xC2 followed by 0x80 to 0x9F. U+0085 (C2 85) is caught, while the
        // no-break space U+00A0 (C2 A0) passes.
        if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f &&
            static_cast<unsigned char>(text[i + 1]) >= 0x80)
            return true;
    }
    return false;
}

// U+202A–U+202E and U+2066–U+2069 can make a name read differently from what it is.
bool has_bidi_format(std::string_view text) {
    // Three bytes are needed for a match, so a sequence cut off at the end is not reported.
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) != 0xe2) continue;
        const auto b = static_cast<unsigned char>(text[i + 1]), c = static_cast<unsigned char>(text[i + 2]);
        // For example, U+202E is E2 80 AE and U+2066 is E2 81 A6.
        if ((b == 0x80 && c >= 0xaa && c <= 0xae) || (b == 0x81 && c >= 0xa6 && c <= 0xa9)) return true;
    }
    return false;
}

// Leaves a lone "/" as it is, so the root does not turn into an empty path.
std::string_view strip_trailing_slashes(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
}

}  // namespace

// "/srv//" and "a" give "/srv/a". An empty folder gives "/a", so a relative folder must be passed
// as ".".
std::string remote_join(std::string_view folder, std::string_view name) {
    if (folder == "/") return "/" + std::string(name);
    while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
    return std::string(folder) + "/" + std::string(name);
}

// "/srv/a/" gives "/srv", "/a" gives "/" and "a" gives ".".
std::string remote_parent(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

bool is_single_name(std::string_view name) {
    return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
           name.find_first_of("/\\") == std::string_view::npos && !has_control(name) && !has_bidi_format(name);
}

std::string visible_file_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    char note[16];
    for (std::size_t at = 0; at < name.size();) {
        const std::size_t start = at;
        // A byte that starts no valid character is written out alone and the scan moves on by one,
        // so the text after it is still decoded.
        if (!is_valid_utf8(name.substr(at, utf8_offset(name.substr(at), 1)))) {
            std::snprintf(note, sizeof note, "[0x%02X]", static_cast<unsigned char>(name[at++]));
            out += note;
            continue;
        }
        // Decoding moves at past the character; start keeps its beginning, so an ordinary
        // character is copied byte for byte.
        const char32_t c = decode_utf8_at(name, at);
        if (kelvara::is_control(c) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) {
            std::snprintf(note, sizeof note, "[U+%04X]", static_cast<unsigned>(c));
            out += note;
        } else {
            out += name.substr(start, at - start);
        }
    }
    return out;
}

bool is_device_name(std::string_view file_name) {
    // The ending does not matter: "COM1.txt" gives the stem "com1" and is a device name.
    const std::string stem = ascii_lower(file_name.substr(0, file_name.find('.')));
    static constexpr std::array kNames = {"con", "prn", "aux", "nul", "conin$", "conout$"};
    if (std::ranges::find(kNames, stem) != kNames.end()) return true;
    if (!stem.starts_with("com") && !stem.starts_with("lpt")) return false;
    const std::string_view number = std::string_view(stem).substr(3);
    // One digit from 1 to 9, so "com0" and "com10" are ordinary names. The superscript digits take
    // two bytes in UTF-8 and are compared as strings.
    return (number.size() == 1 && number[0] >= '1' && number[0] <= '9') || number == "\u00b9" || number == "\u00b2" ||
           number == "\u00b3";
}

std::optional<std::string> invalid_remote_path(std::string_view path) {
    if (path.empty() || path.size() > 4096 || has_control(path)) return "Ungültiger oder zu langer SFTP-Pfad.";
    return std::nullopt;
}

std::optional<std::string> invalid_concrete_remote_path(std::string_view path) {
    if (auto invalid = invalid_remote_path(path)) return invalid;
    path = strip_trailing_slashes(path);
    // Without a slash rfind gives npos, and adding 1 wraps to 0, which takes the whole path. For
    // "/" the last part is empty and the path is refused.
    const std::string_view last = path.substr(path.rfind('/') + 1);
    if (last.empty() || last == "." || last == "..")
        return "Für diese Aktion muss ein konkreter Datei- oder Ordnername angegeben werden.";
    return std::nullopt;
}

std::optional<std::string> invalid_local_path(std::string_view path) {
    if (path.starts_with("\\\\?\\") || path.starts_with("\\\\.\\")) return "Windows-Gerätepfade sind nicht zulässig.";
    // Refuses "C:" and "C:file", which depend on the drive's current folder, and lets "C:\file"
    // through.
    if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
        (path.size() == 2 || (path[2] != '/' && path[2] != '\\')))
        return "Laufwerksrelative lokale Pfade sind nicht zulässig.";
    const std::string_view name = path.substr(path.find_last_of("/\\") + 1);
    if (name.empty() || name == "." || name == "..") return "Ungültiger lokaler Dateiname.";
    // Looks at each part between separators. The condition includes start == size, so an empty
    // last part is still handled, and setting start past the end finishes the loop.
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t end = std::min(path.find_first_of("/\\", start), path.size());
        if (path.substr(start, end - start) == "..") return "Lokale Pfade mit '..' sind nicht zulässig.";
        start = end + 1;
    }
    // The name is not empty here, which back() relies on. These rules apply to the last part only;
    // the folders before it are checked just for "..".
    if (has_control(name) || name.find_first_of("\"*:<>?|") != std::string_view::npos || name.back() == ' ' ||
        name.back() == '.' || is_device_name(name))
        return "Dieser lokale Dateiname ist nicht zulässig.";
    return std::nullopt;
}

// The joined path must also keep to the limit of 4096 bytes. Direction-changing characters are
// accepted here, unlike in is_single_name; visible_file_name writes them out for display.
bool is_safe_server_name(std::string_view folder, std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string_view::npos &&
           !has_control(name) && !invalid_remote_path(remote_join(folder, name));
}

}  // namespace kelvara
