/*
 * Recognizes an import file by its content, falling back on the file name for CSV, and passes it
 * to the matching reader. open_import_file loads the bytes and notes whether a password or key
 * file applies; read_import later takes that same source with the user's input, so the file is not
 * read from disk a second time.
 */
#include "interchange/import_file.hpp"

#include "interchange/bitwarden_import.hpp"
#include "interchange/kdbx_reader.hpp"
#include "interchange/onepux_import.hpp"
#include "util/text.hpp"
#include "vault/csv_import.hpp"

namespace kelvara {

std::string_view import_format_name(ImportFormat format) {
    switch (format) {
        case ImportFormat::Kdbx: return "KeePass-Datenbank (KDBX)";
        case ImportFormat::Bitwarden: return "Bitwarden-Export (JSON)";
        case ImportFormat::OnePassword: return "1Password-Export (1PUX)";
        case ImportFormat::Csv: return "CSV-Datei";
    }
    return "";
}

Result<ImportSource> open_import_file(const std::filesystem::path& path) {
    auto file = read_secret_file(path, kdbx::kMaxFileSize);
    if (!file) {
        if (file.error().too_large) return fail("Die Datei ist zu groß (höchstens 256 MiB)");
        return fail("Die Datei ist nicht lesbar: " + file.error().text);
    }
    ImportSource source;
    const std::string_view head = file->view().substr(0, 8);
    // A file shorter than eight bytes gives a shorter view and simply does not match. CSV has no
    // signature, so its test by name comes last, after the content tests.
    if (head == std::string_view("\x03\xd9\xa2\x9a\x67\xfb\x4b\xb5", 8)) {
        source.format = ImportFormat::Kdbx;
        source.needs_password = true;
        source.takes_key_file = true;
    } else if (is_zip_file(file->bytes())) {
        source.format = ImportFormat::OnePassword;
    } else if (is_bitwarden_json(file->view())) {
        source.format = ImportFormat::Bitwarden;
        source.needs_password = bitwarden_needs_password(file->view());
    } else if (is_csv_file_name(path)) {
        source.format = ImportFormat::Csv;
    } else {
        return fail("Unbekanntes Dateiformat: erwartet wird eine KeePass-Datenbank (.kdbx), ein Bitwarden-Export (.json), "
                    "ein 1Password-Export (.1pux) oder eine CSV-Datei (.csv)");
    }
    // The tests above look at this buffer through views, so it is moved out only after them.
    source.bytes = std::move(*file);
    return source;
}

Result<ImportedData> read_import(const ImportSource& source, std::string_view password,
                                 const std::optional<std::filesystem::path>& key_file, std::int64_t now) {
    // Password and key file matter to KDBX, the password alone to Bitwarden; the other formats
    // ignore both.
    switch (source.format) {
        case ImportFormat::Kdbx: return import_kdbx(source.bytes.bytes(), password, key_file, now);
        case ImportFormat::Bitwarden: return import_bitwarden_json(source.bytes.view(), password, now);
        case ImportFormat::OnePassword: return import_1pux(source.bytes.bytes(), now);
        case ImportFormat::Csv: {
            // The CSV reader yields bare entries, so the result carries no projects and no skipped
            // list.
            auto entries = parse_login_csv(source.bytes.view(), now);
            if (!entries) return fail(entries.error().text());
            ImportedData data;
            data.format = "CSV";
            data.entries = std::move(*entries);
            return data;
        }
    }
    return fail("Unbekanntes Dateiformat");
}

}  // namespace kelvara
