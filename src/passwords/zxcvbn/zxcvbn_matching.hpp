#pragma once
// The zxcvbn matchers. Each returns its matches sorted by (i, j), keeping the reference's order
// among equal positions: the minimum-guesses search breaks ties by that order, so it is part of
// the result.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "passwords/zxcvbn/zxcvbn_text.hpp"

namespace kelvara::zxcvbn_detail {

enum class Pattern : std::uint8_t { bruteforce, dictionary, spatial, repeat, sequence, regex, date };

struct Match {
    std::size_t i = 0;  // first code unit
    std::size_t j = 0;  // last code unit, inclusive
    double guesses = 0;
    Pattern pattern = Pattern::bruteforce;
    std::uint8_t source = 0;  // dictionary index (dictionary) or graph index (spatial)
    bool reversed = false;
    bool l33t = false;
};

struct Context {
    int reference_year;  // the reference scores years by their distance from the current year
};

using Matches = std::vector<Match>;

Matches dictionary_match(UnitView password);
Matches reverse_dictionary_match(UnitView password);
Matches l33t_match(UnitView password);
Matches spatial_match(UnitView password);
Matches repeat_match(UnitView password, const Context& context);
Matches sequence_match(UnitView password);
Matches regex_match(UnitView password, const Context& context);
Matches date_match(UnitView password, const Context& context);

// All matchers in the reference's order, sorted by (i, j) stably.
Matches omnimatch(UnitView password, const Context& context);

// Stable sort by (i, j).
void sort_matches(Matches& matches);

}  // namespace kelvara::zxcvbn_detail
