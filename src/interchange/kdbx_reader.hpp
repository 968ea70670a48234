#pragma once
// KeePass databases (KDBX 3.1 and 4.x) read into our model: groups become projects ("Eltern /
// Kind"), the recycle bin and entry history stay behind, TOTP fields become authenticator
// entries, KeeAgent attachments SSH key entries, other fields go into the notes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "interchange/imported.hpp"
#include "interchange/kdbx_format.hpp"

namespace kelvara {

// The password counts when it is not empty or when there is no key file.
Result<ImportedData> import_kdbx(std::span<const std::uint8_t> file, std::string_view password,
                                 const std::optional<std::filesystem::path>& key_file, std::int64_t now);
// The XML part on its own (after decryption).
Result<ImportedData> read_kdbx_content(kdbx::Decrypted& content, std::int64_t now);

}  // namespace kelvara
