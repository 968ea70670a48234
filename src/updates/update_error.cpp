/*
 * Turns a failure into the German sentence the user reads and tells which failures concern the
 * stored update state. Both work from the kind alone, except that five kinds append the detail
 * string to their sentence.
 */
#include "updates/update_error.hpp"

namespace kelvara {

// For the other kinds a detail is dropped, so a cause that the user should see needs a kind whose
// sentence ends in a colon. Connection with the detail "abc" gives "Update-Verbindung
// fehlgeschlagen: abc". The controller often puts its own prefix in front, so each text has to
// read well after a colon too.
std::string UpdateError::text() const {
    switch (kind) {
        case UpdateFailure::MetadataTooLarge: return "Update-Metadaten überschreiten die erlaubte Größe.";
        case UpdateFailure::InvalidJson: return "Ungültiges Update-JSON oder unbekannte Felder.";
        case UpdateFailure::InvalidBase64: return "Ungültige oder nicht kanonische Base64-Daten.";
        case UpdateFailure::InvalidTrustKeys: return "Ungültige Update-Vertrauensschlüssel: " + detail;
        case UpdateFailure::UntrustedKey: return "Update wurde nicht mit einem vertrauenswürdigen Schlüssel signiert.";
        case UpdateFailure::BadSignature: return "Update-Signatur ist ungültig.";
        case UpdateFailure::InvalidManifest: return "Ungültige Update-Metadaten: " + detail;
        case UpdateFailure::Expired:
            return "Update-Metadaten sind abgelaufen oder noch nicht gültig. Systemzeit prüfen.";
        case UpdateFailure::StateIo:
            return "Update-Zustand konnte nicht sicher gespeichert oder geöffnet werden: " + detail;
        // The last sentence holds because read_state returns this error without writing anything.
        case UpdateFailure::StateCorrupt:
            return "Die Update-Zustandsdatei ist beschädigt oder ungültig. Sie wurde nicht zurückgesetzt.";
        // This kind and the next come from accept_revision. With revision 7 stored, an offered 6
        // is older, and a 7 with another payload hash is the same revision with different data.
        case UpdateFailure::OlderRevision: return "Ein Update mit älterer Revision wurde abgewiesen.";
        case UpdateFailure::SameRevisionDifferentData:
            return "Gleiche Update-Revision enthält andere signierte Daten; Update abgewiesen.";
        // Returned when the configuration has no state folder, before any file is touched.
        case UpdateFailure::NoSafeLocation: return "Kein sicherer lokaler Speicherort für den Update-Zustand verfügbar.";
        case UpdateFailure::Connection: return "Update-Verbindung fehlgeschlagen: " + detail;
        case UpdateFailure::File: return "Update-Datei konnte nicht gespeichert werden: " + detail;
        case UpdateFailure::BadResponse: return "Update-Server lieferte keine vollständige unveränderte Datei.";
        case UpdateFailure::DownloadTooLarge: return "Update-Download überschreitet die erlaubte Größe.";
        case UpdateFailure::Mismatch: return "Größe oder SHA-256 des Updates stimmt nicht mit der Signatur überein.";
        case UpdateFailure::Timeout: return "Zeitlimit beim Update-Download oder Speichern überschritten.";
        case UpdateFailure::BadClock: return "Systemzeit ist für die Updateprüfung ungültig.";
        case UpdateFailure::InvalidHandoff: return "Ungültige oder veränderte Update-Übergabe.";
        case UpdateFailure::OpenFailure: return "Update-Dateien oder Prozesse konnten nicht sicher geöffnet werden.";
        case UpdateFailure::NotNewer: return "Die Update-Version ist nicht neuer als die installierte Version.";
        case UpdateFailure::HelperNotReady: return "Der Update-Helfer wurde nicht rechtzeitig bereit.";
        case UpdateFailure::AppStillRunning: return "Das laufende Programm wurde nicht rechtzeitig beendet.";
        case UpdateFailure::InstallationBusy:
            return "Programm oder Browserbrücke ist noch aktiv, oder es fehlt der Schreibzugriff auf die Installation.";
        case UpdateFailure::InstallerFailed: return "Der Update-Installer wurde nicht erfolgreich abgeschlossen.";
    }
    // Reached only for a value outside the enumerators. Leaving out a default case lets compilers
    // that check switches warn about a new kind without a sentence.
    return {};
}

// A new kind counts as unrelated to the state until it is added to this list.
bool UpdateError::is_state_error() const {
    return kind == UpdateFailure::StateIo || kind == UpdateFailure::StateCorrupt ||
           kind == UpdateFailure::OlderRevision || kind == UpdateFailure::SameRevisionDifferentData ||
           kind == UpdateFailure::NoSafeLocation;
}

}  // namespace kelvara
