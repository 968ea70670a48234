/*
 * Builds one vault state out of two diverged copies and a light record of their last common state,
 * and reports which side differs from the result. merge_vaults does the joining in a fixed order:
 * tombstones first, since the entry and project steps ask them whether an item is gone, then
 * entries, projects, the links between both, pinned hosts, assistant settings and second factor,
 * with validation last. The inputs are read through const references and the output is built
 * separately, so a failed merge leaves both copies as they were. Decisions rest on total orders
 * and derived ids rather than on which computer runs the merge. stamp_edits prepares the edit
 * history that later conflict checks rely on.
 */
#include "vault/vault_merge.hpp"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "util/text.hpp"

namespace kelvara {
namespace {

// Needs nothing but operator<, so it serves numbers, strings and optionals alike; an empty
// optional, such as an entry without project, sorts below one with a value.
template <class T>
int three_way(const T& a, const T& b) {
    if (a < b) return -1;
    if (b < a) return 1;
    return 0;
}

int compare_secret(const ProtectedSecret& a, const ProtectedSecret& b) { return a.compare(b); }

// A total order on entry contents, so that both computers pick the same winner even for two
// versions stamped in the same second.
int compare_entries(const Entry& a, const Entry& b) {
    // The time comes first, so the later edit wins and the remaining fields merely break ties.
    // merge_vaults takes a result of 0 to mean that both sides hold the same version and then
    // raises no change flag, so a difference in a field not compared here goes unnoticed.
    if (int c = three_way(a.updated, b.updated)) return c;
    if (int c = three_way(a.title, b.title)) return c;
    if (int c = three_way(a.kind, b.kind)) return c;
    if (int c = three_way(a.username, b.username)) return c;
    if (int c = three_way(a.url, b.url)) return c;
    if (int c = three_way(a.tags, b.tags)) return c;
    if (int c = three_way(a.project_id, b.project_id)) return c;
    if (int c = three_way(a.totp.algorithm, b.totp.algorithm)) return c;
    if (int c = three_way(a.totp.digits, b.totp.digits)) return c;
    if (int c = three_way(a.totp.period, b.totp.period)) return c;
    if (int c = three_way(a.host, b.host)) return c;
    if (int c = three_way(a.port, b.port)) return c;
    if (int c = three_way(a.ssh_public_key, b.ssh_public_key)) return c;
    if (int c = three_way(a.ssh_key_type, b.ssh_key_type)) return c;
    if (int c = three_way(a.ssh_fingerprint, b.ssh_fingerprint)) return c;
    if (int c = three_way(a.created, b.created)) return c;
    if (int c = three_way(a.based_on, b.based_on)) return c;
    if (int c = compare_secret(a.password, b.password)) return c;
    if (int c = compare_secret(a.notes, b.notes)) return c;
    return compare_secret(a.ssh_private_key, b.ssh_private_key);
}

int compare_projects(const Project& a, const Project& b) {
    if (int c = three_way(a.updated, b.updated)) return c;
    return three_way(a.name, b.name);
}

// Both computers name the copy of one losing version alike, so copies made on each side meet
// as one entry. Only public fields go into the id.
std::string conflict_copy_id(const Entry& loser) {
    // The id depends on nothing but the loser's id and time. Changing this input text would make
    // computers running different builds give the same losing version different ids, and the
    // copies would no longer meet.
    const std::string input = "kelvara-conflict\n" + loser.id + "\n" + std::to_string(loser.updated);
    std::uint8_t hash[16];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const std::uint8_t*>(input.data()), input.size(), nullptr, 0);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id;
    for (std::size_t i = 0; i < sizeof hash; ++i) {
        // 16 bytes give 32 hex digits; hyphens before bytes 4, 6, 8 and 10 split them 8-4-4-4-12,
        // the 36-character layout of a UUID.
        if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
        id += kHex[hash[i] >> 4];
        id += kHex[hash[i] & 15];
    }
    return id;
}

// Finds positions by id, trying first the place after the last one found: two copies of one
// vault keep its order, so most lookups need no hashing at all.
class IdLookup {
public:
    using IdAt = std::function<std::string_view(std::size_t)>;
    IdLookup(std::size_t count, IdAt id_at) : count_(count), id_at_(std::move(id_at)) {}

    std::optional<std::size_t> find(std::string_view id) {
        // A miss leaves next_ where it is, so an extra item on one side does not lose the place.
        // With A, B, C stored and lookups A, X, B: A matches at 0, X fails at 1 and builds the
        // index, B still matches at 1 without hashing.
        if (next_ < count_ && id_at_(next_) == id) return next_++;
        // The index is built on the first lookup that the expected place does not answer. Walking
        // backwards lets the lowest position overwrite later ones with the same id.
        if (index_.empty())
            for (std::size_t i = count_; i-- > 0;) index_[id_at_(i)] = i;  // the first of equal ids
        auto found = index_.find(id);
        if (found == index_.end()) return std::nullopt;
        next_ = found->second + 1;
        return found->second;
    }

private:
    std::size_t count_;
    IdAt id_at_;
    // One past the last position found; it may equal count_, which is why find checks the bound
    // before reading an id.
    std::size_t next_ = 0;
    // The keys are views into the caller's ids, so those strings must stay alive and in place as
    // long as the lookup is used.
    std::unordered_map<std::string_view, std::size_t> index_;
};

// Holds the vector by reference and hands out pointers into it: the vector must outlive the lookup
// and must not be resized meanwhile. nullptr means that no item has the id.
template <class Item>
class ItemLookup {
public:
    explicit ItemLookup(const std::vector<Item>& items)
        : items_(items), lookup_(items.size(), [&items](std::size_t i) { return std::string_view(items[i].id); }) {}
    const Item* find(std::string_view id) {
        auto at = lookup_.find(id);
        return at ? &items_[*at] : nullptr;
    }

private:
    const std::vector<Item>& items_;
    IdLookup lookup_;
};

// When each entry was last changed in the base.
class BaseLookup {
public:
    // The ids are views into base.entry_ids, so the base must outlive this object unchanged. A
    // temporary MergeBase would leave them dangling.
    explicit BaseLookup(const MergeBase& base)
        : base_(base), lookup_(base.entries.size(), [&base](std::size_t i) { return base.entry_id(i); }) {}
    std::optional<std::int64_t> updated_of(std::string_view id) {
        auto at = lookup_.find(id);
        if (!at) return std::nullopt;
        return base_.entries[*at].updated;
    }

private:
    const MergeBase& base_;
    IdLookup lookup_;
};

// The newest change anywhere in a vault: which side's whole state is newer.
std::int64_t last_change(const VaultData& data) {
    // An empty vault gives 0 and so counts as older than one with any positive time. Settings
    // carry no time of their own here, so the times of entries, projects and tombstones stand in
    // for them.
    std::int64_t last = 0;
    for (const auto& e : data.entries) last = std::max(last, e.updated);
    for (const auto& p : data.projects) last = std::max(last, p.updated);
    for (const auto& t : data.deleted) last = std::max(last, t.at);
    return last;
}

// A template because one side may be a MergeBase and the other a VaultData; both have the two
// fields used here.
template <class A, class B>
bool same_assistant(const A& a, const B& b) {
    return a.ai_model == b.ai_model && compare_secret(a.ai_api_key, b.ai_api_key) == 0;
}

bool same_mfa(const std::optional<MfaState>& a, const std::optional<MfaState>& b) {
    // Two absent states are equal; one absent and one present are not, so switching the second
    // factor on or off counts as a change.
    if (!a || !b) return a.has_value() == b.has_value();
    return a->version == b->version && a->last_step == b->last_step && a->recovery_hashes == b->recovery_hashes &&
           compare_secret(a->secret, b->secret) == 0;
}

// Which side a whole-state setting follows: the side that changed it since the base, and the
// newer whole state when both did. True: ours.
bool keep_ours(bool ours_changed, bool theirs_changed, const VaultData& ours, const VaultData& theirs) {
    // Also covers the case where neither side changed: both then equal the base and the choice
    // makes no difference. If both changed, with last changes at 500 for ours and 700 for theirs,
    // theirs is kept.
    if (!theirs_changed) return true;
    if (!ours_changed) return false;
    return last_change(ours) >= last_change(theirs);
}

// The line breaks keep the fields apart: without them host "h1" with port 22 and host "h" with
// port 122 would both begin with "h122".
std::string host_key(const TrustedHost& h) { return h.host + '\n' + std::to_string(h.port) + '\n' + h.key; }

// Equal names after joining (a project made on each computer): the lowest id keeps the name,
// the others get " (2)", " (3)" …, the same on both computers.
void rename_joined_duplicates(std::vector<Project>& projects, MergeReport& report) {
    // Sorting pointers instead of projects leaves the vector's order alone. The pointers hold
    // because nothing is added to the vector in here.
    std::vector<Project*> order;
    for (auto& p : projects) order.push_back(&p);
    std::ranges::sort(order, [](const Project* a, const Project* b) { return a->id < b->id; });
    std::set<std::string> taken;
    // All present names are reserved before the first rename, so a new name cannot hit one that
    // comes later in the order. With "Web", "web" and "Web (2)" in id order, the second becomes
    // "web (3)", because " (2)" is already taken.
    for (const auto* p : order) taken.insert(unicode_lower(trim(p->name)));
    std::set<std::string> seen;
    for (auto* p : order) {
        const std::string name(trim(p->name));
        if (seen.insert(unicode_lower(name)).second) continue;
        for (int n = 2;; ++n) {
            const std::string suffix = " (" + std::to_string(n) + ")";
            // Cuts the name so that name and suffix together stay within 100 characters: " (2)"
            // takes 4, leaving 96. The trim afterwards removes a space the cut may have left
            // before the suffix.
            const std::size_t keep = utf8_offset(name, 100 - utf8_length(suffix));
            std::string candidate = std::string(trim(std::string_view(name).substr(0, keep))) + suffix;
            if (taken.insert(unicode_lower(candidate)).second) {
                p->name = std::move(candidate);
                // The new name is on neither side, so both copies now differ from the result.
                report.changed_ours = report.changed_theirs = true;
                break;
            }
        }
    }
}

}  // namespace

MergeBase MergeBase::of(const VaultData& data) {
    MergeBase base;
    // One pass over the entries, which are large and rarely in the cache: ids are UUIDs as a rule.
    constexpr std::size_t kUuidSize = 36;
    // The reservation is a size hint; ids of another length work too, since each stamp records its
    // own size.
    base.entry_ids.reserve(data.entries.size() * kUuidSize);
    base.entries.reserve(data.entries.size());
    for (const Entry& e : data.entries) {
        // The offset is read before the id is appended. Two 36-character ids give the stamps (0,
        // 36) and (36, 36); appending first would make each stamp point past its id.
        base.entries.push_back({static_cast<std::uint32_t>(base.entry_ids.size()),
                                static_cast<std::uint32_t>(e.id.size()), e.updated});
        base.entry_ids += e.id;
    }
    base.trusted_hosts = data.trusted_hosts;
    base.ai_model = data.ai_model;
    base.ai_api_key = data.ai_api_key;
    base.mfa = data.mfa;
    return base;
}

// Must run while `base` still describes the state before the edits; against a base rebuilt from
// `data` no entry would be newer and nothing would be stamped. Entries absent from the base or not
// newer than it keep the based_on they have. An entry at 100 in the base and at 150 now gets
// based_on 100, and running this again with the same base gives the same value.
void stamp_edits(VaultData& data, const MergeBase& base) {
    BaseLookup before(base);
    for (Entry& e : data.entries)
        if (auto old = before.updated_of(e.id); old && e.updated > *old) e.based_on = *old;
}

// Sums up several merges until they are reported: counts add up, a flag once set stays set, and a
// host already listed is not listed twice.
void MergeReport::add(const MergeReport& other) {
    entries_taken += other.entries_taken;
    entries_removed += other.entries_removed;
    conflicts += other.conflicts;
    projects_taken += other.projects_taken;
    for (const auto& host : other.contradicting_hosts)
        if (std::ranges::find(contradicting_hosts, host) == contradicting_hosts.end())
            contradicting_hosts.push_back(host);
    changed_ours = changed_ours || other.changed_ours;
    changed_theirs = changed_theirs || other.changed_theirs;
}

// Apart from id and title the copy keeps the loser's fields, including its `updated` and project.
// The kept time means that the copy is not treated as a fresh edit when it is merged later.
Entry conflict_copy(const Entry& loser) {
    Entry copy = loser;
    copy.id = conflict_copy_id(loser);
    copy.title = conflict_title(loser.title, loser.updated);
    return copy;
}

std::string conflict_title(const std::string& title, std::int64_t updated) {
    using namespace std::chrono;
    // floor rounds down to the start of the UTC day, also for times before 1970: 86399 is still
    // 01.01.1970 and 86400 is 02.01.1970. A local time zone could give the two computers different
    // titles for one copy.
    const year_month_day day{floor<days>(sys_seconds{seconds{updated}})};
    char date[32];
    std::snprintf(date, sizeof date, "%02u.%02u.%04d", static_cast<unsigned>(day.day()),
                  static_cast<unsigned>(day.month()), static_cast<int>(day.year()));
    return title + " (Konflikt " + date + ")";
}

Result<MergeResult> merge_vaults(const MergeBase& base, const VaultData& ours, const VaultData& theirs,
                                 std::int64_t now) {
    MergeResult result;
    MergeReport& report = result.report;
    VaultData& out = result.data;

    // Tombstones: joined, the later time per id, expired ones dropped.
    std::map<std::string, std::int64_t> tombstones;
    for (const auto* side : {&ours, &theirs})
        for (const auto& t : side->deleted) {
            // A tombstone exactly kTombstoneLifetime old is still kept. Dropping an expired one
            // makes the joined list differ from the side that held it, which sets that side's
            // change flag below.
            if (now - t.at > kTombstoneLifetime) continue;
            // emplace does not overwrite an existing id, so the second sighting raises the stored
            // time to the later one. The map also yields the joined list sorted by id, whichever
            // side is read first.
            auto [at, fresh] = tombstones.emplace(t.id, t.at);
            if (!fresh) at->second = std::max(at->second, t.at);
        }
    for (const auto& [id, at] : tombstones) out.deleted.push_back(Tombstone{id, at});
    // Compares contents and ignores order, so a list that is merely sorted differently does not
    // count as a change.
    auto same_tombstones = [&](const VaultData& side) {
        if (side.deleted.size() != out.deleted.size()) return false;
        for (const auto& t : side.deleted) {
            auto found = tombstones.find(t.id);
            if (found == tombstones.end() || found->second != t.at) return false;
        }
        return true;
    };
    if (!same_tombstones(ours)) report.changed_ours = true;
    if (!same_tombstones(theirs)) report.changed_theirs = true;
    // A deletion beats an item only when the item was not changed after it.
    auto deleted_after = [&](const std::string& id, std::int64_t updated) {
        // A tie goes to the deletion: with a tombstone at 500, an item changed at 500 goes and one
        // changed at 501 stays. The tombstone of a surviving item remains in out.deleted.
        auto found = tombstones.find(id);
        return found != tombstones.end() && found->second >= updated;
    };

    // Entries.
    ItemLookup our_entries(ours.entries), their_entries(theirs.entries);
    BaseLookup base_entries(base);
    out.entries.reserve(ours.entries.size() + 8);
    std::vector<Entry> appended;
    for (const Entry& mine : ours.entries) {
        const Entry* other = their_entries.find(mine.id);
        if (!other) {
            // An entry missing on the other side was either deleted there or never got there; the
            // tombstone tells the two apart. Without a tombstone that is recent enough, the entry
            // is kept and the other copy lacks it.
            if (deleted_after(mine.id, mine.updated)) {
                ++report.entries_removed;
                report.changed_ours = true;
                continue;
            }
            report.changed_theirs = true;
            out.entries.push_back(mine);
            continue;
        }
        const int order = compare_entries(mine, *other);
        const Entry& winner = order >= 0 ? mine : *other;
        const Entry& loser = order >= 0 ? *other : mine;
        // Testing the winner is enough: it has the later time of the two, so a deletion that beats
        // it beats the loser as well.
        if (deleted_after(winner.id, winner.updated)) {
            ++report.entries_removed;
            report.changed_ours = report.changed_theirs = true;
            continue;
        }
        out.entries.push_back(winner);
        // Equal versions need neither a flag nor a conflict check, so an entry untouched on both
        // sides ends here.
        if (order == 0) continue;
        if (order > 0) {
            report.changed_theirs = true;
        } else {
            report.changed_ours = true;
            ++report.entries_taken;
        }
        // A winner edited from the loser's version (or a later one) saw it: no conflict. Where
        // that is unknown, a loser last changed when the base was or before is a copy that
        // never saw the other change.
        const auto ancestor = base_entries.updated_of(mine.id);
        // based_on 0 means unknown. A winner based on 130 against a loser at 130 is no conflict,
        // while one based on 100 against that loser is. Without based_on and with 100 in the base,
        // a loser at 130 conflicts and one at 100 does not; an entry missing from the base
        // conflicts, since nothing shows that either side saw the other.
        const bool conflict = winner.based_on != 0 ? winner.based_on < loser.updated
                                                   : !ancestor || loser.updated > *ancestor;
        if (!conflict) continue;
        Entry copy = conflict_copy(loser);
        // The copy's id is the same on each merge of this loser, so if a side already has it, an
        // earlier merge made it. The loops over both sides carry that entry along, and adding it
        // again would duplicate the id.
        if (our_entries.find(copy.id) || their_entries.find(copy.id)) continue;
        ++report.conflicts;
        report.changed_ours = report.changed_theirs = true;
        appended.push_back(std::move(copy));
    }
    // A new lookup starts again at the first entry; the expected place in our_entries may have
    // been moved by the search for conflict copies.
    ItemLookup ours_again(ours.entries);
    for (const Entry& other : theirs.entries) {
        if (ours_again.find(other.id)) continue;
        // Our side already lacks this entry, so only the other copy changes. entries_removed is
        // left alone, as it counts entries taken away from ours.
        if (deleted_after(other.id, other.updated)) {
            report.changed_theirs = true;
            continue;
        }
        ++report.entries_taken;
        report.changed_ours = true;
        out.entries.push_back(other);
    }
    // Conflict copies go last, after our entries in their order and the ones new from the other
    // side.
    for (auto& copy : appended) out.entries.push_back(std::move(copy));

    // Projects: the later rename wins; no copies of names.
    ItemLookup our_projects(ours.projects), their_projects(theirs.projects);
    for (const Project& mine : ours.projects) {
        const Project* other = their_projects.find(mine.id);
        // A project missing on the other side counts as a win for ours (1), so the code below
        // keeps it and marks the other copy as changed without a branch of its own.
        const int order = other ? compare_projects(mine, *other) : 1;
        const Project& winner = order >= 0 ? mine : *other;
        if (deleted_after(winner.id, winner.updated)) {
            report.changed_ours = true;
            if (other) report.changed_theirs = true;
            continue;
        }
        out.projects.push_back(winner);
        if (order > 0) report.changed_theirs = true;
        if (order < 0) {
            report.changed_ours = true;
            ++report.projects_taken;
        }
    }
    for (const Project& other : theirs.projects) {
        if (our_projects.find(other.id)) continue;
        if (deleted_after(other.id, other.updated)) {
            report.changed_theirs = true;
            continue;
        }
        ++report.projects_taken;
        report.changed_ours = true;
        out.projects.push_back(other);
    }
    rename_joined_duplicates(out.projects, report);
    // An entry moved into a project removed on the other side stays, without project.
    {
        // Runs after the project list is final. The views point into out.projects, so that vector
        // must not change inside this block.
        std::unordered_set<std::string_view> ids;
        for (const auto& p : out.projects) ids.insert(p.id);
        for (auto& e : out.entries)
            if (e.project_id && !ids.contains(*e.project_id)) {
                e.project_id.reset();
                report.changed_ours = report.changed_theirs = true;
            }
    }

    // Pinned server identities: a set, joined against the base, so removing one on either
    // side holds; a host with two different keys is reported and left for the user.
    std::unordered_set<std::string> in_base, in_ours, in_theirs;
    for (const auto& h : base.trusted_hosts) in_base.insert(host_key(h));
    for (const auto& h : ours.trusted_hosts) in_ours.insert(host_key(h));
    for (const auto& h : theirs.trusted_hosts) in_theirs.insert(host_key(h));
    std::unordered_set<std::string> kept;
    for (const auto* side : {&ours, &theirs})
        for (const auto& h : side->trusted_hosts) {
            const std::string key = host_key(h);
            const bool a = in_ours.contains(key), b = in_theirs.contains(key);
            // A key on both sides stays. A key on one side stays if the base lacks it, as it was
            // pinned since; if the base has it, the other side removed it and it goes.
            const bool keep = (a && b) || !in_base.contains(key);
            // A key held by both sides comes up twice in this loop; the insert lets it through
            // once.
            if (!keep || !kept.insert(key).second) continue;
            out.trusted_hosts.push_back(h);
        }
    for (const auto* side : {&in_ours, &in_theirs}) {
        const bool differs = side->size() != kept.size() ||
                             std::ranges::any_of(*side, [&](const std::string& k) { return !kept.contains(k); });
        if (differs) (side == &in_ours ? report.changed_ours : report.changed_theirs) = true;
    }
    {
        std::map<std::string, std::set<std::string>> keys_by_host;
        for (const auto& h : out.trusted_hosts) keys_by_host[h.host + ":" + std::to_string(h.port)].insert(h.key);
        // Both keys remain in out.trusted_hosts; the report just names the host, for example
        // "srv:22" with two different keys.
        for (const auto& [host, keys] : keys_by_host)
            if (keys.size() > 1) report.contradicting_hosts.push_back(host);
    }

    // Assistant settings: one unit.
    const bool assistant_ours = keep_ours(!same_assistant(ours, base), !same_assistant(theirs, base), ours, theirs);
    // Key and model come from the same side, so a key is never joined with the model chosen on the
    // other computer.
    const VaultData& assistant_side = assistant_ours ? ours : theirs;
    out.ai_api_key = assistant_side.ai_api_key;
    out.ai_model = assistant_side.ai_model;
    // The side whose settings were not followed is the one that differs from the result.
    if (!same_assistant(ours, theirs)) (assistant_ours ? report.changed_theirs : report.changed_ours) = true;

    // Second factor: with the same secret on both sides, a code used on either stays used;
    // otherwise (set up anew, or switched off) the whole state of one side.
    if (ours.mfa && theirs.mfa && compare_secret(ours.mfa->secret, theirs.mfa->secret) == 0) {
        MfaState joined = *ours.mfa;
        // The later step wins and only recovery hashes present on both sides survive. With steps
        // 100 and 102 the result is 102; if ours has used up A and theirs B out of A, B and C,
        // only C remains. Taking one side whole would make a code spent on the other usable again.
        joined.last_step = std::max(ours.mfa->last_step, theirs.mfa->last_step);
        std::erase_if(joined.recovery_hashes, [&](const RecoveryHash& h) {
            return std::ranges::find(theirs.mfa->recovery_hashes, h) == theirs.mfa->recovery_hashes.end();
        });
        if (!same_mfa(joined, ours.mfa)) report.changed_ours = true;
        if (!same_mfa(joined, theirs.mfa)) report.changed_theirs = true;
        out.mfa = std::move(joined);
    } else {
        const bool mfa_ours = keep_ours(!same_mfa(ours.mfa, base.mfa), !same_mfa(theirs.mfa, base.mfa), ours, theirs);
        out.mfa = mfa_ours ? ours.mfa : theirs.mfa;
        if (!same_mfa(ours.mfa, theirs.mfa)) (mfa_ours ? report.changed_theirs : report.changed_ours) = true;
    }

    // Checks the finished result, after renames and cleared project links, so that problems
    // arising from the combination are caught too. On failure the caller gets the message and no
    // partly merged data.
    if (auto valid = validate_for_save(out); !valid) return fail("Zusammenführen fehlgeschlagen: " + valid.error());
    return result;
}

std::string describe_merge(const MergeReport& report) {
    std::vector<std::string> parts;
    if (report.entries_taken)
        parts.push_back(std::to_string(report.entries_taken) +
                        (report.entries_taken == 1 ? " Eintrag" : " Einträge") + " von einem anderen Gerät übernommen");
    if (report.entries_removed)
        parts.push_back(std::to_string(report.entries_removed) +
                        (report.entries_removed == 1 ? " Eintrag" : " Einträge") + " auf einem anderen Gerät gelöscht");
    if (report.projects_taken)
        parts.push_back(std::to_string(report.projects_taken) +
                        (report.projects_taken == 1 ? " Projekt" : " Projekte") + " übernommen");
    if (report.conflicts)
        parts.push_back(std::to_string(report.conflicts) + (report.conflicts == 1 ? " Konflikt" : " Konflikte"));
    // Listed even if all counts are zero, so the text can be non-empty when anything_new() is
    // false.
    for (const auto& host : report.contradicting_hosts)
        parts.push_back("SSH-Serveridentität für " + host + " widerspricht sich – bitte prüfen und zurücksetzen");
    std::string text;
    for (const auto& part : parts) text += (text.empty() ? "" : ", ") + part;
    return text;
}

}  // namespace kelvara
