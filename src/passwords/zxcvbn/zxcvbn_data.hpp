#pragma once
// The compiled-in data of the zxcvbn estimator (generated into zxcvbn_data.cpp by
// scripts/gen-zxcvbn-data). Everything is constant, so nothing is built at start.
#include <cstddef>
#include <cstdint>

namespace kelvara::zxcvbn_data {

// Frequency lists, in the reference's order; the index is what kWordEntries stores.
inline constexpr const char* kDictionaryNames[] = {"passwords",   "english_wikipedia", "female_names",
                                                   "surnames",    "us_tv_and_film",    "male_names"};

// All dictionary words, sorted byte-wise and concatenated: word k is
// kWordText[kWordOffsets[k] .. kWordOffsets[k + 1]). Words are lower-case printable ASCII.
extern const std::size_t kWordCount;
extern const char kWordText[];
extern const std::uint32_t kWordOffsets[];
// (dictionary index << 16) | rank, rank counted from 1.
extern const std::uint32_t kWordEntries[];

// String.prototype.toLowerCase for code points from U+0080 on whose lower-case form differs,
// sorted by `from`. The result is one or two UTF-16 code units.
struct LowerMapping {
    char32_t from;
    char16_t to[2];
    std::uint8_t size;
};
extern const std::size_t kLowerMappingCount;
extern const LowerMapping kLowerMappings[];

// A keyboard graph: for each ASCII key, up to 8 directions, each the unshifted and shifted
// character of the neighbouring key (0 where there is none).
struct AdjacencyGraph {
    const unsigned char (*neighbours)[16];
    int directions;
    int key_count;        // keys in the graph: the starting positions of a walk
    int neighbour_count;  // sum of the degrees of all keys
};
// qwerty, dvorak, keypad, mac_keypad.
extern const AdjacencyGraph kGraphs[4];

}  // namespace kelvara::zxcvbn_data
