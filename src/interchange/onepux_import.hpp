#pragma once
// 1Password's unencrypted export (.1pux): a zip whose export.data holds accounts, vaults and
// items as JSON. Vaults become projects; logins, passwords, API credentials, servers, SSH keys
// and secure notes become entries; other categories and trashed items are left out with the
// reason.
#include <cstdint>
#include <span>
#include <string_view>

#include "interchange/imported.hpp"

namespace kelvara {

inline constexpr std::size_t kMax1puxEntries = 100000;              // files in the zip
inline constexpr std::size_t kMax1puxExportData = 256u << 20;       // export.data, unpacked

bool is_zip_file(std::span<const std::uint8_t> bytes);
Result<ImportedData> import_1pux(std::span<const std::uint8_t> zip, std::int64_t now);
// export.data on its own.
Result<ImportedData> import_1pux_export_data(std::string_view text, std::int64_t now);

}  // namespace kelvara
