#pragma once
// A session controller with a fresh vault, as the bridge tests and benchmarks set one up.
#include <string>

#include "app/session/session_controller.hpp"

namespace kelvara::test {

// Creates the vault through the unlock page's inputs, as a user does; true when it is open.
// One frame of the controller without a window: what the window does when the bridge wakes it.
inline void frame_without_window(SessionController& app) {
    app.begin_frame({});
    app.after_workspace();
    app.end_frame();
}

inline bool create_vault_as_user(SessionController& app, const char* password) {
    app.unlock.master_password.assign(password);
    app.unlock.master_password_repeat.assign(password);
    app.create_from_inputs();
    return app.vault.has_value();
}

// `count` logins with metadata and a password each: "Zugang N", "nutzerN", "hostN.example".
inline void add_numbered_entries(VaultData& vault, int count) {
    for (int e = 0; e < count; ++e) {
        Entry entry;
        entry.id = "entry-" + std::to_string(e);
        entry.title = "Zugang " + std::to_string(e);
        entry.username = "nutzer" + std::to_string(e);
        entry.host = "host" + std::to_string(e) + ".example";
        entry.tags = {"bench", "tag" + std::to_string(e % 10)};
        entry.password = *ProtectedSecret::protect("passwort-" + std::to_string(e));
        vault.entries.push_back(std::move(entry));
    }
}

}  // namespace kelvara::test
