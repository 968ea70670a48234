// File transfer throughput: 256 MiB up and down through RemoteSession's SFTP beside OpenSSH's
// sftp client, alternately in the same run against one test sshd on loopback with the same key
// (needs root for its test account, like the tests).
//
// Like for like: both sides keep one connection open across rounds, ours a RemoteSession and
// OpenSSH a ControlMaster that every `sftp -b` run joins, so OpenSSH's figure still holds its
// process start, a channel and the subsystem (a few ms of 256 MiB). Two OpenSSH masters, three
// ways of running sftp:
//   as shipped  its own defaults (cipher, MAC, key exchange; request size and count from the
//               server's limits@openssh.com); it does not put the file on disk before it is done
//   same terms  forced to the cipher and key exchange ours negotiates with this server, to our
//               request size and count, and with -f to what ours always does: the file on disk
//               before the transfer counts as done (the server's fsync@openssh.com after an
//               upload, fsync after a download)
//   unsynced    same terms without -f, to show what the sync costs
// Reported: medians of whole transfers in MiB/s, ratios = ours / OpenSSH's for each direction
// and mode (above 1: ours faster), and the interface side's longest gap between two drains
// while a transfer runs. Every OpenSSH run's exit status is checked; who goes first alternates.
// The one-minute load average before and after is reported beside them: on a shared machine
// the ratios of one run move by a quarter either way, so a figure counts only with its load.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include "platform/process.hpp"
#include "remote/remote.hpp"
#include "remote/sftp_channel.hpp"
#include "remote/sftp_paths.hpp"
#include "remote/ssh_keys.hpp"
#include "sshd_peer.hpp"
#include "util/base64.hpp"
#include "timing.hpp"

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

// One OpenSSH ControlMaster with the given extra options; sftp runs join it.
class OpenSshMaster {
public:
    OpenSshMaster(const test::TestSshd& sshd, const std::filesystem::path& dir, std::string name,
                  std::vector<std::string> terms)
        : socket_((dir / name).string()), terms_(std::move(terms)) {
        common_ = {"-F", "none", "-o", "BatchMode=yes", "-o", "UserKnownHostsFile=" + (dir / "known_hosts").string(),
                   "-o", "StrictHostKeyChecking=yes", "-i", (dir / "id_ed25519").string(), "-o",
                   "ControlPath=" + socket_};
        std::vector<std::string> argv{"ssh", "-M", "-N", "-p", std::to_string(sshd.port())};
        argv.insert(argv.end(), common_.begin(), common_.end());
        argv.insert(argv.end(), terms_.begin(), terms_.end());
        argv.push_back(std::string(test::TestSshd::kUser) + "@127.0.0.1");
        if (auto child = platform::spawn_process(argv)) pid_ = child->pid;
        for (int i = 0; i < 200 && pid_ > 0 && !check(); ++i) std::this_thread::sleep_for(50ms);
    }
    ~OpenSshMaster() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        (void)platform::wait_for_exit(pid_);
    }
    OpenSshMaster(const OpenSshMaster&) = delete;
    OpenSshMaster& operator=(const OpenSshMaster&) = delete;

    bool ready() const { return pid_ > 0 && check(); }

    // One batch command through the master; true when sftp exits with 0.
    bool sftp(const std::filesystem::path& dir, const std::string& command,
              const std::vector<std::string>& request_terms) const {
        test::write_file(dir / "batch", command + "\n");
        std::vector<std::string> argv{"sftp", "-q", "-b", (dir / "batch").string(), "-o", "ControlMaster=no"};
        argv.insert(argv.end(), common_.begin(), common_.end());
        argv.insert(argv.end(), request_terms.begin(), request_terms.end());
        argv.push_back(std::string(test::TestSshd::kUser) + "@127.0.0.1");
        auto child = platform::spawn_process(argv);
        return child && platform::wait_for_exit(child->pid) == 0;
    }

private:
    bool check() const {
        std::vector<std::string> argv{"ssh", "-O", "check"};
        argv.insert(argv.end(), common_.begin(), common_.end());
        argv.push_back("x");
        auto child = platform::spawn_process(argv);
        return child && platform::wait_for_exit(child->pid) == 0;
    }

    std::string socket_;
    std::vector<std::string> terms_;
    std::vector<std::string> common_;
    pid_t pid_ = -1;
};

double load_average() {
    std::ifstream in("/proc/loadavg");
    double one_minute = 0;
    in >> one_minute;
    return one_minute;
}

struct Figures {
    std::vector<double> up, down;
};

void BM_TransferVsOpenSshSftp(benchmark::State& state) {
    const double load_before = load_average();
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
    // What ours negotiates with this server and asks per request (see sftp_task and remote_worker).
    const OpenSshMaster shipped(sshd, dir.path(), "cm-shipped", {});
    const OpenSshMaster same(sshd, dir.path(), "cm-same",
                             {"-c", "chacha20-poly1305@openssh.com", "-o", "KexAlgorithms=curve25519-sha256"});
    if (!shipped.ready() || !same.ready()) {
        state.SkipWithError("OpenSSH ControlMaster did not start");
        return;
    }
    const std::vector<std::string> unsynced_requests{"-B", std::to_string(kSftpLargestChunk), "-R",
                                                     std::to_string(kSftpRequestsInFlight)};
    std::vector<std::string> our_requests = unsynced_requests;
    our_requests.push_back("-f");

    const std::string remote = remote_join(ours.home, "ziel.bin");
    const std::string source = (dir / "quelle.bin").string(), back = (dir / "zurück.bin").string();
    const auto clean = [&] {
        std::filesystem::remove(remote);
        std::filesystem::remove(back);
    };
    const auto seconds = [](Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); };
    Figures our, as_shipped, same_terms, unsynced;
    bool failed = false;
    const auto run_ours = [&] {
        clean();
        auto start = Clock::now();
        failed |= !ours.run(Upload{source, remote});
        our.up.push_back(seconds(start));
        start = Clock::now();
        failed |= !ours.run(Download{remote, back});
        our.down.push_back(seconds(start));
    };
    const auto run_openssh = [&](const OpenSshMaster& master, const std::vector<std::string>& requests, Figures& into) {
        clean();
        auto start = Clock::now();
        failed |= !master.sftp(dir.path(), "put " + source + " " + remote, requests);
        into.up.push_back(seconds(start));
        start = Clock::now();
        failed |= !master.sftp(dir.path(), "get " + remote + " " + back, requests);
        into.down.push_back(seconds(start));
    };
    int round = 0;
    for (auto _ : state) {
        if (round++ % 2 == 0) run_ours();
        run_openssh(shipped, {}, as_shipped);
        run_openssh(same, our_requests, same_terms);
        run_openssh(same, unsynced_requests, unsynced);
        if (round % 2 == 0) run_ours();
    }
    if (failed) {
        state.SkipWithError("a transfer failed");
        return;
    }
    const double mib = static_cast<double>(kSize >> 20);
    state.counters["up_MiBps"] = mib / median(our.up);
    state.counters["down_MiBps"] = mib / median(our.down);
    state.counters["shipped_sftp_up_MiBps"] = mib / median(as_shipped.up);
    state.counters["shipped_sftp_down_MiBps"] = mib / median(as_shipped.down);
    state.counters["same_sftp_up_MiBps"] = mib / median(same_terms.up);
    state.counters["same_sftp_down_MiBps"] = mib / median(same_terms.down);
    state.counters["shipped_up_ratio"] = median(as_shipped.up) / median(our.up);
    state.counters["shipped_down_ratio"] = median(as_shipped.down) / median(our.down);
    state.counters["same_up_ratio"] = median(same_terms.up) / median(our.up);
    state.counters["same_down_ratio"] = median(same_terms.down) / median(our.down);
    state.counters["unsynced_sftp_up_MiBps"] = mib / median(unsynced.up);
    state.counters["unsynced_sftp_down_MiBps"] = mib / median(unsynced.down);
    state.counters["unsynced_up_ratio"] = median(unsynced.up) / median(our.up);
    state.counters["unsynced_down_ratio"] = median(unsynced.down) / median(our.down);
    state.counters["longest_drain_gap_ms"] = ours.longest_gap_ms;
    state.counters["load_before"] = load_before;
    state.counters["load_after"] = load_average();
}
BENCHMARK(BM_TransferVsOpenSshSftp)->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace kelvara

BENCHMARK_MAIN();
