// The bridge and kelvara-mcp under load. A session controller with 100 entries serves its
// bridge on the main thread, a frame whenever the bridge wakes it, as the window does. Against
// it: a kelvara-mcp process answering CALLS tool calls on one standard input; CALLS sequential
// clients; 8 parallel clients with CALLS calls between them; hostile clients (a line over the
// size limit, a line that never ends in time, a wrong token). Resident memory of this process
// (bridge and clients) and of kelvara-mcp is reported after each phase; memory is flat when it
// grows by no more than 1 MiB after the warm-up.
// Usage: bridge_soak [CALLS]   (default 10000)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/session/session_controller.hpp"
#include "app/approvals/bridge_control.hpp"
#include "child_process.hpp"
#include "event_waker.hpp"
#include "mcp/bridge_client.hpp"
#include "test_support.hpp"

namespace {

using namespace kelvara;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::EventWaker;

// Reads one figure from the process's /proc status file, with pid 0 standing for this process. For
// key "VmRSS:", a line such as "VmRSS:   5120 kB" gives 5120: std::stol skips the blanks and stops
// at the unit. The result is -1 when no line starts with the key, which includes a process whose
// status file can no longer be opened.
long status_kib(pid_t pid, std::string_view key) {
    std::ifstream status("/proc/" + (pid ? std::to_string(pid) : std::string("self")) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(key)) return std::stol(line.substr(key.size()));
    return -1;
}

// The directory iterator holds a descriptor of its own while it counts, so the result is one
// higher than without it. Both counts that main prints include it, so they compare directly.
long open_descriptors() {
    long count = 0;
    for ([[maybe_unused]] const auto& fd : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// The caller owns the returned descriptor and must close it; -1 means nothing was connected. The
// socket stays blocking, which exchange_raw and the slow client rely on.
int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends `bytes` and reads until the bridge closes: what it answered, or empty.
std::string exchange_raw(std::uint16_t port, const std::string& bytes) {
    const int fd = connect_loopback(port);
    if (fd < 0) return {};
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // An empty result covers a failed connection as well as a close without an answer.
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return answer;
}

// One row of the report. The memory figures are samples taken when the phase ends, not peaks
// within it.
struct Phase {
    const char* name;
    long calls = 0, failures = 0;
    double seconds = 0;
    long self_kib = 0, mcp_kib = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const long calls = argc > 1 ? std::atol(argv[1]) : 10'000;
    // XDG_DATA_HOME is pointed here before the controller exists and before kelvara-mcp is
    // spawned, since the child gets a copy of the environment at its start.
    test::TempDir home;
    ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);

    SystemClock clock;
    EventWaker waker;
    SessionController app(clock, home / "vault.klv", test::kFastKdf);
    // Must be in place before the bridge starts, because the frame loop below sleeps on this
    // waker's descriptor.
    app.set_waker(&waker);
    app.master_password.assign("soak-passwort");
    app.master_password_repeat.assign("soak-passwort");
    app.create_from_inputs();
    if (!app.vault) return std::fprintf(stderr, "no vault\n"), 1;
    // Titles run from "Zugang 0" to "Zugang 99". mcp_call looks for the last one, so a list that
    // lost its end counts as a failure.
    for (int e = 0; e < 100; ++e) {
        Entry entry = test::make_entry("entry-" + std::to_string(e), "Zugang " + std::to_string(e),
                                       "passwort-" + std::to_string(e));
        entry.username = "nutzer" + std::to_string(e);
        entry.host = "host" + std::to_string(e) + ".example";
        app.vault->data.entries.push_back(std::move(entry));
    }
    app.bridge.mcp_access = true;
    apply_bridge_switches(app);
    if (!app.bridge.running()) return std::fprintf(stderr, "bridge did not start\n"), 1;
    const fs::path session_file = mcp::session_file_path();
    // The session file is read only after the bridge is known to run. The raw socket clients need
    // just the port; bridge_call is given the file's path instead.
    const std::uint16_t port = [&] {
        std::ifstream in(session_file);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return static_cast<std::uint16_t>(parse_json(text).value().at("port").get<int>());
    }();

    auto mcp = test::ChildProcess::spawn({KELVARA_MCP_BINARY}, {.in = true, .out = true});
    if (!mcp) return std::fprintf(stderr, "kelvara-mcp did not start\n"), 1;

    // The work runs on a helper thread; this thread is the window that answers the bridge.
    std::vector<Phase> phases;
    // Set by the client thread as its last word to the frame loop.
    std::atomic<bool> done{false};
    // Counts retries, not calls, and does not enter the verdict. It is atomic because up to 8
    // workers raise it at once.
    std::atomic<long> busy{0};
    // Everything is captured by reference, so main must join this thread before those locals go.
    // Only this thread appends to phases, and main reads them after the join, so they need no
    // lock.
    std::thread clients([&] {
        const auto run = [&](const char* name, long count, const std::function<bool(long)>& one, int threads = 1) {
            Phase phase{name};
            std::atomic<long> failures{0};
            const auto started = std::chrono::steady_clock::now();
            std::vector<std::thread> workers;
            for (int t = 0; t < threads; ++t)
                workers.emplace_back([&, t] {
                    // Workers take calls by stride, not from a shared queue: with 8 threads,
                    // worker 3 runs 3, 11, 19 and so on. Each index runs exactly once, and a
                    // worker's indexes all have the same remainder by 8.
                    for (long i = t; i < count; i += threads)
                        if (!one(i)) ++failures;
                });
            for (auto& worker : workers) worker.join();
            phase.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            phase.calls = count;
            phase.failures = failures;
            // Memory is sampled after the join, when the phase's workers have ended.
            phase.self_kib = status_kib(0, "VmRSS:");
            phase.mcp_kib = status_kib(mcp->pid(), "VmRSS:");
            phases.push_back(phase);
            std::printf("%-34s %7ld calls %5ld failed %7.1f s  rss %6ld KiB  kelvara-mcp rss %6ld KiB\n", phase.name,
                        phase.calls, phase.failures, phase.seconds, phase.self_kib, phase.mcp_kib);
            std::fflush(stdout);
        };
        // Shared by direct and mcp_call over all phases. exchange returns the old value, so only
        // the first failing call prints, even when several workers fail together.
        std::atomic<bool> told{false};
        const auto direct = [&](long) {
            auto answer = mcp::bridge_call(session_file, "list_entries", nullptr);
            // All 8 connections or all 8 queue places taken (one still closing after its answer):
            // the bridge closes the newcomer without a word, as it must. Counted apart, tried again.
            for (int retry = 0; !answer && answer.error().starts_with("Lesefehler") && retry < 100; ++retry) {
                // Only a read error leads here; another error fails the call at once. After 100
                // retries, about 1 ms apart plus the calls themselves, a bridge that is still full
                // counts as a failure.
                ++busy;
                std::this_thread::sleep_for(1ms);
                answer = mcp::bridge_call(session_file, "list_entries", nullptr);
            }
            const bool ok = answer && answer->view().starts_with(R"({"ok":true)");
            if (!ok && !told.exchange(true))
                std::fprintf(stderr, "first failure: %s\n",
                             answer ? std::string(answer->view().substr(0, 200)).c_str() : answer.error().c_str());
            return ok;
        };
        // Kept between calls because a read may end in mid-line or bring more than one line. From
        // "a\nb", mcp_answer returns "a" and leaves "b" for the next call.
        std::string pending;
        const auto mcp_answer = [&]() -> std::optional<std::string> {
            for (;;) {
                if (const auto feed = pending.find('\n'); feed != std::string::npos) {
                    std::string line = pending.substr(0, feed);
                    pending.erase(0, feed + 1);
                    return line;
                }
                pollfd ready{mcp->out_fd(), POLLIN, 0};
                char buffer[65536];
                // The 30 seconds apply to each wait for data, not to the whole line. A timeout,
                // the end of the pipe and a read error all give no answer.
                if (::poll(&ready, 1, 30'000) <= 0) return std::nullopt;
                const ssize_t got = ::read(mcp->out_fd(), buffer, sizeof buffer);
                if (got <= 0) return std::nullopt;
                pending.append(buffer, static_cast<std::size_t>(got));
            }
        };
        // Sends one request and reads one line before the next, so the answer's id is not compared
        // and ids may start again at 0 in a later phase. It shares pending and one pipe pair, so
        // it must run with a single worker.
        const auto mcp_call = [&](long i) {
            const std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                                     R"(,"method":"tools/call","params":{"name":"list_entries"}})" "\n";
            test::write_all(mcp->in_fd(), line);
            const auto answer = mcp_answer();
            const bool ok = answer && answer->contains("Zugang 99") && !answer->contains("isError\":true");
            if (!ok && !told.exchange(true))
                std::fprintf(stderr, "first failure: %s\n", answer ? answer->substr(0, 300).c_str() : "no answer");
            return ok;
        };
        const auto wrong_token = [&](long) {
            const std::string line = R"({"token":"00000000000000000000000000000000","method":"list_entries"})" "\n";
            std::string answer = exchange_raw(port, line);
            // Silence means the request was not judged at all, so it is sent again; success needs
            // the refusal text itself.
            for (int retry = 0; answer.empty() && retry < 100; ++retry) {  // the bridge was full
                ++busy;
                std::this_thread::sleep_for(1ms);
                answer = exchange_raw(port, line);
            }
            return answer.contains("Ungültiges Token");
        };
        // The bytes contain no line feed, so the request never completes; the expected outcome is
        // a close with no answer.
        const auto oversize = [&](long) { return exchange_raw(port, std::string(20'000, 'x')).empty(); };
        // Half a request, then silence past the bridge's time for one: closed without a word.
        const auto slow = [&](long) {
            const int fd = connect_loopback(port);
            if (fd < 0) return false;
            (void)::send(fd, "{\"tok", 5, MSG_NOSIGNAL);
            char byte;
            // recv has no time limit of its own and waits until the bridge acts. A received byte
            // would be an answer and makes the call fail.
            const bool closed = ::recv(fd, &byte, 1, 0) <= 0;
            ::close(fd);
            return closed;
        };

        // Warm-up: every kind of client once at scale, so allocator arenas and buffers exist.
        run("warm-up (kelvara-mcp and direct)", 1'000, [&](long i) { return mcp_call(i) && direct(i); });
        // This is phases[1], the baseline for both growth figures below. A phase added before it
        // would shift that index.
        run("warm-up (8 parallel)", 1'000, direct, 8);
        const long descriptors = open_descriptors();
        run("kelvara-mcp tool calls", calls, mcp_call);
        run("sequential clients", calls, direct);
        run("8 parallel clients", calls, direct, 8);
        run("hostile: wrong token", 1'000, wrong_token);
        run("hostile: over the size limit", 1'000, oversize);
        run("hostile: too slow (8 at a time)", 32, slow, 8);
        // With 8 workers, i % 4 == 3 holds for all indexes of workers 3 and 7 and for none of the
        // others. So two workers stay hostile while six make normal calls; of 10,000 calls, 2,500
        // are hostile pairs.
        run("8 parallel clients among hostile", calls, [&](long i) {
            return i % 4 == 3 ? wrong_token(i) && oversize(i) : direct(i);
        }, 8);
        std::printf("open descriptors: %ld after warm-up, %ld at the end\n", descriptors, open_descriptors());
        // Set before the wake, so that the loop finds it when it comes round; otherwise it could
        // sleep through another poll of up to 200 ms.
        done = true;
        waker.wake();
    });

    while (!done) {
        pollfd wait{waker.fd(), POLLIN, 0};
        ::poll(&wait, 1, 200);
        // Reset comes before the frame, so a wake raised while the frame runs stays pending for
        // the next poll instead of being wiped.
        waker.reset();
        app.begin_frame({});
        app.after_workspace();
        app.end_frame();
    }
    clients.join();
    // End of input asks kelvara-mcp to finish. If it is still running after the wait, the
    // ChildProcess destructor stops it.
    mcp->close_input();
    (void)mcp->wait_for(10s);

    long failures = 0;
    for (const auto& phase : phases) failures += phase.failures;
    // Compares the last phase with the baseline only. From 30,000 to 30,900 KiB is a growth of 900
    // and passes the limit of 1,024; 31,100 does not. A shrinking process gives a negative figure
    // and passes.
    const long self_growth = phases.back().self_kib - phases[1].self_kib;
    const long mcp_growth = phases.back().mcp_kib - phases[1].mcp_kib;
    std::printf("after warm-up: rss grew %ld KiB, kelvara-mcp %ld KiB; %ld calls failed; %ld connections "
                "closed at once while the bridge was full (tried again)\n",
                self_growth, mcp_growth, failures, busy.load());
    const bool flat = self_growth <= 1024 && mcp_growth <= 1024;
    std::printf("%s\n", flat && failures == 0 ? "flat, no failure" : "NOT FLAT OR FAILURES");
    return flat && failures == 0 ? 0 : 1;
}
