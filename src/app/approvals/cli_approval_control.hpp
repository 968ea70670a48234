#pragma once
// kelvara-cli's requests in the window: checked before the window asks, shown with the program
// that asks and what it wants, answered once by a click.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "bridge/ipc.hpp"
#include "util/result.hpp"

namespace kelvara {

class SessionController;

// reveal_fields and git_credential.
bool is_cli_request(const BridgeRequest& request);

// The answer for a request the window need not show (a missing entry or field, no login for
// git's host); nothing when the user is to be asked.
std::optional<Result<json>> precheck_cli_request(const SessionController& app, const BridgeRequest& request);

// What the command-line window shows for the approval on screen.
struct CliApprovalView {
    std::string heading;                  // "Zugriff über die Kommandozeile" or "git credential für host"
    std::string requester;                // the asking program's command line
    std::string executable;               // its file, empty when unknown
    std::vector<std::string> items;       // "„Title“ · Passwort", one per value
    std::vector<std::size_t> candidates;  // for git: the logins it may get, in vault order
};
CliApprovalView cli_approval_view(const SessionController& app);

// "Einmal erlauben" (for git with the login picked, its position) or "Ablehnen".
void answer_cli_approval(SessionController& app, bool allow, std::optional<std::size_t> git_login = std::nullopt);

void draw_cli_approval_window(SessionController& app);

}  // namespace kelvara
