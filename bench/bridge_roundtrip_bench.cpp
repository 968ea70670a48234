// Round trips through a running kelvara-mcp and the real bridge of a session controller with
// 1,000 entries: the controller runs a frame whenever the bridge wakes it, as the window does.
// Reports the resident memory of kelvara-mcp after the runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "app/session/session_controller.hpp"
#include "app/approvals/bridge_control.hpp"
#include "mcp_child.hpp"
#include "event_waker.hpp"
#include "session_rig.hpp"

// McpChild hands this environment to the child when it is given null, as Rig does, so the
// variables Rig sets must be in place before the spawn.
extern char** environ;

namespace {

using namespace kelvara;

using test::EventWaker;

struct Rig {
    std::filesystem::path home = std::filesystem::temp_directory_path() / ("kelvara-bridge-bench-" + std::to_string(::getpid()));
    SystemClock clock;
    EventWaker waker;
    std::unique_ptr<SessionController> app;
    std::optional<McpChild> mcp;
    std::string pending;

    // The order matters: the data folder is set in the environment first, the vault is filled
    // next, then the bridge is switched on, and the child starts last, inheriting that
    // environment.
    Rig() {
        std::filesystem::create_directories(home);
        ::setenv("XDG_DATA_HOME", home.c_str(), 1);
        app = std::make_unique<SessionController>(clock, home / "vault.klv", KdfParams{8, 1, 1});
        app->set_waker(&waker);
        if (!test::create_vault_as_user(*app, "bench-passwort")) std::abort();
        test::add_numbered_entries(app->vault->data, 1000);
        app->bridge.mcp_access = true;
        apply_bridge_switches(*app);

        mcp.emplace(nullptr);
    }
    // The child goes first, while the controller still exists: its destructor closes the input and
    // waits for the exit. The folder is removed once neither is left.
    ~Rig() {
        mcp.reset();
        app.reset();
        std::filesystem::remove_all(home);
    }

    // One request line in, one answer line out; frames run only when the bridge wakes us.
    std::size_t round_trip(const std::string& line) {
        if (::write(mcp->to(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
        for (;;) {
            // Bytes after the newline stay for the next call. The returned length leaves the
            // newline out: "{}\n" gives 2 and empties the buffer.
            if (const auto feed = pending.find('\n'); feed != std::string::npos) {
                pending.erase(0, feed + 1);
                return feed;
            }
            // Controller and client share this thread, so both descriptors are watched at once;
            // waiting for the answer alone would stall, as the frames that serve it would not run.
            pollfd waits[2] = {{waker.fd(), POLLIN, 0}, {mcp->from(), POLLIN, 0}};
            ::poll(waits, 2, 1000);
            if (waits[0].revents) {
                // Reset before the frame, so a wake that arrives while the frame runs is still
                // there for the next poll.
                waker.reset();
                test::frame_without_window(*app);
            }
            if (waits[1].revents) {
                char buffer[65536];
                const ssize_t got = ::read(mcp->from(), buffer, sizeof buffer);
                if (got <= 0) std::abort();
                pending.append(buffer, static_cast<std::size_t>(got));
            }
        }
    }

    // The prefix "VmRSS:" is six characters long; stol skips the blanks after it and stops before
    // the unit. Without such a line the result is -1.
    long resident_kib() const {
        std::ifstream status("/proc/" + std::to_string(mcp->pid()) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
        return -1;
    }
};

// Built on first use and shared by both benchmarks and their repetitions, so the memory figure
// reflects all calls the one child has served so far.
Rig& rig() {
    static Rig instance;
    return instance;
}

void run(benchmark::State& state, const std::string& line) {
    // Fetched before the timed loop, which keeps the building of the vault out of the measurement.
    Rig& r = rig();
    std::size_t bytes = 0;
    for (auto _ : state) bytes = r.round_trip(line);
    state.counters["answer_bytes"] = static_cast<double>(bytes);
    state.counters["mcp_rss_kib"] = static_cast<double>(r.resident_kib());
}

void BM_ListEntries1000(benchmark::State& state) {
    run(state, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_entries"}})" "\n");
}
BENCHMARK(BM_ListEntries1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_GetUsername(benchmark::State& state) {
    run(state, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_username","arguments":{"id":"entry-500"}}})" "\n");
}
BENCHMARK(BM_GetUsername)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
