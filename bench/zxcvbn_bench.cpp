// Cost of the zxcvbn estimator: typical passwords, the first call in a process, and a whole
// short-lived process that scores one password the way the strength worker does.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "passwords/zxcvbn/zxcvbn.hpp"

extern char** environ;

namespace {

const std::vector<std::string> kPasswords = {
    "password",                    // top of the list
    "Sommer2024!",                 // word, year, symbol
    "correcthorsebatterystaple",   // passphrase
    "P@ssw0rd1985",                // l33t and year
    "qwertzuiop12345",             // keyboard walk and sequence
    "Xk9#mT2$vLq8!wZr",            // random, many l33t characters
    "Größe-Straße-2019",           // non-ASCII and date-like parts
    "k9'D/*4+wI|\"]w(imv5o*'}m7y]$KkcQj?2+,NTO1x_{!3O7|u-Co{*l/'Ur5*{h`v|n#:35 \"j&=$_j",  // 80 characters, worst case
};

void BM_Guesses(benchmark::State& state) {
    const std::string& password = kPasswords[static_cast<std::size_t>(state.range(0))];
    for (auto _ : state) benchmark::DoNotOptimize(kelvara::zxcvbn_guesses(password));
    state.SetLabel(std::to_string(password.size()) + " bytes");
}
BENCHMARK(BM_Guesses)->DenseRange(0, static_cast<int>(kPasswords.size()) - 1)->Unit(benchmark::kMicrosecond);

double g_first_call_seconds = 0;

// The first call pays for the page faults on the compiled-in word table.
void BM_FirstCallInProcess(benchmark::State& state) {
    for (auto _ : state) state.SetIterationTime(g_first_call_seconds);
}
BENCHMARK(BM_FirstCallInProcess)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

int run_self(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// A fresh process that exits at once, and one that first scores a password: the difference is
// what the estimator adds to each strength-worker start.
void BM_ProcessExitOnly(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(run_self({"zxcvbn_bench", "--exit"}));
}
BENCHMARK(BM_ProcessExitOnly)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ProcessScoringOnce(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(run_self({"zxcvbn_bench", "--score-once", "Sommer2024!"}));
}
BENCHMARK(BM_ProcessScoringOnce)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--exit") return 0;
    if (argc == 3 && std::string_view(argv[1]) == "--score-once") {
        return kelvara::zxcvbn_score(kelvara::zxcvbn_guesses(argv[2])) >= 0 ? 0 : 1;
    }
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(kelvara::zxcvbn_guesses("Sommer2024!"));
    g_first_call_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
