#include "interchange/import_plan.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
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

using Fingerprint = std::array<std::uint8_t, 32>;

// Fingerprints are keyed hashes already: their first bytes serve as the table's hash.
struct FingerprintHash {
    std::size_t operator()(const Fingerprint& f) const {
        std::size_t h = 0;
        std::memcpy(&h, f.data(), sizeof h);
        return h;
    }
};

// Entries by their plain parts, one slot per distinct parts and no allocation for it. Where
// several entries share the parts, their secrets decide: a keyed hash of each, revealed once,
// under a key of this table only, so no secret stays readable in it.
class SeenEntries {
public:
    // Room for `capacity` entries at most.
    explicit SeenEntries(std::size_t capacity) {
        std::size_t size = 16;
        while (size < capacity * 2) size *= 2;
        slots_.resize(size);
        crypto_generichash_keygen(key_.data());
    }
    ~SeenEntries() { sodium_memzero(key_.data(), key_.size()); }
    SeenEntries(const SeenEntries&) = delete;
    SeenEntries& operator=(const SeenEntries&) = delete;

    // Whether an entry the same as `e` was inserted before; `e` must stay where it is while
    // this table lives.
    Result<bool> insert(const Entry& e) {
        const PlainParts parts(e);
        const std::size_t h = parts.hash();
        std::size_t i = h & (slots_.size() - 1);
        for (; slots_[i].entry; i = (i + 1) & (slots_.size() - 1)) {
            Slot& slot = slots_[i];
            if (slot.hash != h || PlainParts(*slot.entry) != parts) continue;
            if (!slot.secrets) {
                auto first = fingerprint(*slot.entry);
                if (!first) return std::unexpected(first.error());
                slot.secrets = std::make_unique<std::unordered_set<Fingerprint, FingerprintHash>>();
                slot.secrets->insert(*first);
            }
            auto print = fingerprint(e);
            if (!print) return std::unexpected(print.error());
            return !slot.secrets->insert(*print).second;
        }
        slots_[i].hash = h;
        slots_[i].entry = &e;
        return false;
    }

private:
    Result<Fingerprint> fingerprint(const Entry& e) const {
        auto plain = secret_of(e).reveal();
        if (!plain) return std::unexpected(plain.error());
        Fingerprint out{};
        crypto_generichash(out.data(), out.size(), plain->data(), plain->size(), key_.data(), key_.size());
        return out;
    }

    struct Slot {
        std::size_t hash = 0;
        const Entry* entry = nullptr;  // the first with these parts
        std::unique_ptr<std::unordered_set<Fingerprint, FingerprintHash>> secrets;
    };
    std::vector<Slot> slots_;
    std::array<std::uint8_t, crypto_generichash_KEYBYTES> key_{};
};

}  // namespace

Result<ImportPlan> plan_import(const VaultData& vault, ImportedData data) {
    ImportPlan plan;
    plan.format = std::move(data.format);
    plan.skipped = std::move(data.skipped);
    SeenEntries seen(vault.entries.size() + data.entries.size());
    for (const auto& e : vault.entries) {
        if (auto known = seen.insert(e); !known) return std::unexpected(known.error());
    }
    // Twice in the file counts as present too: the first one is imported. The entries stay
    // where they are while the table points to them; then the new ones close up in the file's
    // vector, so an import without duplicates moves none of them.
    std::vector<char> present(data.entries.size(), 0);
    for (std::size_t i = 0; i < data.entries.size(); ++i) {
        auto known = seen.insert(data.entries[i]);
        if (!known) return std::unexpected(known.error());
        present[i] = *known;
    }
    plan.entries = std::move(data.entries);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < plan.entries.size(); ++i) {
        if (present[i]) {
            ++plan.already_present;
            continue;
        }
        if (kept != i) plan.entries[kept] = std::move(plan.entries[i]);
        ++kept;
    }
    plan.entries.erase(plan.entries.begin() + static_cast<std::ptrdiff_t>(kept), plan.entries.end());
    std::unordered_set<std::string_view> used_projects;
    for (const auto& e : plan.entries)
        if (e.project_id) used_projects.insert(*e.project_id);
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
