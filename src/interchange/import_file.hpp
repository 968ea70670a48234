#pragma once
// One entry point for "Importieren": the file's format found from its content, whether it needs
// a password, and the reading into our model.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "interchange/imported.hpp"
#include "secrets/secret_memory.hpp"

namespace kelvara {

enum class ImportFormat { Kdbx, Bitwarden, OnePassword, Csv };

struct ImportSource {
    ImportFormat format = ImportFormat::Csv;
    WipedBuffer bytes;
    bool needs_password = false;  // the file is encrypted with a password (and maybe a key file)
    bool takes_key_file = false;
};

std::string_view import_format_name(ImportFormat format);
// Reads the file (at most 256 MiB) into wiped memory and finds its format; unknown ones are
// an error naming what we read.
Result<ImportSource> open_import_file(const std::filesystem::path& path);
Result<ImportedData> read_import(const ImportSource& source, std::string_view password,
                                 const std::optional<std::filesystem::path>& key_file, std::int64_t now);

}  // namespace kelvara
