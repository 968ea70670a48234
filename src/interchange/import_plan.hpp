#pragma once
// The preview of an import and the one save after it: what a file adds, counted by kind and
// project, with the first titles, what is left out and why, and which entries the vault
// already holds (same kind, title, user name, address and secret), so a second import of the
// same file adds nothing.
#include <cstddef>
#include <string>
#include <vector>

#include "interchange/imported.hpp"
#include "vault/vault_store.hpp"

namespace kelvara {

struct ImportPlan {
    std::string format;
    std::vector<Entry> entries;     // the new ones, in the file's order
    std::vector<Project> projects;  // the projects they use
    std::vector<SkippedItem> skipped;
    std::size_t already_present = 0;

    struct Count {
        std::string name;
        std::size_t entries = 0;
    };
    std::vector<Count> by_kind() const;     // in the order of our kinds, only those present
    std::vector<Count> by_project() const;  // "Ohne Projekt" first, then by name
};

Result<ImportPlan> plan_import(const VaultData& vault, ImportedData data);
// The preview's text: counts, the first titles, what is left out.
std::string describe_import_plan(const ImportPlan& plan, std::size_t title_count = 5);
// Adds the plan's entries and projects (merged with projects of the same name) and saves once.
VaultResult<std::size_t> apply_import_plan(UnlockedVault& vault, const ImportPlan& plan);

}  // namespace kelvara
