// kill -9 in the middle of saving: a child process saves a 10,000-entry vault over and over,
// each save a new generation written into its first and last entry; it is killed at a random
// moment, and the vault must then open with either the last generation the child reported
// saved or the one it was writing, complete and consistent.
// Usage: vault_crash_soak [KILLS]   (default 1000; the saver mode is internal)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "child_process.hpp"
#include "test_support.hpp"
#include "vault/vault_store.hpp"

namespace {

using namespace kelvara;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPassword = "soak-passwort";
constexpr std::size_t kEntries = 10'000;

std::string generation_title(long n) { return "gen-" + std::to_string(n); }

// Saves forever; every save's generation is announced before and confirmed after.
int run_saver(const fs::path& path) {
    auto vault = open_vault(path, kPassword, std::nullopt, acquire_vault_lock(path).value());
    if (!vault) return 1;
    long generation = std::stol(vault->data.entries.front().title.substr(4));
    std::printf("ready %ld\n", generation);
    std::fflush(stdout);
    for (;;) {
        ++generation;
        vault->data.entries.front().title = generation_title(generation);
        vault->data.entries.back().title = generation_title(generation);
        std::printf("saving %ld\n", generation);
        std::fflush(stdout);
        if (!save_vault(*vault)) return 1;
        std::printf("saved %ld\n", generation);
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--saver") return run_saver(argv[2]);
    const long kills = argc > 1 ? std::atol(argv[1]) : 1000;
    test::TempDir dir;
    const fs::path path = dir / "vault.klv";
    {
        auto vault = create_vault(path, kPassword, test::kFastKdf);
        if (!vault) return 1;
        for (std::size_t i = 0; i < kEntries; ++i) {
            Entry entry = test::make_entry("id-" + std::to_string(i), "Eintrag " + std::to_string(i),
                                           "passwort-" + std::to_string(i));
            entry.username = "nutzer" + std::to_string(i);
            entry.url = "https://login" + std::to_string(i) + ".example";
            vault->data.entries.push_back(std::move(entry));
        }
        vault->data.entries.front().title = vault->data.entries.back().title = generation_title(0);
        if (!save_vault(*vault)) return 1;
    }

    std::mt19937_64 rng(std::random_device{}());
    long old_content = 0, new_content = 0, during_save = 0, failures = 0;
    const auto started = std::chrono::steady_clock::now();
    for (long round = 0; round < kills; ++round) {
        auto saver = test::ChildProcess::spawn({"/proc/self/exe", "--saver", path.string()}, {.out = true});
        const auto ready = saver ? test::read_line(saver->out_fd(), 60s) : std::nullopt;
        if (!ready || !ready->starts_with("ready ")) {
            std::fprintf(stderr, "saver did not start\n");
            return 1;
        }
        // Somewhere within the next few saves.
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
        ::kill(saver->pid(), SIGKILL);
        saver->wait_for(10s);
        // The old content: the last save reported done, or what the saver found.
        long old_generation = std::stol(ready->substr(6)), writing = -1;
        while (auto line = test::read_line(saver->out_fd(), 1s)) {
            if (line->starts_with("saving ")) writing = std::stol(line->substr(7));
            if (line->starts_with("saved ")) old_generation = std::stol(line->substr(6));
        }
        const bool killed_while_saving = writing > old_generation;
        if (killed_while_saving) ++during_save;

        auto reopened = open_vault(path, kPassword, std::nullopt, std::nullopt);
        bool ok = reopened && reopened->data.entries.size() == kEntries &&
                  reopened->data.entries.front().title == reopened->data.entries.back().title;
        if (ok) {
            const long found = std::stol(reopened->data.entries.front().title.substr(4));
            if (found == old_generation)
                ++old_content;
            else if (killed_while_saving && found == writing)
                ++new_content;
            else
                ok = false;
        }
        if (!ok) {
            ++failures;
            std::fprintf(stderr, "round %ld: vault unreadable or wrong (%s)\n", round,
                         reopened ? "inconsistent content" : reopened.error().text().c_str());
        }
        if ((round + 1) % 100 == 0)
            std::printf("%ld kills: %ld during a save, %ld old content, %ld new content, %ld failures\n", round + 1,
                        during_save, old_content, new_content, failures);
    }
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%ld of %ld reopened with old or new content (%ld kills landed during a save; %ld old, %ld new) "
                "in %.0f s\n", kills - failures, kills, during_save, old_content, new_content, seconds);
    return failures == 0 ? 0 : 1;
}
