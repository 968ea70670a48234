// Runs a fuzz target without a fuzzing engine: every seed file once, then a fixed number of
// deterministic mutations of the seeds (byte flips, insertions, deletions, splices). CI runs
// this under the sanitizers; the same target links unchanged against a coverage-guided engine.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: " << argv[0] << " <seed folder> [mutations]\n";
        return 2;
    }
    std::vector<std::string> seeds;
    for (const auto& file : std::filesystem::directory_iterator(argv[1])) {
        std::ifstream in(file.path(), std::ios::binary);
        seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (seeds.empty()) {
        std::cerr << "no seeds in " << argv[1] << "\n";
        return 2;
    }
    const long mutations = argc > 2 ? std::atol(argv[2]) : 20000;
    auto run = [](const std::string& input) {
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    };
    for (const auto& seed : seeds) run(seed);
    std::mt19937_64 rng(20261213);
    static const std::string kTokens[] = {"{", "}", "[", "]", "\"", ":", ",", "null", "true", "-1", "1e9", "\\u0000",
                                          "\\ud800", "=", "==", "\xff", "\xc3\xa4", "18446744073709551616"};
    for (long i = 0; i < mutations; ++i) {
        std::string input = seeds[rng() % seeds.size()];
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = input.empty() ? 0 : rng() % input.size();
            switch (rng() % 5) {
                case 0:
                    if (!input.empty()) input[at] = static_cast<char>(input[at] ^ (1 << (rng() % 8)));
                    break;
                case 1: input.insert(at, kTokens[rng() % std::size(kTokens)]); break;
                case 2: input.erase(at, 1 + rng() % 8); break;
                case 3: {
                    const auto& other = seeds[rng() % seeds.size()];
                    const std::size_t from = other.empty() ? 0 : rng() % other.size();
                    input.insert(at, other.substr(from, 1 + rng() % 64));
                    break;
                }
                default:
                    if (!input.empty()) input.resize(at);
            }
        }
        run(input);
    }
    std::cout << "ran " << seeds.size() << " seeds and " << mutations << " mutations\n";
    return 0;
}
