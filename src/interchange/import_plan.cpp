#include "interchange/import_plan.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <string_view>
#include <unordered_set>

#include "util/text.hpp"

namespace kelvara {
namespace {

// What makes two entries the same: kind, title, user name, address and secret. The plain parts
// are compared first, by a hash table; a secret is revealed only for an entry whose plain parts
// match one already seen, so a large import of new entries reveals none.
struct PlainParts {
    EntryKind kind;
    std::string_view title, username, address;
    std::uint16_t port;

    explicit PlainParts(const Entry& e)
        : kind(e.kind),
          title(trim(e.title)),
          username(trim(e.username)),
          address(e.kind == EntryKind::Server ? std::string_view(e.host) : trim(e.url)),
          port(e.kind == EntryKind::Server ? e.port : 0) {}
    bool operator==(const PlainParts&) const = default;

    std::size_t hash() const {
        std::size_t h = std::hash<std::string_view>{}(title);
        for (std::string_view part : {username, address}) h = h * 1000003u ^ std::hash<std::string_view>{}(part);
        return h * 31u + static_cast<std::size_t>(kind) * 65537u + port;
    }
};

const ProtectedSecret& secret_of(const Entry& e) { return e.kind == EntryKind::SshKey ? e.ssh_private_key : e.password; }

Result<bool> same_secret(const ProtectedSecret& a, const ProtectedSecret& b) {
    if (a.length() != b.length()) return false;
    if (a.empty()) return true;
    auto plain_a = a.reveal();
    if (!plain_a) return std::unexpected(plain_a.error());
    auto plain_b = b.reveal();
    if (!plain_b) return std::unexpected(plain_b.error());
    return sodium_memcmp(plain_a->data(), plain_b->data(), plain_a->size()) == 0;
}

// An open-addressing table of entries by their plain parts: no allocation per entry.
class SeenEntries {
public:
    // Room for `capacity` entries at most.
    explicit SeenEntries(std::size_t capacity) {
        std::size_t size = 16;
        while (size < capacity * 2) size *= 2;
        slots_.resize(size);
    }

    Result<bool> contains(const Entry& e) const {
        const PlainParts parts(e);
        const std::size_t h = parts.hash();
        for (std::size_t i = h & (slots_.size() - 1); slots_[i].entry; i = (i + 1) & (slots_.size() - 1)) {
            if (slots_[i].hash != h || PlainParts(*slots_[i].entry) != parts) continue;
            auto same = same_secret(secret_of(*slots_[i].entry), secret_of(e));
            if (!same) return std::unexpected(same.error());
            if (*same) return true;
        }
        return false;
    }
    // `e` must stay where it is while this table lives.
    void add(const Entry& e) {
        const std::size_t h = PlainParts(e).hash();
        std::size_t i = h & (slots_.size() - 1);
        while (slots_[i].entry) i = (i + 1) & (slots_.size() - 1);
        slots_[i] = {h, &e};
    }

private:
    struct Slot {
        std::size_t hash = 0;
        const Entry* entry = nullptr;
    };
    std::vector<Slot> slots_;
};

}  // namespace

Result<ImportPlan> plan_import(const VaultData& vault, ImportedData data) {
    ImportPlan plan;
    plan.format = std::move(data.format);
    plan.skipped = std::move(data.skipped);
    SeenEntries seen(vault.entries.size() + data.entries.size());
    for (const auto& e : vault.entries) seen.add(e);
    // The new entries stay in the file's vector, closed up over those left out, so an import
    // without duplicates moves none of them. The vector never grows, so the table's pointers
    // stay valid.
    plan.entries = std::move(data.entries);
    std::size_t kept = 0;
    std::unordered_set<std::string_view> used_projects;
    for (std::size_t i = 0; i < plan.entries.size(); ++i) {
        auto known = seen.contains(plan.entries[i]);
        if (!known) return std::unexpected(known.error());
        // Twice in the file counts as present too: the first one is imported.
        if (*known) {
            ++plan.already_present;
            continue;
        }
        if (kept != i) plan.entries[kept] = std::move(plan.entries[i]);
        const Entry& added = plan.entries[kept++];
        seen.add(added);
        if (added.project_id) used_projects.insert(*added.project_id);
    }
    plan.entries.erase(plan.entries.begin() + static_cast<std::ptrdiff_t>(kept), plan.entries.end());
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
