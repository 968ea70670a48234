// What merging a vault changed on another computer costs on top of opening the vault file.
// Two 10,000-entry vaults share one salt and key and differ in 100 entries (50 edited on each
// side). Each round measures, alternating in one process: opening the file with the master
// password (the default Argon2id parameters of every vault: 64 MiB, 3 passes), reading the other
// computer's file with the session's key (no key derivation: decrypting and parsing, the same
// work as the second half of opening), and merging it against the base. The counters are
// medians over the rounds: merge_vs_open is the merge alone against opening (goal: at most
// 0.10), read_and_merge_vs_open the whole step a running session does.
//   build/release/bench/vault_merge_bench --benchmark_filter=MergeVsOpen
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "bench_entries.hpp"
#include "vault/vault_store.hpp"

namespace kelvara {
namespace {

double median(std::vector<double> values) {
    std::ranges::sort(values);
    return values[values.size() / 2];
}

void BM_MergeVsOpen(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / ("kelvara-merge-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto ours_path = dir / "vault.klv", theirs_path = dir / "other.klv";
    const int count = static_cast<int>(state.range(0));
    {
        auto vault = *create_vault(ours_path, "bench-master-password");
        for (int i = 0; i < count; ++i) vault.data.entries.push_back(bench::realistic_entry(i));
        (void)save_vault(vault);
        // The other computer's copy: the same file, 50 entries edited there.
        std::filesystem::copy_file(ours_path, theirs_path);
        auto other = *open_vault(theirs_path, "bench-master-password", std::nullopt, std::nullopt);
        for (int i = 0; i < 50; ++i) {
            other.data.entries[static_cast<std::size_t>(i * 97)].title += " (dort)";
            other.data.entries[static_cast<std::size_t>(i * 97)].updated += 100000;
        }
        (void)save_vault(other);
    }
    auto session = *open_vault(ours_path, "bench-master-password", std::nullopt, std::nullopt);
    for (int i = 0; i < 50; ++i) {  // 50 other entries edited here
        Entry& e = session.data.entries[static_cast<std::size_t>(i * 97 + 13)];
        e.title += " (hier)";
        e.updated += 100000;
    }
    std::vector<double> open_ms, read_ms, merge_ms;
    using Clock = std::chrono::steady_clock;
    auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto opened = open_vault(ours_path, "bench-master-password", std::nullopt, std::nullopt);
        const auto t1 = Clock::now();
        auto version = open_version_with_key(theirs_path, session);
        if (!opened || !version) {
            state.SkipWithError("Tresor konnte nicht geöffnet werden");
            break;
        }
        const auto t2 = Clock::now();
        auto merged = merge_vaults(session.base, session.data, version->data, 1700200000);
        const auto t3 = Clock::now();
        if (!merged || merged->report.entries_taken != 50) {
            state.SkipWithError("Zusammenführen lieferte nicht die 50 Einträge von dort");
            break;
        }
        benchmark::DoNotOptimize(merged->data.entries.data());
        open_ms.push_back(ms(t1 - t0));
        read_ms.push_back(ms(t2 - t1));
        merge_ms.push_back(ms(t3 - t2));
    }
    if (!open_ms.empty()) {
        state.counters["open_ms"] = median(open_ms);
        state.counters["merge_ms"] = median(merge_ms);
        state.counters["read_ms"] = median(read_ms);
        state.counters["merge_vs_open"] = median(merge_ms) / median(open_ms);
        state.counters["read_and_merge_vs_open"] = (median(read_ms) + median(merge_ms)) / median(open_ms);
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_MergeVsOpen)->Arg(10000)->Iterations(9)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelvara

BENCHMARK_MAIN();
