// File transfer throughput: 256 MiB up and down through RemoteSession's SFTP against OpenSSH's
// sftp client (`sftp -b` with put and get), alternately in the same run against one test sshd
// on loopback with the same key (needs root for its test account, like the tests). Reported:
// medians of whole transfers in MiB/s and "ratio" = ours / OpenSSH's for each direction, plus
// the interface side's longest gap between two drains while a transfer runs.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "remote/remote.hpp"
#include "remote/sftp_paths.hpp"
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
constexpr std::size_t kSize = std::size_t{256} << 20;

KeyBlob blob_of_line(const std::string& line) {
    const auto start = line.find(' ') + 1;
    return *base64_decode(line.substr(start, line.find_first_of(" \n", start) - start));
}

// One session for all of our transfers, as a user keeps one open.
class Ours {
public:
    Ours(const test::TestSshd& sshd, const ImportedSshKey& key, const KeyBlob& host_key) {
        SessionRequest request;
        request.host = "127.0.0.1";
        request.user = test::TestSshd::kUser;
        request.port = sshd.port();
        request.login = KeyLogin{*ProtectedSecret::protect(key.private_key.view()), ProtectedSecret()};
        request.pinned_key = host_key;
        if (auto started = RemoteSession::start(std::move(request), {})) session_ = std::move(*started);
        if (session_ && session_->send(SftpJob{ListDir{"."}})) {
            if (auto listing = wait<Listing>()) home = listing->folder;
        }
    }

    bool run(SftpJob job) { return session_->send(std::move(job)) && wait<OperationDone>().has_value(); }

    std::string home;
    double longest_gap_ms = 0;

private:
    template <class T>
    std::optional<T> wait() {
        const auto deadline = Clock::now() + 300s;
        auto last = Clock::now();
        while (Clock::now() < deadline) {
            for (auto& event : session_->drain()) {
                if (auto* wanted = std::get_if<T>(&event)) return std::move(*wanted);
                if (std::holds_alternative<SessionError>(event) || std::holds_alternative<SessionClosed>(event))
                    return std::nullopt;
            }
            const auto now = Clock::now();
            longest_gap_ms = std::max(longest_gap_ms, std::chrono::duration<double, std::milli>(now - last).count());
            last = now;
            std::this_thread::sleep_for(1ms);  // a frame's drain, at most 1000 per second
        }
        return std::nullopt;
    }
    std::unique_ptr<RemoteSession> session_;
};

bool openssh_sftp(const test::TestSshd& sshd, const std::filesystem::path& dir, const std::string& command) {
    test::write_file(dir / "batch", command + "\n");
    std::vector<std::string> args{"sftp", "-q", "-b", (dir / "batch").string(), "-F", "none", "-o", "BatchMode=yes",
                                  "-o", "UserKnownHostsFile=" + (dir / "known_hosts").string(), "-o",
                                  "StrictHostKeyChecking=yes", "-i", (dir / "id_ed25519").string(), "-P",
                                  std::to_string(sshd.port()), std::string(test::TestSshd::kUser) + "@127.0.0.1"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, "sftp", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_TransferVsOpenSshSftp(benchmark::State& state) {
    test::TestSshd sshd;
    if (!sshd.running()) {
        state.SkipWithError(sshd.why_not().c_str());
        return;
    }
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    auto key = generate_key("bench", "");
    sshd.authorize(key->public_key);
    test::write_file(dir / "id_ed25519", std::string(key->private_key.view()));
    ::chmod((dir / "id_ed25519").c_str(), 0600);
    test::write_file(dir / "known_hosts", "[127.0.0.1]:" + std::to_string(sshd.port()) + " " + sshd.host_public_key());
    std::string content(kSize, '\0');
    randombytes_buf(content.data(), content.size());
    test::write_file(dir / "quelle.bin", content);
    content.clear();

    Ours ours(sshd, *key, blob_of_line(sshd.host_public_key()));
    if (ours.home.empty()) {
        state.SkipWithError("no SFTP through RemoteSession");
        return;
    }
    const std::string remote = remote_join(ours.home, "ziel.bin");
    std::vector<double> up, down, ssh_up, ssh_down;
    const auto seconds = [](Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); };
    for (auto _ : state) {
        std::filesystem::remove(remote);
        std::filesystem::remove(dir / "zurück.bin");
        auto start = Clock::now();
        if (!ours.run(Upload{(dir / "quelle.bin").string(), remote})) state.SkipWithError("upload failed");
        up.push_back(seconds(start));
        start = Clock::now();
        if (!ours.run(Download{remote, (dir / "zurück.bin").string()})) state.SkipWithError("download failed");
        down.push_back(seconds(start));

        std::filesystem::remove(remote);
        std::filesystem::remove(dir / "zurück.bin");
        start = Clock::now();
        if (!openssh_sftp(sshd, dir.path(), "put " + (dir / "quelle.bin").string() + " " + remote))
            state.SkipWithError("sftp put failed");
        ssh_up.push_back(seconds(start));
        start = Clock::now();
        if (!openssh_sftp(sshd, dir.path(), "get " + remote + " " + (dir / "zurück.bin").string()))
            state.SkipWithError("sftp get failed");
        ssh_down.push_back(seconds(start));
    }
    const double mib = static_cast<double>(kSize >> 20);
    state.counters["up_MiBps"] = mib / median(up);
    state.counters["down_MiBps"] = mib / median(down);
    state.counters["sftp_up_MiBps"] = mib / median(ssh_up);
    state.counters["sftp_down_MiBps"] = mib / median(ssh_down);
    state.counters["up_ratio"] = median(ssh_up) / median(up);
    state.counters["down_ratio"] = median(ssh_down) / median(down);
    state.counters["longest_drain_gap_ms"] = ours.longest_gap_ms;
}
BENCHMARK(BM_TransferVsOpenSshSftp)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace kelvara

BENCHMARK_MAIN();
