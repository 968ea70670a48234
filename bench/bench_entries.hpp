/*
 * Builds an entry from nothing but its index, so repeated runs work on the same field values, and
 * which entries are servers or carry notes follows from whether i divides by 5 or by 3.
 */
#pragma once
// The entries the vault benchmarks fill their vaults with: realistic sizes and kinds.
#include <string>

#include "vault/vault.hpp"

namespace kelvara::bench {

inline Entry realistic_entry(int i) {
    Entry e;
    // The twelve-digit base keeps the id 36 characters long from i = 0 up: i = 7 ends in
    // 100000000007.
    e.id = "3f1c2d4e-5a6b-4c7d-8e9f-" + std::to_string(100000000000 + i);
    e.title = "Konto " + std::to_string(i) + " bei Beispiel";
    e.kind = i % 5 == 0 ? EntryKind::Server : EntryKind::Login;
    e.username = "nutzer" + std::to_string(i) + "@example.org";
    e.password = *ProtectedSecret::protect("Xk9#mP2!vL" + std::to_string(i * 7919) + "qR");
    e.url = "https://login.example" + std::to_string(i % 300) + ".org/anmelden";
    if (i % 3 == 0) e.notes = *ProtectedSecret::protect("Sicherheitsfrage: erster Hund. Hinweis " + std::to_string(i));
    e.tags = {"privat", "web"};
    e.host = e.kind == EntryKind::Server ? "srv" + std::to_string(i) + ".example.org" : "";
    e.port = e.kind == EntryKind::Server ? 22 : 0;
    e.created = 1700000000 + i;
    e.updated = 1700000000 + i;
    return e;
}

}  // namespace kelvara::bench
