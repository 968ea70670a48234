/*
 * Holds the texts of the settings screen's about section as compile-time constants, so showing
 * them needs no file. Each text is a raw string literal, kDocuments pairs it with a title, and
 * about_documents hands that table to draw_about, which shows a collapsible entry for each row.
 */
#include "app/shell/about_documents.hpp"

namespace kelvara {
namespace {

// In a raw string, line breaks and spaces count as text, and a closing parenthesis directly
// followed by a quote ends it. The delimiter sits right behind the last word, since a line break
// before it would add an empty line to the height draw_about measures.
constexpr const char* kLicence = R"(Lizenz für Orvens Kelvara

Copyright (c) Norlan

Orvens Kelvara wird kostenlos zur Nutzung überlassen. Du darfst das Programm für private und
berufliche Zwecke installieren und verwenden, auf beliebig vielen eigenen Geräten.

Nicht erlaubt ist, das Programm verändert oder unverändert gegen Entgelt weiterzugeben oder es
als eigenes Produkt auszugeben. Hinweise auf den Hersteller dürfen nicht entfernt werden.

Das Programm wird ohne Gewähr bereitgestellt, wie es ist. Siehe auch die Nutzungs- und
Haftungshinweise.)";

// The eight characters named here are the limit change_master_password_from_inputs checks, so the
// two change together. Leading spaces on continuation lines are part of the text and set them
// under their list item.
constexpr const char* kReadme = R"(Orvens Kelvara · README und Bedienung

Kelvara ist ein lokaler Passwort-Manager. Alle Zugänge liegen verschlüsselt in einer einzigen
Tresordatei auf deinem Rechner (XChaCha20-Poly1305, Schlüssel aus dem Master-Passwort mit Argon2id).

Erste Schritte
1. Beim ersten Start ein Master-Passwort mit mindestens 8 Zeichen wählen und zweimal eingeben.
2. Unter "Mein Tresor" Einträge anlegen: Logins, Server, SSH-Schlüssel, API-Keys und
   Authenticator-Schlüssel. Projekte in der Seitenleiste halten sie geordnet.
3. "Sperren" schließt den Tresor sofort; nach Inaktivität sperrt er sich selbst.

Zusätzlicher Schutz
- Schlüsseldatei: In den Einstellungen lässt sich eine Schlüsseldatei einrichten. Danach braucht
  das Öffnen Master-Passwort und Datei. Bewahre die Datei getrennt vom Tresor auf.
- Handy-Authenticator: Nach dem Master-Passwort fragt Kelvara einen 6-stelligen Code aus einer
  Authenticator-App ab. Zehn Wiederherstellungscodes ersetzen das Handy je einmal.

Backups
- "Verschlüsselt exportieren …" schreibt eine Kopie des Tresors in eine neue Datei.
- "Backup importieren …" übernimmt Einträge und Projekte aus einem Backup; vorhandene Einträge
  bleiben erhalten.
- "CSV importieren …" übernimmt Logins aus dem CSV-Export eines Browsers oder eines anderen
  Passwort-Managers. Lösche die CSV-Datei danach, sie enthält die Passwörter im Klartext.

Umzug
- "Importieren …" liest KeePass-Datenbanken (KDBX 3.1 und 4, mit Passwort und/oder
  Schlüsseldatei), Bitwarden-Exporte (JSON, auch passwortgeschützt), 1Password-Exporte (1PUX)
  und CSV-Dateien. Erst zeigt
  eine Vorschau, was nach Art und Projekt dazukommt und was aus welchem Grund fehlt; Einträge, die
  schon im Tresor sind, werden nicht doppelt übernommen. Gespeichert wird erst mit "Importieren".
- "Als KeePass-Datei exportieren …" schreibt alle Einträge als KDBX-4-Datei, die KeePassXC
  öffnet. Sie enthält jedes Geheimnis des Tresors und ist nur durch das dafür gewählte Passwort
  geschützt.)";

// Nothing links this version number to the installed version draw_update_status_section prints;
// both are typed text and have to agree.
constexpr const char* kHistory = R"(Versionsverlauf

1.4.0
- Verschlüsselter Tresor mit Master-Passwort, optional mit Schlüsseldatei.
- Einträge nach Projekten geordnet, mit Ziehen und Ablegen.
- Passwort- und Passphrasen-Generator, Sicherheitscheck.
- Handy-Authenticator als zweiter Schritt beim Entsperren, mit zehn Wiederherstellungscodes.
- Verschlüsselte Backups, Import aus Backups und aus CSV-Dateien.)";

constexpr const char* kPlanned = R"(Geplante Funktionen

- Mehrere Tresore nebeneinander, zwischen denen beim Entsperren gewählt wird.
- Export ausgewählter Einträge als eigenes, verschlüsseltes Backup.
- Erinnerung an alte Passwörter nach einer wählbaren Zeit.
- Weitere Sprachen der Oberfläche.

Geplante Funktionen sind Absichten, keine Zusagen.)";

// The licence text and the opening sentence of draw_about both send the reader to this document,
// so it has to stay in kDocuments under a title that fits.
constexpr const char* kUsageNotes = R"(Nutzungs- und Haftungshinweise

Kelvara ist ein Werkzeug für den persönlichen Gebrauch. Du bist selbst für dein Master-Passwort,
deine Schlüsseldatei, deine Wiederherstellungscodes und deine Backups verantwortlich; ohne sie
lässt sich ein Tresor nicht wiederherstellen. Der Hersteller kann keinen Tresor öffnen.

Beim Entsperren werden Daten im Arbeitsspeicher verarbeitet. Schadsoftware auf dem Rechner kann
Eingaben und entsperrte Inhalte erfassen. Keine Software bietet absolute Sicherheit.

Die Software wird ohne Gewähr bereitgestellt. Für Schäden durch Datenverlust, vergessene
Passwörter, Schadsoftware auf dem Rechner oder fehlerhafte Bedienung wird keine Haftung
übernommen, soweit das Gesetz dies zulässt.)";

// Typed by hand, not gathered from the build: a library or data set that is added or dropped needs
// its entry changed here. The word list is under CC BY, which asks for credit for as long as it is
// shipped.
constexpr const char* kThirdParty = R"(Drittanbieter-Lizenzen und Herkunft

Kelvara nutzt Bibliotheken, die das Betriebssystem mitbringt:
- libsodium (ISC-Lizenz): Verschlüsselung, Zufall, Hashfunktionen.
- libargon2 (CC0 / Apache 2.0): Schlüsselableitung Argon2id.
- OpenSSL (Apache 2.0): HMAC-SHA1 für Einmal-Codes.
- nlohmann/json (MIT): JSON.
- Dear ImGui (MIT) und GLFW (zlib): Fenster und Oberfläche.
- QR Code generator library von Project Nayuki (MIT): QR-Codes.
- fontconfig (MIT) und die Schrift DejaVu Sans (freie Lizenz von Bitstream Vera).

Eingebettete Daten
- Die Wortliste für Passphrasen ist die "EFF Large Wordlist" der Electronic Frontier Foundation
  (CC BY 3.0 US).
- Die Wörterbücher der Passwortbewertung stammen aus den Häufigkeitslisten des
  Schätzverfahrens zxcvbn (MIT-Lizenz, Dropbox).)";

// Row order is display order. Titles must differ, because draw_about builds the child window's ID
// from them: two equal ones would share one ImGui ID and with it the scroll position.
constexpr AboutDocument kDocuments[] = {
    {"Lizenz für Orvens Kelvara", kLicence},
    {"README und Bedienung", kReadme},
    {"Versionsverlauf", kHistory},
    {"Geplante Funktionen", kPlanned},
    {"Nutzungs- und Haftungshinweise", kUsageNotes},
    {"Drittanbieter-Lizenzen und Herkunft", kThirdParty},
};

}  // namespace

// The span takes its length, six, from the array type, so a new row needs no change here. Table
// and literals last as long as the program, so callers may keep the span and its pointers.
std::span<const AboutDocument> about_documents() { return kDocuments; }

}  // namespace kelvara
