// Connecting to a shell prompt: our worker against OpenSSH's ssh with the same key and server.
// The headline: BM_ConnectToPromptVsSsh's "ratio" = median wall time from start to the first
// "$ " of the shell through RemoteSession (key login, pinned host key) divided by the same for
// `ssh -tt -o BatchMode=yes -i key` as a whole process, measured alternately in the same run
// against one test sshd (needs root for its test account, like the tests).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "remote/remote.hpp"
#include "remote/ssh_keys.hpp"
#include "sshd_peer.hpp"
#include "util/base64.hpp"
#include "timing.hpp"

extern char** environ;

namespace kelvara {
namespace {

using bench::Clock;
using bench::median;
using namespace std::chrono_literals;

KeyBlob blob_of_line(const std::string& line) {
    const auto start = line.find(' ') + 1;
    return *base64_decode(line.substr(start, line.find_first_of(" \n", start) - start));
}

bool ours_to_prompt(const test::TestSshd& sshd, const ImportedSshKey& key, const KeyBlob& host_key) {
    SessionRequest request;
    request.host = "127.0.0.1";
    request.user = test::TestSshd::kUser;
    request.port = sshd.port();
    request.login = KeyLogin{*ProtectedSecret::protect(key.private_key.view()), ProtectedSecret()};
    request.pinned_key = host_key;
    auto session = RemoteSession::start(std::move(request), {});
    if (!session) return false;
    std::string seen;
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
        for (auto& event : (*session)->drain()) {
            if (auto* output = std::get_if<TerminalOutput>(&event)) seen += output->bytes.view();
            if (std::holds_alternative<SessionClosed>(event)) return false;
        }
        if (seen.find("$ ") != std::string::npos) return true;
        std::this_thread::sleep_for(200us);
    }
    return false;
}

bool ssh_to_prompt(const test::TestSshd& sshd, const std::string& key_file, const std::string& known_hosts) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{"ssh", "-tt", "-F", "none", "-o", "BatchMode=yes", "-o", "UserKnownHostsFile=" + known_hosts,
                                  "-o", "StrictHostKeyChecking=yes", "-i", key_file, "-p", std::to_string(sshd.port()),
                                  std::string(test::TestSshd::kUser) + "@127.0.0.1"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, "ssh", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    bool prompt = false;
    std::string seen;
    const auto deadline = Clock::now() + 20s;
    while (spawned == 0 && !prompt && Clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t got = ::read(out[0], buffer, sizeof buffer);
        if (got <= 0) break;
        seen.append(buffer, static_cast<std::size_t>(got));
        prompt = seen.find("$ ") != std::string::npos;
    }
    ::close(in[1]);
    ::close(out[0]);
    if (spawned == 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    return prompt;
}

void BM_ConnectToPromptVsSsh(benchmark::State& state) {
    test::TestSshd sshd;
    if (!sshd.running()) {
        state.SkipWithError(sshd.why_not().c_str());
        return;
    }
    test::TempDir dir;
    auto key = generate_key("bench", "");
    sshd.authorize(key->public_key);
    const auto key_file = dir / "id_ed25519";
    test::write_file(key_file, std::string(key->private_key.view()));
    ::chmod(key_file.c_str(), 0600);
    test::write_file(dir / "known_hosts", "[127.0.0.1]:" + std::to_string(sshd.port()) + " " + sshd.host_public_key());
    const KeyBlob host_key = blob_of_line(sshd.host_public_key());
    std::vector<double> ours, theirs;
    for (auto _ : state) {
        auto start = Clock::now();
        if (!ours_to_prompt(sshd, *key, host_key)) state.SkipWithError("no prompt through RemoteSession");
        ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        start = Clock::now();
        if (!ssh_to_prompt(sshd, key_file.string(), (dir / "known_hosts").string()))
            state.SkipWithError("no prompt through ssh");
        theirs.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.counters["ours_ms"] = median(ours) * 1e3;
    state.counters["ssh_ms"] = median(theirs) * 1e3;
    state.counters["ratio"] = median(ours) / median(theirs);
}
BENCHMARK(BM_ConnectToPromptVsSsh)->Iterations(15)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelvara

BENCHMARK_MAIN();
