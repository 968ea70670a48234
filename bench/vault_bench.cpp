// Opening and saving vaults of realistic size, against the key derivation alone.
// Peak memory is measured in a forked child per run, so each figure stands on its own.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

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

Entry realistic_entry(int i) {
    Entry e;
    e.id = "3f1c2d4e-5a6b-4c7d-8e9f-" + std::to_string(100000000000 + i);
    e.title = "Konto " + std::to_string(i) + " bei Beispiel";
    e.kind = i % 5 == 0 ? EntryKind::Server : EntryKind::Login;
    e.username = "nutzer" + std::to_string(i) + "@example.org";
    e.password = *ProtectedSecret::protect("Xk9#mP2!vL" + std::to_string(i * 7919) + "qR");
    e.url = "https://login.example" + std::to_string(i % 300) + ".org/anmelden";
    if (i % 3 == 0) e.notes = *ProtectedSecret::protect("Sicherheitsfrage: erster Hund. Hinweis " + std::to_string(i));
    e.tags = {"privat", "web"};
    e.host = e.kind == EntryKind::Server ? "srv" + std::to_string(i) + ".example.org" : "";
    e.port = e.kind == EntryKind::Server ? 22 : 0;
    e.created = 1700000000 + i;
    e.updated = 1700000000 + i;
    return e;
}

// A vault of `count` entries with the default key-derivation parameters.
const std::filesystem::path& vault_with(int count) {
    static std::map<int, std::filesystem::path> made;
    auto& path = made[count];
    if (path.empty()) {
        path = bench_dir() / ("vault-" + std::to_string(count) + ".klv");
        auto vault = *create_vault(path, "bench-master-password");
        for (int i = 0; i < count; ++i) vault.data.entries.push_back(realistic_entry(i));
        vault.data.projects.push_back({"p", "Arbeit"});
        (void)save_vault(vault);
    }
    return path;
}

// Peak resident memory of a fresh process that opens the vault and nothing else.
double peak_rss_mib_of_open(const std::filesystem::path& path) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::execl("/proc/self/exe", "vault_bench", "--measure-open", path.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    char text[64] = {};
    (void)!::read(fds[0], text, sizeof text - 1);
    ::close(fds[0]);
    ::waitpid(child, nullptr, 0);
    return std::atof(text) / 1024.0;
}

int measure_open(const char* path) {
    auto vault = open_vault(path, "bench-master-password", std::nullopt, std::nullopt);
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("%ld\n", vault ? usage.ru_maxrss : -1L);
    return 0;
}

void BM_DeriveKeyDefault(benchmark::State& state) {
    Salt salt{};
    for (auto _ : state) benchmark::DoNotOptimize(derive_key("bench-master-password", salt, KdfParams{}, nullptr));
}
BENCHMARK(BM_DeriveKeyDefault)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenVault(benchmark::State& state) {
    const auto& path = vault_with(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto vault = open_vault(path, "bench-master-password", std::nullopt, std::nullopt);
        if (!vault) state.SkipWithError(vault.error().text().c_str());
    }
    state.counters["file_MiB"] = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
    state.counters["peak_rss_MiB"] = peak_rss_mib_of_open(path);
}
BENCHMARK(BM_OpenVault)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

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
        vault.data.entries.push_back(realistic_entry(next++));
        if (auto saved = save_vault(vault); !saved) state.SkipWithError(saved.error().text().c_str());
    }
}
BENCHMARK(BM_AddEntryAndSave)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelvara

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--measure-open") return kelvara::measure_open(argv[2]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(kelvara::bench_dir());
}
