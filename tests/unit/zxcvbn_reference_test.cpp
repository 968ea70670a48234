// Compares the estimator with the published JavaScript zxcvbn 4.4.2 on the committed corpus.
// The reference is installed with `npm ci` from a lock file pinning its checksum, into a folder
// next to the test binary, once.
#include "passwords/zxcvbn/zxcvbn.hpp"

#include <gtest/gtest.h>

#include "child_process.hpp"
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace kelvara {
namespace {

namespace fs = std::filesystem;

using RunResult = test::ProgramRun;
using test::run_tool;

// The link points to the running binary, so the folder is found whatever the working directory is.
// This needs Linux's /proc.
fs::path reference_dir() { return fs::read_symlink("/proc/self/exe").parent_path() / "zxcvbn-ref"; }

// Installs the reference unless a previous run finished doing so. Returns an error text, empty on
// success; sets `unreachable` when the registry cannot be reached at all.
std::string install_reference(const fs::path& dir, bool& unreachable) {
    const fs::path marker = dir / ".installed-zxcvbn-4.4.2";
    // The marker is written only after npm has succeeded, so an interrupted install is repeated.
    // The second check catches a node_modules folder that was deleted later.
    if (fs::exists(marker) && fs::exists(dir / "node_modules" / "zxcvbn" / "lib" / "main.js")) return {};
    const fs::path pinned = fs::path(KELVARA_TEST_DATA) / "zxcvbn_reference";
    fs::create_directories(dir);
    for (const char* file : {"package.json", "package-lock.json"}) {
        // Overwriting makes sure that npm ci works from the committed lock file and not from one
        // left by an earlier run.
        fs::copy_file(pinned / file, dir / file, fs::copy_options::overwrite_existing);
    }
    // One retry and 30 seconds per request keep a run without network from hanging for long.
    const std::vector<std::string> network = {"--fetch-retries=1", "--fetch-timeout=30000"};
    std::vector<std::string> args = {"npm",         "ci",       "--prefix",  dir.string(), "--ignore-scripts",
                                     "--no-audit",  "--no-fund", "--no-update-notifier"};
    args.insert(args.end(), network.begin(), network.end());
    const RunResult install = run_tool(args, true);
    // `unreachable` stays false here, so a missing npm fails the test instead of skipping it.
    if (!install.started) return "npm could not be started; scripts/setup-deps installs it";
    if (install.exit_code == 0) {
        std::ofstream(marker) << "ok\n";
        return {};
    }
    // Asked only after a failed install, to tell a missing network, which skips the test, from a
    // real failure such as a wrong checksum, which must show.
    std::vector<std::string> ping = {"npm", "ping"};
    ping.insert(ping.end(), network.begin(), network.end());
    unreachable = run_tool(ping, true).exit_code != 0;
    return "npm ci of the pinned zxcvbn 4.4.2 failed:\n" + install.output;
}

// Keeps empty lines, since the line numbers must match the reference output, but adds none after a
// final line break: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> read_lines(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

TEST(ZxcvbnReference, CorpusAgreesWithPublishedZxcvbn) {
    const fs::path dir = reference_dir();
    bool unreachable = false;
    const std::string error = install_reference(dir, unreachable);
    if (!error.empty() && unreachable) {
        GTEST_SKIP() << "The npm registry cannot be reached, so the reference zxcvbn 4.4.2 cannot be installed.\n"
                     << error;
    }
    ASSERT_TRUE(error.empty()) << error;

    const fs::path corpus = fs::path(KELVARA_TEST_DATA) / "zxcvbn_corpus.txt";
    const fs::path script = fs::path(KELVARA_TEST_DATA) / "zxcvbn_reference" / "reference.js";
    const RunResult reference = run_tool({"node", script.string(), dir.string(), corpus.string()}, false);
    ASSERT_TRUE(reference.started) << "node could not be started; scripts/setup-deps installs it";
    ASSERT_EQ(reference.exit_code, 0) << reference.output;

    const std::vector<std::string> passwords = read_lines(corpus);
    // A truncated or empty corpus would otherwise pass with little or nothing compared.
    ASSERT_GE(passwords.size(), 2000u);
    std::istringstream expected(reference.output);
    int mismatches = 0;
    for (std::size_t k = 0; k < passwords.size(); ++k) {
        // Kept as text so that a failure shows the number just as the reference printed it.
        std::string guesses_text;
        int score = -1;
        ASSERT_TRUE(expected >> guesses_text >> score) << "reference output ends at line " << k + 1;
        const double reference_guesses = std::strtod(guesses_text.c_str(), nullptr);
        const double guesses = zxcvbn_guesses(passwords[k]);
        // The tolerance is relative: at 15000 reference guesses a difference of up to 0.015
        // passes. The score has no tolerance.
        const bool close = std::fabs(guesses - reference_guesses) <= 1e-6 * std::fabs(reference_guesses);
        // The increment runs only for a mismatch, and before the limit is checked. All are counted
        // but only the first 20 are printed: 25 mismatches give 20 messages, and the final check
        // reports 25.
        if ((!close || zxcvbn_score(guesses) != score) && ++mismatches <= 20) {
            ADD_FAILURE() << "line " << k + 1 << " \"" << passwords[k] << "\": guesses " << guesses << " score "
                          << zxcvbn_score(guesses) << ", reference " << guesses_text << " score " << score;
        }
    }
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace kelvara
