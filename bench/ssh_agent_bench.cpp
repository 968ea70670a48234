// The SSH agent against OpenSSH's ssh-agent holding the same key, in the same run.
// The headline: BM_SshAddListVsOpenSshAgent's "ratio" counter = median wall time of a whole
// `ssh-add -L` process against our agent divided by the same against `ssh-agent`, measured
// alternately with who goes first swapped each round; every ssh-add must exit with 0. Our side
// includes the hop to a thread standing in for the window: the listing is built there from the
// vault, as the window does once it is woken.
// BM_ListRoundTrip* time one connect + request + answer from this process, without ssh-add.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "remote/ssh_keys.hpp"
#include "remote/ssh_agent.hpp"
#include "timing.hpp"

extern char** environ;

namespace kelvara {
namespace {

using bench::Clock;
using bench::median;
using bench::seconds_of;
using namespace std::chrono_literals;

// Runs a program with SSH_AUTH_SOCK set and its output thrown away; the child's pid when
// `wait` is false.
pid_t run_with_agent(std::vector<std::string> args, const std::string& socket, bool wait = true) {
    std::vector<std::string> variables{"SSH_AUTH_SOCK=" + socket};
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "SSH_AUTH_SOCK=", 14) != 0) variables.emplace_back(*e);
    std::vector<char*> envp, argv;
    for (auto& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    if (!wait) return pid;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

// One key in the vault and in a file for ssh-add; our agent with a window stand-in; OpenSSH's
// agent started with -D and given the same key.
struct Agents {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kelvara-agent-bench-" + std::to_string(::getpid()));
    VaultData vault;
    std::optional<Receiver<AgentRequest>> requests;
    std::unique_ptr<SshAgent> ours;
    std::jthread window;
    std::filesystem::path openssh_socket;
    pid_t openssh_pid = -1;
    std::string error;

    Agents() {
        std::filesystem::create_directories(dir);
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
        auto key = generate_key("bench", "");
        Entry entry;
        entry.id = "k1";
        entry.title = "Bench";
        entry.kind = EntryKind::SshKey;
        entry.ssh_public_key = key->public_key;
        entry.ssh_private_key = *ProtectedSecret::protect(key->private_key.view());
        vault.entries.push_back(std::move(entry));
        const auto key_file = dir / "id_ed25519";
        if (FILE* f = std::fopen(key_file.c_str(), "wb")) {
            std::fwrite(key->private_key.data(), 1, key->private_key.size(), f);
            std::fclose(f);
        }
        std::filesystem::permissions(key_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

        auto [sender, receiver] = make_channel<AgentRequest>(kAgentMaxClients);
        auto started = SshAgent::start(std::move(sender), {}, {.folder = dir});
        if (!started) {
            error = started.error();
            return;
        }
        ours = std::move(*started);
        requests.emplace(std::move(receiver));
        window = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested())
                if (auto request = requests->receive_for(50ms)) request->reply.send(agent_identities_answer(vault));
        });

        openssh_socket = dir / "openssh-agent";
        openssh_pid = run_with_agent({"ssh-agent", "-D", "-a", openssh_socket.string()}, "", false);
        for (int i = 0; i < 200 && !std::filesystem::exists(openssh_socket); ++i) std::this_thread::sleep_for(10ms);
        if (run_with_agent({"ssh-add", key_file.string()}, openssh_socket.string()) != 0) error = "ssh-add failed";
    }
    ~Agents() {
        if (openssh_pid > 0) {
            ::kill(openssh_pid, SIGTERM);
            ::waitpid(openssh_pid, nullptr, 0);
        }
        window = {};
        ours.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

Agents& agents() {
    static Agents instance;
    return instance;
}

void BM_SshAddListVsOpenSshAgent(benchmark::State& state) {
    Agents& a = agents();
    if (!a.error.empty()) return state.SkipWithError(a.error.c_str());
    std::vector<double> ours, openssh;
    bool failed = false;
    const auto list = [&](const std::filesystem::path& socket, std::vector<double>& into) {
        into.push_back(seconds_of([&] { failed |= run_with_agent({"ssh-add", "-L"}, socket.string()) != 0; }));
    };
    int round = 0;
    for (auto _ : state) {
        // Who goes first alternates, so neither side always finds the other's pages warm.
        if (round++ % 2 == 0) {
            list(a.ours->socket_path(), ours);
            list(a.openssh_socket, openssh);
        } else {
            list(a.openssh_socket, openssh);
            list(a.ours->socket_path(), ours);
        }
    }
    if (failed) return state.SkipWithError("ssh-add -L failed");
    state.counters["ours_ms"] = median(ours) * 1e3;
    state.counters["openssh_ms"] = median(openssh) * 1e3;
    state.counters["ratio"] = median(ours) / median(openssh);
}
BENCHMARK(BM_SshAddListVsOpenSshAgent)->Iterations(60)->Unit(benchmark::kMillisecond);

// Connect, ask for the identities, read the whole answer.
bool list_once(const std::filesystem::path& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    const std::uint8_t request[5] = {0, 0, 0, 1, 11};
    ok = ok && ::send(fd, request, sizeof request, MSG_NOSIGNAL) == 5;
    std::uint8_t header[4];
    ok = ok && ::recv(fd, header, 4, MSG_WAITALL) == 4;
    if (ok) {
        std::vector<std::uint8_t> answer(std::size_t{header[2]} << 8 | header[3]);
        ok = ::recv(fd, answer.data(), answer.size(), MSG_WAITALL) == static_cast<ssize_t>(answer.size()) &&
             answer[0] == 12;
    }
    ::close(fd);
    return ok;
}

void BM_ListRoundTripOurs(benchmark::State& state) {
    Agents& a = agents();
    if (!a.error.empty()) return state.SkipWithError(a.error.c_str());
    for (auto _ : state)
        if (!list_once(a.ours->socket_path())) return state.SkipWithError("no answer");
}
BENCHMARK(BM_ListRoundTripOurs)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ListRoundTripOpenSsh(benchmark::State& state) {
    Agents& a = agents();
    if (!a.error.empty()) return state.SkipWithError(a.error.c_str());
    for (auto _ : state)
        if (!list_once(a.openssh_socket)) return state.SkipWithError("no answer");
}
BENCHMARK(BM_ListRoundTripOpenSsh)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace kelvara

BENCHMARK_MAIN();
