/*
 * Decides what happens to a command-line request before, during and after the user is asked. The
 * precheck answers requests that cannot succeed, the view turns the one on screen into display
 * text, and the click handler answers it. All three work out the matching logins or fields from
 * the vault as it is at that moment, so nothing found earlier is relied on. The approval in the
 * bridge state is what the view and the click handler share, and answering takes it out.
 */
#include "app/approvals/cli_approval_control.hpp"

#include <algorithm>
#include <utility>

#include "app/session/session_controller.hpp"
#include "bridge/bridge_methods.hpp"
#include "totp/totp.hpp"

namespace kelvara {
namespace {

bool is_git_request(const BridgeRequest& request) { return request.method == kGitCredentialMethod; }

// Used for message texts only. A missing host, one that is not a string, or params that are no
// object give "?".
std::string host_of(const BridgeRequest& request) {
    const auto host = request.params.is_object() ? request.params.find("host") : request.params.end();
    return host != request.params.end() && host->is_string() ? host->get<std::string>() : std::string("?");
}

}  // namespace

bool is_cli_request(const BridgeRequest& request) {
    return request.method == kRevealFieldsMethod || request.method == kGitCredentialMethod;
}

std::optional<Result<json>> precheck_cli_request(const SessionController& app, const BridgeRequest& request) {
    if (!app.vault) return fail(std::string(kBridgeVaultLockedText));
    const VaultData& vault = app.vault->data;
    if (is_git_request(request)) {
        // Comes before the login search so that a malformed request is told what is wrong with it,
        // not that no login exists.
        if (auto origin = git_request_origin(request.params); !origin) return fail(origin.error());
        if (git_candidates(vault, request.params).empty())
            return fail(std::string(kNoGitLoginText) + " für " + host_of(request));
        return std::nullopt;
    }
    if (auto items = reveal_items(vault, request.params); !items) return fail(items.error());
    return std::nullopt;
}

CliApprovalView cli_approval_view(const SessionController& app) {
    CliApprovalView view;
    // Without a matching approval or an open vault the view stays empty, and the window can read
    // its fields without further checks.
    if (!app.bridge.approval || !is_cli_request(*app.bridge.approval) || !app.vault) return view;
    const BridgeRequest& request = *app.bridge.approval;
    const VaultData& vault = app.vault->data;
    view.requester = request.requester;
    view.executable = request.requester_executable;
    if (is_git_request(request)) {
        view.heading = "git credential für " + host_of(request);
        view.candidates = git_candidates(vault, request.params);
        // Items and candidates run in step: items[i] describes the entry at candidates[i], and the
        // window's login buttons depend on that.
        for (const std::size_t index : view.candidates)
            view.items.push_back("„" + vault.entries[index].title + "“ · " + vault.entries[index].username);
        return view;
    }
    view.heading = "Zugriff über die Kommandozeile";
    // When the fields can no longer be resolved, the items stay empty and the rest of the view is
    // still shown.
    if (auto items = reveal_items(vault, request.params)) {
        for (const auto& item : *items)
            view.items.push_back("„" + vault.entries[item.entry].title + "“ · " +
                                 std::string(cli_field_display_name(item.field)));
    }
    return view;
}

void answer_cli_approval(SessionController& app, bool allow, std::optional<std::size_t> git_login_index) {
    if (!app.bridge.approval || !is_cli_request(*app.bridge.approval)) return;
    // Taking the request out before anything else is what makes the answer single: a second call
    // finds no approval and returns above.
    BridgeRequest request = std::move(*std::exchange(app.bridge.approval, std::nullopt));
    // Past the deadline the client has been told already; nothing is revealed or sent.
    if (app.now() >= request.deadline) return;
    // A vault that closed while the window was open counts as a refusal.
    if (!allow || !app.vault) {
        request.answer(fail(std::string(kDeniedText)));
        app.set_status("Zugriff abgelehnt");
        return;
    }
    const VaultData& vault = app.vault->data;
    if (is_git_request(request)) {
        const auto candidates = git_candidates(vault, request.params);
        // Without a pick the first candidate is taken. With no candidates the 0 is a mere
        // placeholder, which the search below cannot find in an empty list.
        const std::size_t picked = git_login_index.value_or(candidates.empty() ? 0 : candidates.front());
        // The pick comes from a drawn frame, so it is checked against the logins that match now; a
        // position outside them releases nothing.
        if (std::find(candidates.begin(), candidates.end(), picked) == candidates.end()) {
            request.answer(fail(std::string(kNoGitLoginText) + " für " + host_of(request)));
            return;
        }
        request.answer(git_login(vault.entries[picked]));
    } else {
        request.answer(dispatch_bridge_method(&vault, app.bridge.mcp_access, request.method, request.params));
    }
    app.set_status("Zugriff freigegeben");
}

}  // namespace kelvara
