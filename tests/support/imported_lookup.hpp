#pragma once
// Looking things up in what an import read, for the import tests.
#include <string>
#include <string_view>

#include "interchange/imported.hpp"

namespace kelvara::test {

inline const Entry* find(const ImportedData& data, std::string_view title, EntryKind kind) {
    for (const auto& e : data.entries)
        if (e.title == title && e.kind == kind) return &e;
    return nullptr;
}

// The entry's project name: empty without a project, "?" for an id no project has.
inline std::string project_of(const ImportedData& data, const Entry& e) {
    if (!e.project_id) return "";
    for (const auto& p : data.projects)
        if (p.id == *e.project_id) return p.name;
    return "?";
}

}  // namespace kelvara::test
