// Opening and saving vaults of realistic size, against the key derivation alone.
// Peak memory is measured in a fresh child process per run, so each figure stands on its own.
// The headlines: BM_OpenVsKeyDerivation/10000 (open/kdf in wall time, medians; /1 in a fresh
// process per pair) and BM_FirstUnlockAsWholePrograms (start to opened against start to derived).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <vector>

#include "bench_entries.hpp"
#include "util/base64.hpp"
#include "vault/vault_file.hpp"
#include "vault/vault_store.hpp"

namespace kelvara {
namespace {

std::filesystem::path bench_dir() {
    static const auto dir = [] {
        auto path = std::filesystem::temp_directory_path() / ("kelvara-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        return path;
    }();
    return dir;
}

// A vault of `count` entries with the default key-derivation parameters.
const std::filesystem::path& vault_with(int count) {
    static std::map<int, std::filesystem::path> made;
    auto& path = made[count];
    if (path.empty()) {
        path = bench_dir() / ("vault-" + std::to_string(count) + ".klv");
        auto vault = *create_vault(path, "bench-master-password");
        for (int i = 0; i < count; ++i) vault.data.entries.push_back(bench::realistic_entry(i));
        vault.data.projects.push_back({"p", "Arbeit"});
        (void)save_vault(vault);
    }
    return path;
}

double seconds_of(const timespec& a, const timespec& b) {
    return static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) * 1e-9;
}

// Wall time and CPU time of the whole process: every thread counts, the decryption thread too.
struct Clocks {
    timespec wall{}, cpu{};
    static Clocks now() {
        Clocks c;
        ::clock_gettime(CLOCK_MONOTONIC, &c.wall);
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c.cpu);
        return c;
    }
};

struct PairSample {
    double kdf_wall = 0, open_wall = 0, kdf_cpu = 0, open_cpu = 0;
    bool ok = false;
};

// The key derivation alone and a whole open, back to back in the given order. Dropping the
// opened vault is not part of opening it.
PairSample time_pair(const std::filesystem::path& path, bool kdf_first) {
    PairSample sample;
    bool ok = true;
    auto kdf = [&] {
        const Salt salt{};
        const auto start = Clocks::now();
        auto key = derive_key("bench-master-password", salt, KdfParams{}, nullptr);
        const auto end = Clocks::now();
        ok = ok && key.has_value();
        sample.kdf_wall = seconds_of(start.wall, end.wall);
        sample.kdf_cpu = seconds_of(start.cpu, end.cpu);
    };
    auto open = [&] {
        const auto start = Clocks::now();
        auto vault = open_vault(path, "bench-master-password", std::nullopt, std::nullopt);
        const auto end = Clocks::now();
        ok = ok && vault.has_value();
        sample.open_wall = seconds_of(start.wall, end.wall);
        sample.open_cpu = seconds_of(start.cpu, end.cpu);
    };
    if (kdf_first) {
        kdf();
        open();
    } else {
        open();
        kdf();
    }
    sample.ok = ok;
    return sample;
}

// Runs this program again with `args` and returns what it printed.
std::string run_child(std::initializer_list<const char*> args) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    std::vector<char*> argv{const_cast<char*>("vault_bench")};
    for (const char* arg : args) argv.push_back(const_cast<char*>(arg));
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::execv("/proc/self/exe", argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string text;
    char chunk[256];
    for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ::waitpid(child, nullptr, 0);
    return text;
}

// Peak resident memory of a fresh process that opens the vault and nothing else.
double peak_rss_mib_of_open(const std::filesystem::path& path) {
    return std::atof(run_child({"--measure-open", path.c_str()}).c_str()) / 1024.0;
}

int measure_open(const char* path) {
    auto vault = open_vault(path, "bench-master-password", std::nullopt, std::nullopt);
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("%ld\n", vault ? usage.ru_maxrss : -1L);
    return 0;
}

// The key derivation of the vault at `path` alone, as a program that does nothing else. Both
// this and open_only end the process the moment they are done: the figure is start to opened
// (or derived), not the clean-up after it.
int derive_only(const char* path) {
    auto file = read_secret_file(path, kMaxVaultFileSize);
    if (!file) ::_exit(1);
    auto envelope = parse_vault_envelope(file->view());
    if (!envelope) ::_exit(1);
    auto salt = base64_decode(envelope->salt);
    ::_exit(salt && derive_key("bench-master-password", *salt, envelope->params, nullptr) ? 0 : 1);
}

int open_only(const char* path) {
    ::_exit(open_vault(path, "bench-master-password", std::nullopt, std::nullopt) ? 0 : 1);
}

int measure_pair(const char* path, const char* order) {
    const auto s = time_pair(path, std::string_view(order) == "kdf-first");
    std::printf("%d %.9f %.9f %.9f %.9f\n", s.ok ? 1 : 0, s.kdf_wall, s.open_wall, s.kdf_cpu, s.open_cpu);
    return 0;
}

PairSample pair_in_child(const std::filesystem::path& path, bool kdf_first) {
    const std::string text = run_child({"--measure-pair", path.c_str(), kdf_first ? "kdf-first" : "open-first"});
    PairSample s;
    int ok = 0;
    if (std::sscanf(text.c_str(), "%d %lf %lf %lf %lf", &ok, &s.kdf_wall, &s.open_wall, &s.kdf_cpu, &s.open_cpu) == 5)
        s.ok = ok == 1;
    return s;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Opening a vault against the key derivation it contains, at the default parameters (64 MiB).
// Each iteration times both back to back, alternating which goes first, so a busy machine
// slows both alike; figures are medians over the iterations, in wall time and in CPU time of
// the whole process. Second argument 1: each pair runs in a fresh process, like the first
// unlock after starting the program (no heap left over from an earlier open).
void BM_OpenVsKeyDerivation(benchmark::State& state) {
    const auto& path = vault_with(static_cast<int>(state.range(0)));
    const bool fresh_process = state.range(1) != 0;
    std::vector<double> kdf_wall, open_wall, kdf_cpu, open_cpu, ratios;
    bool kdf_first = true;
    for (auto _ : state) {
        const auto s = fresh_process ? pair_in_child(path, kdf_first) : time_pair(path, kdf_first);
        if (!s.ok) {
            state.SkipWithError("Öffnen oder Schlüsselableitung fehlgeschlagen");
            break;
        }
        kdf_first = !kdf_first;
        kdf_wall.push_back(s.kdf_wall);
        open_wall.push_back(s.open_wall);
        kdf_cpu.push_back(s.kdf_cpu);
        open_cpu.push_back(s.open_cpu);
        ratios.push_back(s.open_wall / s.kdf_wall);
        state.SetIterationTime(s.open_wall);
    }
    if (open_wall.empty()) return;
    state.counters["kdf_ms"] = median(kdf_wall) * 1e3;
    state.counters["open_ms"] = median(open_wall) * 1e3;
    state.counters["open/kdf"] = median(open_wall) / median(kdf_wall);
    state.counters["pair_ratio"] = median(ratios);
    state.counters["kdf_cpu_ms"] = median(kdf_cpu) * 1e3;
    state.counters["open_cpu_ms"] = median(open_cpu) * 1e3;
    state.counters["cpu_ratio"] = median(open_cpu) / median(kdf_cpu);
    state.counters["peak_rss_MiB"] = peak_rss_mib_of_open(path);
}
BENCHMARK(BM_OpenVsKeyDerivation)
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Iterations(21)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// What a child run of this program cost, from start to exit.
struct ChildCost {
    double wall = 0, system = 0, user = 0;
    long minor_faults = 0;
    bool ok = false;
};

ChildCost run_timed(const char* mode, const std::filesystem::path& path) {
    ChildCost cost;
    std::vector<char*> argv{const_cast<char*>("vault_bench"), const_cast<char*>(mode), const_cast<char*>(path.c_str()),
                            nullptr};
    timespec start{}, end{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    const pid_t child = ::fork();
    if (child == 0) {
        ::execv("/proc/self/exe", argv.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    if (child < 0 || ::wait4(child, &status, 0, &usage) != child) return cost;
    ::clock_gettime(CLOCK_MONOTONIC, &end);
    cost.wall = seconds_of(start, end);
    cost.system = static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) * 1e-6;
    cost.user = static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) * 1e-6;
    cost.minor_faults = usage.ru_minflt;
    cost.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return cost;
}

// The first unlock after start as whole programs: a fresh process that opens the vault and
// exits, against a fresh process that only derives its key with the same parameters and exits,
// alternately. Both pay the same process start and exit, so the ratio is what the vault adds.
void BM_FirstUnlockAsWholePrograms(benchmark::State& state) {
    const auto& path = vault_with(static_cast<int>(state.range(0)));
    std::vector<double> open_wall, derive_wall, open_system, derive_system, open_faults, derive_faults;
    bool failed = false;
    int round = 0;
    const auto record = [&](const char* mode, std::vector<double>& wall, std::vector<double>& system,
                            std::vector<double>& faults) {
        const ChildCost cost = run_timed(mode, path);
        failed |= !cost.ok;
        wall.push_back(cost.wall);
        system.push_back(cost.system);
        faults.push_back(static_cast<double>(cost.minor_faults));
    };
    for (auto _ : state) {
        const bool open_first = round++ % 2 == 0;
        if (open_first) record("--open", open_wall, open_system, open_faults);
        record("--derive", derive_wall, derive_system, derive_faults);
        if (!open_first) record("--open", open_wall, open_system, open_faults);
    }
    if (failed) return state.SkipWithError("Öffnen oder Schlüsselableitung fehlgeschlagen");
    state.counters["open_ms"] = median(open_wall) * 1e3;
    state.counters["derive_ms"] = median(derive_wall) * 1e3;
    state.counters["ratio"] = median(open_wall) / median(derive_wall);
    state.counters["open_sys_ms"] = median(open_system) * 1e3;
    state.counters["derive_sys_ms"] = median(derive_system) * 1e3;
    state.counters["open_faults"] = median(open_faults);
    state.counters["derive_faults"] = median(derive_faults);
}
BENCHMARK(BM_FirstUnlockAsWholePrograms)->Arg(10000)->Iterations(21)->Unit(benchmark::kMillisecond)->UseRealTime();

// Opening alone at other sizes; process CPU so the decryption thread counts too.
void BM_OpenVault(benchmark::State& state) {
    const auto& path = vault_with(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto vault = open_vault(path, "bench-master-password", std::nullopt, std::nullopt);
        if (!vault) state.SkipWithError(vault.error().text().c_str());
    }
    state.counters["file_MiB"] = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
    state.counters["peak_rss_MiB"] = peak_rss_mib_of_open(path);
}
BENCHMARK(BM_OpenVault)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

void BM_SaveVault(benchmark::State& state) {
    const auto& path = vault_with(static_cast<int>(state.range(0)));
    auto vault = *open_vault(path, "bench-master-password", std::nullopt, std::nullopt);
    for (auto _ : state) {
        if (auto saved = save_vault(vault); !saved) state.SkipWithError(saved.error().text().c_str());
    }
}
BENCHMARK(BM_SaveVault)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Adding one entry to a large vault: the change plus its save.
void BM_AddEntryAndSave(benchmark::State& state) {
    const auto& path = vault_with(static_cast<int>(state.range(0)));
    auto vault = *open_vault(path, "bench-master-password", std::nullopt, std::nullopt);
    int next = 1000000;
    for (auto _ : state) {
        vault.data.entries.push_back(bench::realistic_entry(next++));
        if (auto saved = save_vault(vault); !saved) state.SkipWithError(saved.error().text().c_str());
    }
}
BENCHMARK(BM_AddEntryAndSave)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelvara

int main(int argc, char** argv) {
    kelvara::platform::share_one_heap();  // as the desktop program does
    if (argc == 3 && std::string_view(argv[1]) == "--measure-open") return kelvara::measure_open(argv[2]);
    if (argc == 4 && std::string_view(argv[1]) == "--measure-pair") return kelvara::measure_pair(argv[2], argv[3]);
    if (argc == 3 && std::string_view(argv[1]) == "--open") return kelvara::open_only(argv[2]);
    if (argc == 3 && std::string_view(argv[1]) == "--derive") return kelvara::derive_only(argv[2]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(kelvara::bench_dir());
}
