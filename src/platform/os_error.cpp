/*
 * Turns an errno value into a message for the user: a German text for the cases in the switch,
 * otherwise the C library's own, with the number appended either way.
 */
#include "platform/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace kelvara::platform {

std::string os_error_text(int error) {
    switch (error) {
        case ENOENT: return "Datei oder Ordner nicht gefunden (os error 2)";
        case EACCES:
        // Two values share this text, so the number comes from the argument: 13 for EACCES, 1 for
        // EPERM.
        case EPERM: return "Zugriff verweigert (os error " + std::to_string(error) + ")";
        case EEXIST: return "Die Datei existiert bereits (os error 17)";
        case EWOULDBLOCK: return "Die Datei ist von einem anderen Prozess gesperrt (os error 11)";
        case ENOSPC: return "Nicht genügend Speicherplatz auf dem Datenträger (os error 28)";
        case EROFS: return "Das Dateisystem ist schreibgeschützt (os error 30)";
        case EISDIR: return "Der Pfad ist ein Ordner (os error 21)";
        case ENOTDIR: return "Ein Teil des Pfads ist kein Ordner (os error 20)";
        default: break;
    }
    char buffer[256];
    // The GNU strerror_r may return a static string and leave the buffer untouched, so only the
    // returned pointer is read.
    const char* text = strerror_r(error, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(error) + ")";
}

}  // namespace kelvara::platform
