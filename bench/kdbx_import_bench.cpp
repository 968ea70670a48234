// Importing a 10,000-entry KeePass database (KDBX 4, Argon2id 64 MiB) as a whole: reading the
// file, the key derivation, decryption, XML and the import plan, against that key derivation
// alone, and beside `keepassxc-cli ls -R` on the same file. Rounds alternate between the three;
// the medians are printed, with the load average before and after, since on a busy machine the
// two-lane key derivation loses more than the import's work beside it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "child_process.hpp"
#include "interchange/import_plan.hpp"
#include "interchange/kdbx_reader.hpp"
#include "interchange/kdbx_writer.hpp"
#include "platform/memory.hpp"
#include "timing.hpp"

namespace kelvara {
namespace {

constexpr int kEntries = 10000;
constexpr int kRounds = 15;
constexpr std::string_view kPassword = "bench-kdbx-password";

VaultData large_vault() {
    VaultData v;
    for (int p = 0; p < 20; ++p) v.projects.push_back({"p" + std::to_string(p), "Projekt " + std::to_string(p)});
    for (int i = 0; i < kEntries; ++i) {
        Entry e;
        e.id = "e" + std::to_string(i);
        e.title = "Konto " + std::to_string(i);
        e.username = "nutzer" + std::to_string(i) + "@example.org";
        e.url = "https://dienst" + std::to_string(i % 500) + ".example.org/login";
        e.password = *ProtectedSecret::protect("Pw-" + std::to_string(i * 7919) + "-Tulpe-Regen");
        e.notes = *ProtectedSecret::protect(i % 3 == 0 ? "Notiz zu Konto " + std::to_string(i) + "\nzweite Zeile" : "");
        e.tags = {"tag" + std::to_string(i % 7)};
        if (i % 4 != 0) e.project_id = "p" + std::to_string(i % 20);
        e.created = 1700000000 + i;
        e.updated = 1700100000 + i;
        v.entries.push_back(std::move(e));
    }
    return v;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

int run() {
    const std::string load_before = load_average();
    const auto dir = std::filesystem::temp_directory_path() / ("kelvara-kdbx-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / "large.kdbx";
    KdbxExportOptions options;  // Argon2id, 64 MiB, 3 passes, 2 lanes: the export's own default
    if (auto written = write_kdbx_export(path, large_vault(), kPassword, std::nullopt, options, 1800000000, true); !written) {
        std::fprintf(stderr, "export failed: %s\n", written.error().c_str());
        return 1;
    }
    std::vector<double> kdf, import, cli;
    std::size_t imported = 0;
    // Each measurement starts with the heap's free memory handed back, as the first import of a
    // session does; otherwise an import runs in pages that the rounds before it faulted in, which
    // on virtual machines with costly page faults hides most of the price of its memory.
    auto measure_kdf = [&] {
        platform::release_free_heap();
        auto bytes = read_secret_file(path, kdbx::kMaxFileSize);
        auto header = kdbx::parse_outer_header(bytes->bytes());
        auto composite = kdbx::composite_key(kPassword, nullptr);
        kdf.push_back(bench::seconds_of([&] { benchmark::DoNotOptimize(kdbx::transform_key(*composite, header->kdf)); }));
    };
    auto measure_import = [&] {
        platform::release_free_heap();
        import.push_back(bench::seconds_of([&] {
            auto source = read_secret_file(path, kdbx::kMaxFileSize);
            auto data = import_kdbx(source->bytes(), kPassword, std::nullopt, 1800000000);
            if (!data) {
                std::fprintf(stderr, "import failed: %s\n", data.error().c_str());
                std::exit(1);
            }
            auto plan = plan_import(VaultData{}, std::move(*data));
            imported = plan->entries.size();
        }));
    };
    auto measure_cli = [&] {
        int status = -1;
        cli.push_back(bench::seconds_of([&] {
            auto out = test::run_program({"keepassxc-cli", "ls", "-q", "-R", path.string()}, std::string(kPassword) + "\n",
                                         std::chrono::seconds(120));
            status = out.status.value_or(-1);
        }));
        if (status != 0) {
            std::fprintf(stderr, "keepassxc-cli ls -R failed (%d)\n", status);
            std::exit(1);
        }
    };
    for (int round = 0; round < kRounds; ++round) {
        // The order turns each round, so no one of them always runs on a warm cache.
        switch (round % 3) {
            case 0: measure_kdf(), measure_import(), measure_cli(); break;
            case 1: measure_import(), measure_cli(), measure_kdf(); break;
            default: measure_cli(), measure_kdf(), measure_import(); break;
        }
    }
    // Where the import's time goes, once more in phases.
    {
        auto source = read_secret_file(path, kdbx::kMaxFileSize);
        auto composite = kdbx::composite_key(kPassword, nullptr);
        std::optional<kdbx::Decrypted> content;
        std::optional<ImportedData> data;
        const double decrypt = bench::seconds_of([&] { content = std::move(*kdbx::decrypt(source->bytes(), *composite)); });
        const double xml = bench::seconds_of([&] { data = std::move(*read_kdbx_content(*content, 1800000000)); });
        const double plan = bench::seconds_of([&] { benchmark::DoNotOptimize(plan_import(VaultData{}, std::move(*data))); });
        std::printf("  phases: decrypt with key derivation %.1f ms, XML to entries %.1f ms, plan %.1f ms (XML %zu bytes)\n",
                    decrypt * 1000, xml * 1000, plan * 1000, content->xml.size() - content->xml_at);
    }
    std::filesystem::remove_all(dir);
    const double k = bench::median(kdf), i = bench::median(import), c = bench::median(cli);
    std::printf("KDBX 4, %d entries (%zu imported), Argon2id 64 MiB t=3 p=2, median of %d rounds, load %s before, %s after\n",
                kEntries, imported, kRounds, load_before.c_str(), load_average().c_str());
    std::printf("  key derivation alone        %8.1f ms\n", k * 1000);
    std::printf("  Kelvara import (whole)      %8.1f ms  = %.2fx the key derivation\n", i * 1000, i / k);
    std::printf("  keepassxc-cli ls -R (whole) %8.1f ms  = %.2fx the key derivation\n", c * 1000, c / k);
    return 0;
}

}  // namespace
}  // namespace kelvara

int main() {
    kelvara::platform::share_one_heap();  // as the desktop program does
    return kelvara::run();
}
