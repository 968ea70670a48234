// SSH key import and generation, against ssh-keygen doing the same bcrypt work.
// The headline: BM_ImportVsSshKeygen's "ratio" counter = our import of a 16-round encrypted key
// divided by (ssh-keygen -y -P pw on that key − ssh-keygen -y on an unencrypted key), medians of
// wall times measured alternately in the same run; ssh-keygen is timed as a whole process.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <vector>

#include "remote/ssh_keys.hpp"
#include "timing.hpp"

extern char** environ;

namespace kelvara {
namespace {

using bench::Clock;
using bench::median;
using bench::seconds_of;

std::filesystem::path bench_dir() {
    static const auto dir = [] {
        auto path = std::filesystem::temp_directory_path() / ("kelvara-ssh-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        return path;
    }();
    return dir;
}

// Runs a program with its output thrown away; false when it failed.
bool run_quietly(std::vector<std::string> args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::filesystem::path keygen_key(const std::string& name, const std::string& passphrase) {
    const auto path = bench_dir() / name;
    if (!std::filesystem::exists(path) &&
        !run_quietly({"ssh-keygen", "-q", "-t", "ed25519", "-a", "16", "-N", passphrase, "-f", path.string()}))
        std::fprintf(stderr, "ssh-keygen failed\n");
    return path;
}

void BM_ImportVsSshKeygen(benchmark::State& state) {
    const auto encrypted = keygen_key("encrypted", "pw");
    const auto plain = keygen_key("plain", "");
    std::vector<double> ours, keygen, floor;
    for (auto _ : state) {
        ours.push_back(seconds_of([&] {
            auto imported = import_key_file(encrypted, "pw");
            if (!imported) state.SkipWithError(imported.error().c_str());
            benchmark::DoNotOptimize(imported);
        }));
        keygen.push_back(seconds_of([&] { run_quietly({"ssh-keygen", "-y", "-P", "pw", "-f", encrypted.string()}); }));
        floor.push_back(seconds_of([&] { run_quietly({"ssh-keygen", "-y", "-f", plain.string()}); }));
    }
    const double our_median = median(ours), keygen_median = median(keygen), floor_median = median(floor);
    state.counters["ours_ms"] = our_median * 1e3;
    state.counters["ssh_keygen_ms"] = keygen_median * 1e3;
    state.counters["process_floor_ms"] = floor_median * 1e3;
    state.counters["ratio"] = our_median / std::max(keygen_median - floor_median, 1e-9);
}
BENCHMARK(BM_ImportVsSshKeygen)->Iterations(15)->Unit(benchmark::kMillisecond);

void BM_GenerateWithPassphrase(benchmark::State& state) {
    for (auto _ : state) {
        auto generated = generate_key("bench", "pw");
        if (!generated) state.SkipWithError(generated.error().c_str());
        benchmark::DoNotOptimize(generated);
    }
}
BENCHMARK(BM_GenerateWithPassphrase)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GenerateWithoutPassphrase(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(generate_key("bench", ""));
}
BENCHMARK(BM_GenerateWithoutPassphrase)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvara

BENCHMARK_MAIN();
