#include "interchange/import_plan.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <set>
#include <unordered_set>

#include "util/text.hpp"

namespace kelvara {
namespace {

using Fingerprint = std::array<std::uint8_t, 32>;

// Fingerprints are keyed hashes already: their first bytes serve as the table's hash.
struct FingerprintHash {
    std::size_t operator()(const Fingerprint& f) const {
        std::size_t h = 0;
        std::memcpy(&h, f.data(), sizeof h);
        return h;
    }
};

// What makes two entries the same, hashed under a key of this plan only, so no secret stays
// readable in the set.
class SameEntry {
public:
    SameEntry() { crypto_generichash_keygen(key_.data()); }
    ~SameEntry() { sodium_memzero(key_.data(), key_.size()); }

    Result<Fingerprint> of(const Entry& e) const {
        crypto_generichash_state st;
        crypto_generichash_init(&st, key_.data(), key_.size(), 32);
        auto part = [&](std::string_view text) {
            const std::uint64_t size = text.size();
            crypto_generichash_update(&st, reinterpret_cast<const std::uint8_t*>(&size), sizeof size);
            crypto_generichash_update(&st, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        };
        part(entry_kind_name(e.kind));
        part(trim(e.title));
        part(trim(e.username));
        part(e.kind == EntryKind::Server ? e.host + ":" + std::to_string(e.port) : std::string(trim(e.url)));
        const ProtectedSecret& secret = e.kind == EntryKind::SshKey ? e.ssh_private_key : e.password;
        auto plain = secret.reveal();
        if (!plain) {
            sodium_memzero(&st, sizeof st);
            return std::unexpected(plain.error());
        }
        part(plain->view());
        Fingerprint out{};
        crypto_generichash_final(&st, out.data(), out.size());
        return out;
    }

private:
    std::array<std::uint8_t, crypto_generichash_KEYBYTES> key_{};
};

}  // namespace

Result<ImportPlan> plan_import(const VaultData& vault, ImportedData data) {
    ImportPlan plan;
    plan.format = std::move(data.format);
    plan.skipped = std::move(data.skipped);
    SameEntry same;
    std::unordered_set<Fingerprint, FingerprintHash> present;
    present.reserve(vault.entries.size() + data.entries.size());
    plan.entries.reserve(data.entries.size());
    for (const auto& e : vault.entries) {
        auto f = same.of(e);
        if (!f) return std::unexpected(f.error());
        present.insert(*f);
    }
    std::set<std::string> used_projects;
    for (auto& e : data.entries) {
        auto f = same.of(e);
        if (!f) return std::unexpected(f.error());
        // Twice in the file counts as present too: the first one is imported.
        if (!present.insert(*f).second) {
            ++plan.already_present;
            continue;
        }
        if (e.project_id) used_projects.insert(*e.project_id);
        plan.entries.push_back(std::move(e));
    }
    for (auto& p : data.projects)
        if (used_projects.contains(p.id)) plan.projects.push_back(std::move(p));
    return plan;
}

std::vector<ImportPlan::Count> ImportPlan::by_kind() const {
    std::vector<Count> out;
    for (auto kind : kAllEntryKinds) {
        const auto n = static_cast<std::size_t>(
            std::count_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.kind == kind; }));
        if (n > 0) out.push_back({std::string(entry_kind_display_name(kind)), n});
    }
    return out;
}

std::vector<ImportPlan::Count> ImportPlan::by_project() const {
    std::map<std::string, std::string> names;
    for (const auto& p : projects) names[p.id] = p.name;
    std::size_t without = 0;
    std::map<std::string, std::size_t> counts;
    for (const auto& e : entries) {
        if (!e.project_id)
            ++without;
        else
            ++counts[names[*e.project_id]];
    }
    std::vector<Count> out;
    if (without > 0) out.push_back({"Ohne Projekt", without});
    for (const auto& [name, n] : counts) out.push_back({name, n});
    return out;
}

std::string describe_import_plan(const ImportPlan& plan, std::size_t title_count) {
    std::string text = plan.format + ": " + std::to_string(plan.entries.size()) +
                       (plan.entries.size() == 1 ? " neuer Eintrag" : " neue Einträge");
    if (plan.already_present > 0)
        text += ", " + std::to_string(plan.already_present) + " schon im Tresor (werden nicht doppelt übernommen)";
    text += "\n";
    auto counts = [&](const char* label, const std::vector<ImportPlan::Count>& list) {
        if (list.empty()) return;
        text += label;
        for (std::size_t i = 0; i < list.size(); ++i)
            text += (i ? ", " : " ") + list[i].name + " " + std::to_string(list[i].entries);
        text += "\n";
    };
    counts("Nach Art:", plan.by_kind());
    counts("Nach Projekt:", plan.by_project());
    if (!plan.entries.empty()) {
        text += "Erste Titel:";
        for (std::size_t i = 0; i < plan.entries.size() && i < title_count; ++i)
            text += (i ? ", " : " ") + plan.entries[i].title;
        if (plan.entries.size() > title_count) text += ", …";
        text += "\n";
    }
    if (!plan.skipped.empty()) {
        text += "Nicht übernommen (" + std::to_string(plan.skipped.size()) + "):\n";
        for (std::size_t i = 0; i < plan.skipped.size() && i < 20; ++i)
            text += "  " + (plan.skipped[i].title.empty() ? std::string("(ohne Titel)") : plan.skipped[i].title) + ": " +
                    plan.skipped[i].reason + "\n";
        if (plan.skipped.size() > 20) text += "  … und " + std::to_string(plan.skipped.size() - 20) + " weitere\n";
    }
    return text;
}

VaultResult<std::size_t> apply_import_plan(UnlockedVault& vault, const ImportPlan& plan) {
    if (plan.entries.empty()) return 0;
    return import_backup(vault, BackupPreview{plan.entries, plan.projects});
}

}  // namespace kelvara
