#pragma once
// The session controller's side of the local bridge: the two per-session switches, starting and
// stopping the server, answering queued requests each frame, and the one approval on screen.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/session/waker.hpp"
#include "bridge/ipc.hpp"

namespace kelvara {

class SessionController;

struct BridgeState {
    BridgeState();
    ~BridgeState();
    BridgeState(const BridgeState&) = delete;
    BridgeState& operator=(const BridgeState&) = delete;

    bool mcp_access = false;        // every method but browser_fill
    bool browser_autofill = false;  // browser_fill
    std::shared_ptr<BridgeQueue> queue = std::make_shared<BridgeQueue>();
    std::unique_ptr<BridgeServer> server;      // present while running
    std::optional<BridgeRequest> approval;     // the request shown in an approval window
    std::filesystem::path session_file = bridge_session_file_path();

    bool running() const { return server != nullptr; }
    // A queued request wakes the window, so answers that need no click leave at once.
    void set_waker(Waker* waker);
    // Server gone, queue emptied, the approval on screen answered "Tresor gesperrt". The
    // switches stay as they are.
    void stop();
    // Stopped, and both switches off.
    void on_lock();
};

// After the settings section changed either switch: stop when both are off, start when one is
// on and no server runs (a failed start turns both off again).
void apply_bridge_switches(SessionController& app);
// Frame step: expire the approval, answer or set aside every queued request.
void drain_bridge(SessionController& app);

// The password window: "✔ Freigeben" (true) or "Ablehnen" (false).
void answer_password_approval(SessionController& app, bool release);
// Title of the entry the password window asks about, "(unbekannt)" when there is none.
std::string password_approval_title(const SessionController& app);

// The browser window's logins, recomputed each frame (entry positions in vault order).
std::vector<std::size_t> browser_approval_candidates(const SessionController& app);
// A login picked (its position) or "Ablehnen" (nothing).
void answer_browser_approval(SessionController& app, std::optional<std::size_t> entry_index);
// Ends a browser approval whose candidates are gone with "Autofill nicht verfügbar"; true if so.
bool withdraw_unavailable_browser_approval(SessionController& app);

// The unpacked browser extension that belongs to `program`: beside it in a build folder, under
// share/kelvara once the package has installed it.
std::filesystem::path browser_extension_folder(const std::filesystem::path& program);
// How to set up the extension in Chromium and in Firefox for `program`, one paragraph each: a
// build loads the Firefox .xpi beside it as a temporary add-on, the package installs the add-on
// for every user.
std::vector<std::string> browser_extension_help(const std::filesystem::path& program);

// The approval windows, drawn among the modal windows while an approval exists.
void draw_bridge_windows(SessionController& app);

}  // namespace kelvara
