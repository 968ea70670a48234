// kelvara-cli: entries, secrets for commands and templates, and git's credential helper, each
// secret after a click in the running desktop program's window.
#include <string_view>
#include <vector>

#include "bridge_client/bridge_client.hpp"
#include "bridge_client/fd_io.hpp"
#include "cli/cli_commands.hpp"
#include "platform/memory.hpp"

extern char** environ;

int main(int argc, char** argv) {
    kelvara::platform::bind_libraries_now(argv);
    using namespace kelvara;
    std::vector<std::string_view> args(argv + 1, argv + argc);
    auto parsed = cli::parse_arguments(args);
    if (!parsed) {
        client::write_all(2, "kelvara-cli: " + parsed.error() + "\n\n" + std::string(cli::usage_text()));
        return cli::kExitUsage;
    }
    const client::BridgeCall bridge = [](std::string_view method, const json& params) {
        return client::bridge_call(client::session_file_path(), method, params);
    };
    try {
        return cli::run_command(*parsed, bridge, cli::Streams{}, environ);
    } catch (const std::exception&) {
        // Only memory exhaustion gets here.
        client::write_all(2, "kelvara-cli: Speicher erschöpft\n");
        return cli::kExitFailure;
    }
}
