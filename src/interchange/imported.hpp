#pragma once
// What a reader of another program's file hands to the import plan: entries and projects in our
// model, and what it left out, with the reason the preview shows.
#include <string>
#include <vector>

#include "vault/vault.hpp"

namespace kelvara {

struct SkippedItem {
    std::string title;
    std::string reason;
};

struct ImportedData {
    std::string format;  // "KeePass (KDBX 4.0)", "Bitwarden (JSON)", …
    std::vector<Entry> entries;
    std::vector<Project> projects;
    std::vector<SkippedItem> skipped;
};

}  // namespace kelvara
