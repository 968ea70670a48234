// kelvara-mcp: the MCP server of AI clients and the native-messaging host of the browser
// extension; every request goes to the running desktop program's bridge.
#include <unistd.h>

#include <csignal>

#include "bridge_client/bridge_client.hpp"
#include "mcp/mcp_server.hpp"
#include "mcp/native_messaging.hpp"
#include "platform/memory.hpp"
#include "platform/termination_signals.hpp"

int main(int argc, char** argv) {
    kelvara::platform::bind_libraries_now(argv);
    // A client that closes its end must not kill us mid-answer.
    std::signal(SIGPIPE, SIG_IGN);
    // A signal to end reads as the end of input: the loop ends and what it holds is wiped.
    kelvara::platform::catch_termination_signals();
    using namespace kelvara::mcp;
    using namespace kelvara::client;
    const BridgeCall bridge = [](std::string_view method, const kelvara::json& params) {
        return bridge_call(session_file_path(), method, params);
    };
    try {
        switch (choose_mode(argc, argv)) {
            case RunMode::Mcp: run_mcp(STDIN_FILENO, STDOUT_FILENO, bridge); break;
            case RunMode::NativeMessaging: run_native_messaging(STDIN_FILENO, STDOUT_FILENO, bridge); break;
            case RunMode::Refuse: break;
        }
    } catch (const std::exception&) {
        // Only memory exhaustion gets here; end quietly rather than abort.
        return 1;
    }
    return 0;
}
