// Connecting to a shell prompt: our worker against OpenSSH's ssh with the same key and server,
// alternately in the same run against one test sshd (needs root for its test account, like the
// tests). Each figure is the median wall time from start to the first "$ " of the shell.
//   ours         RemoteSession (key login, pinned host key), a thread of the running program,
//                as the window starts it
//   as shipped   `ssh -tt -o BatchMode=yes -i key` as a whole process with its own defaults
//                (its key exchange prefers sntrup761x25519-sha512)
//   same terms   the same, forced to the key exchange, cipher and host key type ours negotiates
//                with this server
// OpenSSH pays its process start, which ours does not: `ssh_start_ms` is that start alone (`ssh
// -G`, which reads its options and exits), and `same_ratio_after_start` takes it off. Ratios are
// ours / OpenSSH's time: below 1, ours is faster.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <thread>

#include "platform/process.hpp"
#include "remote/remote.hpp"
#include "remote/ssh_keys.hpp"
#include "sshd_peer.hpp"
#include "util/base64.hpp"
#include "timing.hpp"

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

std::vector<std::string> ssh_arguments(const test::TestSshd& sshd, const std::string& key_file,
                                       const std::string& known_hosts, const std::vector<std::string>& terms) {
    std::vector<std::string> args{"ssh", "-F", "none", "-o", "BatchMode=yes", "-o", "UserKnownHostsFile=" + known_hosts,
                                  "-o", "StrictHostKeyChecking=yes", "-i", key_file, "-p", std::to_string(sshd.port())};
    args.insert(args.end(), terms.begin(), terms.end());
    args.push_back(std::string(test::TestSshd::kUser) + "@127.0.0.1");
    return args;
}

bool ssh_to_prompt(std::vector<std::string> args) {
    args.insert(args.begin() + 1, "-tt");
    auto child = platform::spawn_process(
        args, {.input = platform::ChildStream::Pipe, .output = platform::ChildStream::Pipe});
    if (!child) return false;
    bool prompt = false;
    std::string seen;
    const auto deadline = Clock::now() + 20s;
    while (!prompt && Clock::now() < deadline) {
        pollfd p{child->output.get(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t got = ::read(child->output.get(), buffer, sizeof buffer);
        if (got <= 0) break;
        seen.append(buffer, static_cast<std::size_t>(got));
        prompt = seen.find("$ ") != std::string::npos;
    }
    ::kill(child->pid, SIGTERM);
    (void)platform::wait_for_exit(child->pid);
    return prompt;
}

// OpenSSH's process start alone: it reads its options, prints them and exits.
bool ssh_start(std::vector<std::string> args) {
    args.insert(args.begin() + 1, "-G");
    auto child = platform::spawn_process(args);
    return child && platform::wait_for_exit(child->pid) == 0;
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
    const auto shipped = ssh_arguments(sshd, key_file.string(), (dir / "known_hosts").string(), {});
    const auto same = ssh_arguments(sshd, key_file.string(), (dir / "known_hosts").string(),
                                    {"-o", "KexAlgorithms=curve25519-sha256", "-c", "chacha20-poly1305@openssh.com",
                                     "-o", "HostKeyAlgorithms=ssh-ed25519"});
    std::vector<double> ours, as_shipped, same_terms, start_only;
    bool failed = false;
    const auto timed = [](std::vector<double>& into, auto&& run) {
        const auto start = Clock::now();
        const bool ok = run();
        into.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        return ok;
    };
    int round = 0;
    for (auto _ : state) {
        const bool ours_first = round++ % 2 == 0;
        if (ours_first) failed |= !timed(ours, [&] { return ours_to_prompt(sshd, *key, host_key); });
        failed |= !timed(as_shipped, [&] { return ssh_to_prompt(shipped); });
        failed |= !timed(same_terms, [&] { return ssh_to_prompt(same); });
        failed |= !timed(start_only, [&] { return ssh_start(same); });
        if (!ours_first) failed |= !timed(ours, [&] { return ours_to_prompt(sshd, *key, host_key); });
    }
    if (failed) {
        state.SkipWithError("no prompt in one of the rounds");
        return;
    }
    state.counters["ours_ms"] = median(ours) * 1e3;
    state.counters["shipped_ssh_ms"] = median(as_shipped) * 1e3;
    state.counters["same_ssh_ms"] = median(same_terms) * 1e3;
    state.counters["ssh_start_ms"] = median(start_only) * 1e3;
    state.counters["shipped_ratio"] = median(ours) / median(as_shipped);
    state.counters["same_ratio"] = median(ours) / median(same_terms);
    state.counters["same_ratio_after_start"] = median(ours) / (median(same_terms) - median(start_only));
}
BENCHMARK(BM_ConnectToPromptVsSsh)->Iterations(15)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelvara

BENCHMARK_MAIN();
