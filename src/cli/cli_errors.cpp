/*
 * Sorts error texts from the bridge and its client into the exit statuses of the command line. The
 * text itself is the only key: fixed messages are compared whole, and messages that may carry
 * details by their beginning. A changed wording at the source therefore moves an error to the
 * general failure status unless the constant or prefix here changes with it.
 */
#include "cli/cli_errors.hpp"

#include "secrets/bridge_protocol.hpp"
#include "bridge_client/bridge_client.hpp"

namespace kelvara::cli {

// The first matching test decides, and some cases add a hint on what the user can do. Text that
// matches nothing is passed on as it is with kExitFailure, so no message is lost.
CliError classify_bridge_error(std::string text) {
    const auto is = [&](std::string_view known) { return text == known; };
    const auto begins = [&](std::string_view known) { return text.starts_with(known); };
    if (is(client::kNoSessionText))
        return {kExitUnavailable, "Kelvara läuft nicht, ist gesperrt, oder die Schnittstelle ist aus "
                                  "(Einstellungen › KI-Agenten-Schnittstelle › MCP aktivieren)."};
    if (begins("Keine Verbindung zur App") || is(kBridgeVaultLockedText) || is(kBridgeDiscardedText))
        return {kExitUnavailable, "Kelvara läuft nicht oder ist gesperrt: " + text};
    if (begins("Lesefehler")) return {kExitUnavailable, "Kelvara hat die Verbindung ohne Antwort beendet (gesperrt?). " + text};
    if (is(kMcpOffText))
        return {kExitSwitchOff, text + ": im Fenster unter Einstellungen „MCP für diese entsperrte Sitzung aktivieren“ einschalten"};
    if (is(kDeniedText)) return {kExitDenied, text};
    if (is(kBridgeTimeoutText)) return {kExitTimeout, text};
    if (begins(kNoSuchEntryText) || begins(kFieldMissingText) || begins(kNoGitLoginText)) return {kExitNoEntry, text};
    if (is(client::kResponseUnreadableText)) return {kExitBadAnswer, "Unerwartete Antwort von Kelvara: " + text};
    return {kExitFailure, text};
}

}  // namespace kelvara::cli
