// What one tool call costs kelvara-mcp: a real kelvara-mcp process talks to a stand-in bridge
// on loopback that answers every request with one prepared response line, either the real
// list_entries answer for 1,000 entries or a hostile answer of deeply nested arrays. Reports
// the peak resident memory (VmHWM) of the kelvara-mcp process and the size of its answer line.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "bridge/bridge_methods.hpp"
#include "secrets/secret_wire.hpp"
#include "mcp_child.hpp"

extern char** environ;

namespace {

using namespace kelvara;

std::string list_entries_line() {
    VaultData vault;
    for (int e = 0; e < 1000; ++e) {
        Entry entry;
        entry.id = "3f0c6a2e-6b1d-4c8e-9a57-" + std::to_string(100000000000 + e);
        entry.title = "Zugang " + std::to_string(e);
        entry.username = "nutzer" + std::to_string(e) + "@example.org";
        entry.host = "host" + std::to_string(e) + ".example";
        entry.url = "https://login" + std::to_string(e) + ".example/anmelden";
        entry.tags = {"bench", "tag" + std::to_string(e % 10)};
        entry.password = *ProtectedSecret::protect("passwort-" + std::to_string(e));
        vault.entries.push_back(std::move(entry));
    }
    Response response{true, *dispatch_bridge_method(&vault, true, "list_entries", nullptr), std::nullopt};
    return std::string(serialize_response(response).view()) + "\n";
}

// Arrays nested as deep as the reader allows (the response object is the first level) around
// `bytes` bytes of "1," elements.
std::string deep_line(std::size_t bytes) {
    std::string line = R"({"ok":true,"result":)" + std::string(127, '[');
    for (std::size_t i = 0; i < bytes / 2; ++i) line += "1,";
    line.back() = ']';
    line += std::string(126, ']') + "}\n";
    return line;
}

// Serves every connection with the same response line after reading its request line.
class StandInBridge {
public:
    explicit StandInBridge(std::string answer) : answer_(std::move(answer)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0)
            std::abort();
        socklen_t size = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        server_ = std::thread([this] { serve(); });
    }
    ~StandInBridge() {
        stop_ = true;
        server_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }

private:
    void serve() {
        while (!stop_) {
            pollfd wait{listener_, POLLIN, 0};
            if (::poll(&wait, 1, 50) <= 0) continue;
            const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0) continue;
            if (read_wire_line(peer, kWireRequestLimit, kWireRequestTime)) {
                std::size_t sent = 0;
                while (sent < answer_.size()) {
                    const ssize_t n = ::send(peer, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    sent += static_cast<std::size_t>(n);
                }
            }
            ::close(peer);
        }
    }
    std::string answer_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread server_;
};

// One kelvara-mcp process with its own data folder whose session file names the stand-in.
class McpProcess {
public:
    explicit McpProcess(std::uint16_t port) {
        home_ = std::filesystem::temp_directory_path() / ("kelvara-mcp-bench-" + std::to_string(::getpid()));
        const auto data = home_ / "norlan" / "Kelvara" / "data";
        std::filesystem::create_directories(data);
        std::ofstream(data / "mcp-session.json")
            << "{\"port\":" << port << ",\"token\":\"0123456789abcdef0123456789abcdef\"}";
        std::string xdg = "XDG_DATA_HOME=" + home_.string();
        std::string home = "HOME=" + home_.string();
        char* env[] = {xdg.data(), home.data(), nullptr};
        child_.emplace(env);
    }
    ~McpProcess() {
        child_.reset();
        std::filesystem::remove_all(home_);
    }

    // Sends one line and returns the length of the answer line.
    std::size_t round_trip(const std::string& line) {
        if (::write(child_->to(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
        std::size_t length = 0;
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::read(child_->from(), buffer, sizeof buffer);
            if (got <= 0) std::abort();
            const std::string_view chunk(buffer, static_cast<std::size_t>(got));
            if (const auto feed = chunk.find('\n'); feed != std::string_view::npos) return length + feed + 1;
            length += chunk.size();
        }
    }

    long status_kib(std::string_view key) const {
        std::ifstream status("/proc/" + std::to_string(child_->pid()) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with(key)) return std::stol(line.substr(key.size()));
        return -1;
    }

private:
    std::filesystem::path home_;
    std::optional<McpChild> child_;
};

void run(benchmark::State& state, const std::string& answer) {
    StandInBridge bridge(answer);
    McpProcess mcp(bridge.port());
    const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_entries"}})" "\n";
    std::size_t bytes = 0;
    for (auto _ : state) bytes = mcp.round_trip(call);
    state.counters["response_bytes"] = static_cast<double>(answer.size());
    state.counters["answer_bytes"] = static_cast<double>(bytes);
    state.counters["mcp_hwm_kib"] = static_cast<double>(mcp.status_kib("VmHWM:"));
    state.counters["mcp_rss_kib"] = static_cast<double>(mcp.status_kib("VmRSS:"));
}

void BM_ListEntries1000(benchmark::State& state) {
    static const std::string answer = list_entries_line();
    run(state, answer);
}
BENCHMARK(BM_ListEntries1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_DeepAnswer(benchmark::State& state) {
    const std::string answer = deep_line(static_cast<std::size_t>(state.range(0)) << 20);
    run(state, answer);
}
BENCHMARK(BM_DeepAnswer)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// 10 MiB of short lines in one go: the line reader must not copy what is left for every line.
void BM_ShortLines10MiB(benchmark::State& state) {
    StandInBridge bridge(R"({"ok":true})" "\n");
    McpProcess mcp(bridge.port());
    const std::string ping = R"({"id":1,"method":"ping"})" "\n";
    std::string input;
    while (input.size() < (10u << 20)) input += "\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n";
    input += ping;
    for (auto _ : state) mcp.round_trip(input);
    state.counters["mcp_hwm_kib"] = static_cast<double>(mcp.status_kib("VmHWM:"));
}
BENCHMARK(BM_ShortLines10MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
