#pragma once
// Logins exported by browsers and other password managers as CSV: the whole file is read into
// wiped memory, columns are found by their header names, and every usable row becomes a new
// Login entry. The first error ends the reading; nothing partial is returned.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "vault/vault_file.hpp"

namespace kelvara {

inline constexpr std::size_t kMaxCsvFields = 256;
inline constexpr std::size_t kMaxCsvRecords = 50000;

// `now` stamps `created` and `updated` of every entry. Errors are `Format` with the user's text.
VaultResult<std::vector<Entry>> read_login_csv(const std::filesystem::path& path, std::int64_t now);
// The same on bytes already in memory (without the size limit of the file reader).
VaultResult<std::vector<Entry>> parse_login_csv(std::string_view bytes, std::int64_t now);

// Whether a file name ends in ".csv", in any case: the import window then warns about plaintext.
bool is_csv_file_name(const std::filesystem::path& path);

}  // namespace kelvara
