// Generation cost per result; every character or word is one draw from the system's random source.
#include <benchmark/benchmark.h>

#include "passwords/generator.hpp"

namespace {

// The length comes from the benchmark's argument, 20 or 128, so the two runs show how the cost
// grows with it.
void BM_RandomPassword(benchmark::State& state) {
    const kelvara::PasswordOptions options{.length = static_cast<std::size_t>(state.range(0))};
    for (auto _ : state) {
        auto password = kelvara::random_password(options);
        benchmark::DoNotOptimize(password.c_str());
    }
    // An item is one character: 1,000 iterations at length 20 count as 20,000.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RandomPassword)->Arg(20)->Arg(128);

void BM_RandomPassphrase(benchmark::State& state) {
    const kelvara::PassphraseOptions options{.word_count = static_cast<std::size_t>(state.range(0))};
    kelvara::eff_word_list();  // the one-time parse is measured separately
    for (auto _ : state) {
        auto phrase = kelvara::random_passphrase(options);
        benchmark::DoNotOptimize(phrase.c_str());
    }
}
BENCHMARK(BM_RandomPassphrase)->Arg(5)->Arg(12);

void BM_WordListParse(benchmark::State& state) {
    const auto& words = kelvara::eff_word_list();
    std::string text;
    // Rebuilds the list's text, one number, tab and word per line, with the same number
    // throughout.
    for (auto word : words) text.append("11111\t").append(word).append("\n");
    for (auto _ : state) {
        // Parses afresh each time, whereas eff_word_list would return the list already parsed.
        auto parsed = kelvara::detail::parse_word_list(text);
        benchmark::DoNotOptimize(parsed);
    }
}
BENCHMARK(BM_WordListParse);

}  // namespace

BENCHMARK_MAIN();
