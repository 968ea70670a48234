// kelvara-cli as a whole process against the real bridge of a session controller with 1,000
// entries: "kelvara-cli list --json" beside the same list_entries answer fetched through a fresh
// kelvara-mcp (one tools/call), both started anew each round in alternating order. The controller
// runs a frame whenever the bridge wakes it, as the window does. For scale, keepassxc-cli ls on a
// 1,000-entry database (its shipped default key derivation, password on standard input).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/approvals/bridge_control.hpp"
#include "app/session/session_controller.hpp"
#include "event_waker.hpp"
#include "platform/process.hpp"
#include "session_rig.hpp"
#include "timing.hpp"
#include "util/base64.hpp"


namespace {

using namespace kelvara;
namespace fs = std::filesystem;

// The output is counted, not kept. A status of -1 means that no exit status could be had, which
// callers treat as a failure like any other nonzero value.
struct Ended {
    std::size_t output_bytes = 0;
    int status = -1;
};

struct Rig {
    fs::path home = fs::temp_directory_path() / ("kelvara-cli-bench-" + std::to_string(::getpid()));
    SystemClock clock;
    test::EventWaker waker;
    std::unique_ptr<SessionController> app;

    // The environment is set before any program is spawned, so the children inherit the data
    // folder of this controller. The vault is filled before the bridge is switched on.
    Rig() {
        fs::create_directories(home);
        ::setenv("XDG_DATA_HOME", home.c_str(), 1);
        app = std::make_unique<SessionController>(clock, home / "vault.klv", KdfParams{8, 1, 1});
        app->set_waker(&waker);
        if (!test::create_vault_as_user(*app, "bench-passwort")) std::abort();
        test::add_numbered_entries(app->vault->data, 1000);
        app->bridge.mcp_access = true;
        apply_bridge_switches(*app);
        // Without a running bridge the list commands would have nobody to ask, so the benchmark
        // stops here.
        if (!app->bridge.running()) std::abort();
    }
    // The controller is destroyed before the folder that holds its vault is removed.
    ~Rig() {
        app.reset();
        fs::remove_all(home);
    }

    // Starts `argv` with `input` on its standard input and runs frames whenever the bridge wakes
    // us until the program has closed its output and ended.
    Ended run(const std::vector<std::string>& argv, const std::string& input) {
        auto child = platform::spawn_process(
            argv, {.input = platform::ChildStream::Pipe, .output = platform::ChildStream::Pipe});
        if (!child) std::abort();
        // The whole input is written before any output is read, which suits the one or two short
        // lines passed here.
        if (!input.empty() && !platform::write_to_pipe(child->input, input)) std::abort();
        // Closing the pipe gives the program its end of input. kelvara-mcp ends only then, and the
        // loop below would otherwise wait for it forever.
        child->input.reset();
        Ended ended;
        for (;;) {
            pollfd waits[2] = {{waker.fd(), POLLIN, 0}, {child->output.get(), POLLIN, 0}};
            ::poll(waits, 2, 1000);
            // The frame runs on this same thread, between reads, so a program waiting for the
            // bridge gets its answer only because the loop watches both descriptors.
            if (waits[0].revents) {
                waker.reset();
                test::frame_without_window(*app);
            }
            // Any event counts, not just POLLIN: a closed pipe may report only a hang-up, and the
            // read must still happen to see the end.
            if (waits[1].revents) {
                char buffer[65536];
                const ssize_t got = ::read(child->output.get(), buffer, sizeof buffer);
                // Zero bytes mean the program has closed its output, the normal way out of this
                // loop.
                if (got <= 0) break;
                ended.output_bytes += static_cast<std::size_t>(got);
            }
        }
        child->output.reset();
        // Frames have stopped by now, so the program must be able to exit without another answer
        // from the bridge.
        ended.status = platform::wait_for_exit(child->pid).value_or(-1);
        return ended;
    }
};

// One controller serves both benchmarks, and its folder also holds the KeePass database, which
// therefore goes away with it at the end of the process.
Rig& rig() {
    static Rig instance;
    return instance;
}

// The newline completes the request. As the input is closed right after it, each process answers
// this one call and ends.
const std::string kMcpListCall = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_entries"}})" "\n";

// The framework's own time covers both programs together, so each is timed separately here and the
// comparison is reported through the counters.
void BM_ListJson1000_CliVsMcp(benchmark::State& state) {
    Rig& r = rig();
    std::vector<double> cli, mcp;
    std::size_t cli_bytes = 0, mcp_bytes = 0;
    bool cli_first = true;
    for (auto _ : state) {
        const auto once_cli = [&] {
            // The time runs from the spawn to the collected exit status, including the frames run
            // in between.
            cli.push_back(bench::seconds_of([&] {
                const Ended e = r.run({KELVARA_CLI_BINARY, "list", "--json"}, "");
                if (e.status != 0) std::abort();
                cli_bytes = e.output_bytes;
            }));
        };
        const auto once_mcp = [&] {
            mcp.push_back(bench::seconds_of([&] {
                const Ended e = r.run({KELVARA_MCP_BINARY}, kMcpListCall);
                if (e.status != 0) std::abort();
                mcp_bytes = e.output_bytes;
            }));
        };
        // With 40 iterations each program goes first 20 times, so neither gains from always
        // following the other.
        if (cli_first) {
            once_cli();
            once_mcp();
        } else {
            once_mcp();
            once_cli();
        }
        cli_first = !cli_first;
    }
    // Seconds become milliseconds here. A few slow starts move a median less than they would a
    // mean.
    const double cli_ms = bench::median(cli) * 1e3, mcp_ms = bench::median(mcp) * 1e3;
    state.counters["cli_median_ms"] = cli_ms;
    state.counters["mcp_median_ms"] = mcp_ms;
    state.counters["cli_over_mcp"] = cli_ms / mcp_ms;
    state.counters["cli_bytes"] = static_cast<double>(cli_bytes);
    state.counters["mcp_bytes"] = static_cast<double>(mcp_bytes);
}
BENCHMARK(BM_ListJson1000_CliVsMcp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

// A KeePass XML export with the same 1,000 titles, user names and passwords, imported once.
fs::path keepassxc_database(const fs::path& folder) {
    const fs::path xml = folder / "bench.xml", database = folder / "bench.kdbx";
    // A later call reuses the finished database instead of importing again.
    if (fs::exists(database)) return database;
    const auto uuid = [](std::uint32_t n) {
        std::uint8_t bytes[16] = {};
        // The number goes into the last four bytes, highest first: n = 258 gives 1 in byte 14 and
        // 2 in byte 15, the rest staying zero.
        for (int i = 0; i < 4; ++i) bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
        return base64_encode(std::span<const std::uint8_t>(bytes, 16));
    };
    std::ofstream out(xml);
    out << R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)" "\n"
        << "<KeePassFile><Meta><Generator>bench</Generator></Meta><Root><Group><UUID>" << uuid(0)
        << "</UUID><Name>Root</Name>";
    for (std::uint32_t e = 0; e < 1000; ++e) {
        // The root group has taken number 0, so entries use 1 to 1000 and no identifier occurs
        // twice.
        out << "<Entry><UUID>" << uuid(e + 1) << "</UUID><String><Key>Title</Key><Value>Zugang " << e
            << "</Value></String><String><Key>UserName</Key><Value>nutzer" << e
            << "</Value></String><String><Key>Password</Key><Value>passwort-" << e << "</Value></String></Entry>";
    }
    out << "</Group></Root></KeePassFile>\n";
    // Closed before the import starts, since another process reads the file and buffered text
    // would be lacking from it.
    out.close();
    // The new password is entered twice, the second time to confirm it; opening the database below
    // takes it once.
    if (rig().run({"keepassxc-cli", "import", "-q", "-p", xml.string(), database.string()}, "bench\nbench\n").status != 0)
        std::abort();
    return database;
}

void BM_KeepassxcCliLs1000(benchmark::State& state) {
    // The import happens ahead of the timed loop, so only the listing is measured.
    const fs::path database = keepassxc_database(rig().home);
    std::size_t bytes = 0;
    for (auto _ : state) {
        const Ended e = rig().run({"keepassxc-cli", "ls", "-q", "-R", "-f", database.string()}, "bench\n");
        // Reports this benchmark as failed and ends its loop, leaving the process and other
        // results intact.
        if (e.status != 0) state.SkipWithError("keepassxc-cli ls failed");
        bytes = e.output_bytes;
    }
    state.counters["output_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_KeepassxcCliLs1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
