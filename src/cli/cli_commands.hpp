#pragma once
// The commands of kelvara-cli on top of the bridge client.
#include "bridge_client/bridge_client.hpp"
#include "cli/cli_args.hpp"
#include "cli/cli_errors.hpp"

namespace kelvara::cli {

struct Streams {
    int in = 0;
    int out = 1;
    int err = 2;
};

// Runs one command and gives back the exit status; messages go to `streams.err` as
// "kelvara-cli: …". `environment` is what `run` passes on besides the secrets.
int run_command(const Arguments& args, const client::BridgeCall& bridge, const Streams& streams,
                char* const* environment);

// The entry `reference` names in a list_entries result: the one with that id, else the one
// with exactly that title. Several with that title: kExitAmbiguous with one line per match.
CliResult<std::size_t> resolve_entry(const json& entries, std::string_view reference);

}  // namespace kelvara::cli
