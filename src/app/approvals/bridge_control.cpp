/*
 * Connects the local bridge to the session: requests arrive in a shared queue, and drain_bridge
 * empties it once per frame, answering, dropping or holding back each one. At most one request
 * that needs consent sits in `approval`; the others return to the queue until that place is free.
 * The answer functions take the request out of `approval` first and then reply, so a second click
 * finds nothing to answer. Deadlines are checked again at the click, because time passes between
 * the frame that showed the window and the decision.
 */
#include "app/approvals/bridge_control.hpp"

#include <algorithm>
#include <utility>

#include "app/approvals/cli_approval_control.hpp"
#include "app/session/session_controller.hpp"
#include "bridge/bridge_methods.hpp"

namespace kelvara {
namespace {

const VaultData* unlocked_data(const SessionController& app) { return app.vault ? &app.vault->data : nullptr; }

constexpr std::string_view kFillUnavailableText = "Autofill nicht verfügbar";

bool is_browser_request(const BridgeRequest& request) { return request.method == "browser_fill"; }

// Ends the approval on screen and hands its request to the caller.
std::optional<BridgeRequest> take_approval(SessionController& app) {
    // A plain move would leave the optional engaged with a moved-from request; the exchange
    // empties it, so the window has nothing left to show.
    return std::exchange(app.bridge.approval, std::nullopt);
}

}  // namespace

BridgeState::BridgeState() = default;

// Connection threads may outlive the controller; they must not call into a gone window.
BridgeState::~BridgeState() {
    server.reset();
    queue->set_notify({});
    queue->clear();
}

void BridgeState::set_waker(Waker* waker) {
    // The callback keeps the bare pointer, so the waker must stay alive until this is called with
    // null or the state is destroyed.
    if (waker)
        queue->set_notify([waker] { waker->wake(); });
    else
        queue->set_notify({});
}

std::filesystem::path browser_extension_folder(const std::filesystem::path& program) {
    const auto folder = program.parent_path();
    std::error_code error;
    // With the error_code overload an unreadable path counts as absent instead of throwing. A
    // program at /usr/bin/kelvara with no folder beside it gives
    // /usr/share/kelvara/browser-extension.
    if (std::filesystem::is_directory(folder / "browser-extension", error)) return folder / "browser-extension";
    return folder.parent_path() / "share" / "kelvara" / "browser-extension";
}

std::vector<std::string> browser_extension_help(const std::filesystem::path& program) {
    std::vector<std::string> help{"Chromium oder Chrome: unter chrome://extensions den Entwicklermodus einschalten und den Ordner " +
                                  browser_extension_folder(program).string() + " als entpackte Erweiterung laden."};
    const auto xpi = program.parent_path() / "kelvara-autofill.xpi";
    std::error_code error;
    if (std::filesystem::is_regular_file(xpi, error))
        help.push_back("Firefox ESR: unter about:debugging, „Dieser Firefox“, „Temporäres Add-on laden…“ die Datei " +
                       xpi.string() + " wählen (gilt, bis Firefox beendet wird).");
    else
        help.push_back("Firefox ESR: Das Paket installiert die Erweiterung für alle Nutzer. Firefox nimmt sie beim nächsten "
                       "Start auf; ihr Symbol steht spätestens nach einem weiteren Neustart in der Symbolleiste.");
    help.push_back("Dann auf einer HTTPS-Anmeldeseite das Kelvara-Symbol anklicken oder Alt+Umschalt+K drücken.");
    return help;
}

void apply_bridge_switches(SessionController& app) {
    BridgeState& bridge = app.bridge;
    if (!bridge.mcp_access && !bridge.browser_autofill) {
        app.bridge.stop();
        return;
    }
    // One server serves both switches, so turning on the second needs no restart; drain_bridge
    // reads the switches anew for every request.
    if (bridge.running()) return;
    // The server starts only with an open vault; without one the switches go back to off, so they
    // do not claim a service that is not there.
    if (!app.vault) {
        bridge.mcp_access = bridge.browser_autofill = false;
        return;
    }
    auto started = BridgeServer::start(bridge.queue, bridge.session_file);
    if (!started) {
        bridge.mcp_access = bridge.browser_autofill = false;
        app.set_status("MCP-Start fehlgeschlagen: " + started.error());
        return;
    }
    bridge.server = std::move(*started);
    app.set_status("MCP-Server aktiv (127.0.0.1:" + std::to_string(bridge.server->port()) + ")");
}

void BridgeState::stop() {
    // The stop flag goes up first, so no waiting connection writes anything from here on.
    server.reset();
    queue->clear();
    // The request on screen has already left the queue, so clearing the queue does not reach it
    // and it needs its own answer.
    if (auto request = std::exchange(approval, std::nullopt)) request->answer(fail(std::string(kBridgeVaultLockedText)));
}

void BridgeState::on_lock() {
    stop();
    mcp_access = browser_autofill = false;
}

void drain_bridge(SessionController& app) {
    BridgeState& bridge = app.bridge;
    if (!app.vault || !bridge.running()) return;
    // Read once, so the whole batch is judged by the same moment and the waiting times computed
    // below stay positive.
    const Instant now = app.now();
    if (bridge.approval && now >= bridge.approval->deadline) bridge.approval.reset();

    std::vector<BridgeRequest> set_aside;
    for (BridgeRequest& request : bridge.queue->take_all()) {
        if (now >= request.deadline) continue;  // dropped unanswered
        if (is_browser_request(request)) {
            // Browser requests depend on their own switch, passed in here, and not on mcp_access.
            // Without a matching login they are refused at once, so no window opens with nothing
            // to choose.
            if (fill_candidates(unlocked_data(app), bridge.browser_autofill, request.params).empty()) {
                request.answer(fail(std::string(kNoFillCandidateText)));
                continue;
            }
        } else if (!bridge.mcp_access) {
            request.answer(fail(std::string(kMcpOffText)));
            continue;
        } else if (is_cli_request(request)) {
            // An answer from the precheck settles the request here; an empty result lets it go on
            // to the approval step.
            if (auto answer = precheck_cli_request(app, request)) {
                request.answer(std::move(*answer));
                continue;
            }
        }
        // With requests A, B and C waiting and no approval shown, A takes the window while B and C
        // are set aside. They come back through this loop in the next frame, where their deadlines
        // and switches are checked again.
        if (request.needs_approval) {
            if (!bridge.approval)
                bridge.approval.emplace(std::move(request));
            else
                set_aside.push_back(std::move(request));
            continue;
        }
        request.answer(dispatch_bridge_method(unlocked_data(app), bridge.mcp_access, request.method, request.params));
    }
    // New requests wake the window themselves; only the waiting ones' deadlines need a frame.
    if (bridge.approval) app.request_repaint_after(bridge.approval->deadline - now);
    for (const BridgeRequest& request : set_aside) app.request_repaint_after(request.deadline - now);
    bridge.queue->put_back(std::move(set_aside));
}

void answer_password_approval(SessionController& app, bool release) {
    if (!app.bridge.approval || is_browser_request(*app.bridge.approval) || is_cli_request(*app.bridge.approval)) return;
    BridgeRequest request = std::move(*take_approval(app));
    // A release that comes too late counts as a refusal. Otherwise the method runs only now,
    // against the vault and switch as they are at the click.
    if (release && app.now() < request.deadline) {
        request.answer(
            dispatch_bridge_method(unlocked_data(app), app.bridge.mcp_access, request.method, request.params));
        app.set_status("Zugriff freigegeben");
    } else {
        request.answer(fail(std::string(kDeniedText)));
        app.set_status("Zugriff abgelehnt");
    }
}

std::string password_approval_title(const SessionController& app) {
    if (app.bridge.approval && app.vault) {
        // Looked up from the request's parameters at each call, so a renamed or removed entry
        // shows up in the window.
        if (auto index = find_entry_for_request(app.vault->data, app.bridge.approval->params))
            return app.vault->data.entries[*index].title;
    }
    return "(unbekannt)";
}

std::vector<std::size_t> browser_approval_candidates(const SessionController& app) {
    if (!app.bridge.approval || !is_browser_request(*app.bridge.approval)) return {};
    return fill_candidates(unlocked_data(app), app.bridge.browser_autofill, app.bridge.approval->params);
}

void answer_browser_approval(SessionController& app, std::optional<std::size_t> entry_index) {
    if (!app.bridge.approval || !is_browser_request(*app.bridge.approval)) return;
    // Must be computed before take_approval, because it reads the approval's parameters;
    // afterwards the list would be empty and every pick refused.
    const auto candidates = browser_approval_candidates(app);
    BridgeRequest request = std::move(*take_approval(app));
    // Past the deadline the client has been told already; nothing is revealed or sent.
    if (app.now() >= request.deadline) return;
    if (!entry_index) {
        // The pick is compared with the fresh list, as the vault may have changed since the window
        // was drawn. Only a position still among the candidates reaches the entry lookup below.
        request.answer(fail(std::string(kDeniedText)));
    } else if (std::find(candidates.begin(), candidates.end(), *entry_index) == candidates.end()) {
        request.answer(fail(std::string(kFillUnavailableText)));
    } else {
        request.answer(fill_login(app.vault->data.entries[*entry_index]));
    }
}

bool withdraw_unavailable_browser_approval(SessionController& app) {
    if (!app.bridge.approval || !is_browser_request(*app.bridge.approval)) return false;
    if (!browser_approval_candidates(app).empty()) return false;
    BridgeRequest request = std::move(*take_approval(app));
    // Past the deadline the approval is removed without an answer, yet the result is still true
    // because the window has to go either way.
    if (app.now() < request.deadline) request.answer(fail(std::string(kFillUnavailableText)));
    return true;
}

}  // namespace kelvara
