#include "passwords/zxcvbn/zxcvbn.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvara {
namespace {

// Values of the JavaScript zxcvbn 4.4.2 with its clock set to 2024.
constexpr int kYear = 2024;

struct Known {
    std::string password;
    double guesses;
    std::string sequence;  // pattern(i,j) of the chosen matches
};

std::string describe(const ZxcvbnAnalysis& analysis) {
    std::string out;
    for (const auto& m : analysis.sequence) {
        if (!out.empty()) out += ' ';
        out += std::string(m.pattern) + "(" + std::to_string(m.i) + "," + std::to_string(m.j) + ")";
    }
    return out;
}

TEST(Zxcvbn, MatchesKnownReferenceValues) {
    const std::vector<Known> cases = {
        {"", 1, ""},
        {"x", 12, "bruteforce(0,0)"},
        {"password", 3, "dictionary(0,7)"},
        {"correcthorsebatterystaple", 273500327700640,
         "dictionary(0,6) dictionary(7,11) dictionary(12,18) dictionary(19,24)"},
        {"Tr0ub4dor&3", 100000000001, "bruteforce(0,10)"},
        {"P@ssw0rd", 17, "dictionary(0,7)"},
        {"J0hnSm1th", 15000, "dictionary(0,3) dictionary(4,8)"},
        {"drowssap", 5, "dictionary(0,7)"},
        {"zxcvbnm,./", 3889.0000000000005, "spatial(0,9)"},
        {"13.05.1987", 54021, "date(0,9)"},
        {"2015-06-04", 29201, "date(0,9)"},
        {"19870513", 13506, "date(0,7)"},
        {"abcdefgh", 33, "sequence(0,7)"},
        {"9753", 33, "sequence(0,3)"},
        {"aaaaaaa", 85, "repeat(0,6)"},
        {"abcabcabc", 40, "repeat(0,8)"},
        {"lLLll", 100001, "bruteforce(0,4)"},
        {"Passwort!", 94788, "dictionary(0,7) bruteforce(8,8)"},
        {"Müller1990", 100010000, "bruteforce(0,5) regex(6,9)"},
        // Outside the BMP a character is two code units, as in JavaScript.
        {"😀😀😀", 304, "repeat(0,5)"},
        // `.` of the repeat pattern stops at a line break.
        {"pass\nword", 12210000, "dictionary(0,3) bruteforce(4,8)"},
    };
    for (const auto& c : cases) {
        const auto analysis = zxcvbn_analyse(c.password, kYear);
        EXPECT_DOUBLE_EQ(analysis.guesses, c.guesses) << c.password;
        EXPECT_EQ(describe(analysis), c.sequence) << c.password;
    }
}

TEST(Zxcvbn, ReportsWhatMatched) {
    const auto leet = zxcvbn_analyse("P@ssw0rd", kYear);
    ASSERT_EQ(leet.sequence.size(), 1u);
    EXPECT_EQ(leet.sequence[0].dictionary, "passwords");
    EXPECT_TRUE(leet.sequence[0].l33t);

    const auto reversed = zxcvbn_analyse("drowssap", kYear);
    ASSERT_EQ(reversed.sequence.size(), 1u);
    EXPECT_TRUE(reversed.sequence[0].reversed);

    const auto walk = zxcvbn_analyse("zxcvbnm,./", kYear);
    ASSERT_EQ(walk.sequence.size(), 1u);
    EXPECT_EQ(walk.sequence[0].dictionary, "qwerty");
}

TEST(Zxcvbn, DatesAreScoredAgainstTheReferenceYear) {
    // 20 years is the smallest year space; beyond it the distance counts.
    EXPECT_DOUBLE_EQ(zxcvbn_analyse("13.05.1987", 2000).guesses, 20 * 365 * 4 + 1);
    EXPECT_DOUBLE_EQ(zxcvbn_analyse("13.05.1987", 2037).guesses, 50 * 365 * 4 + 1);
    EXPECT_DOUBLE_EQ(zxcvbn_guesses("13.05.1987"), zxcvbn_analyse("13.05.1987", zxcvbn_current_year()).guesses);
}

TEST(Zxcvbn, ScoreThresholds) {
    const std::vector<std::pair<double, int>> cases = {
        {1, 0},          {1004.9, 0},    {1005, 1},         {1000004, 1},  {1000005, 2},
        {100000004, 2},  {100000005, 3}, {10000000004, 3},  {10000000005, 4}, {1e300, 4},
    };
    for (const auto& [guesses, score] : cases) EXPECT_EQ(zxcvbn_score(guesses), score) << guesses;
}

TEST(Zxcvbn, FindsWordsOnlyInTheListThatHasThem) {
    // The reference also hits JavaScript's Object.prototype for "constructor" in every list and
    // scores those hits as NaN; here the English list's entry (rank 13589) counts.
    const auto analysis = zxcvbn_analyse("constructor", kYear);
    EXPECT_DOUBLE_EQ(analysis.guesses, 13590);
    ASSERT_EQ(analysis.sequence.size(), 1u);
    EXPECT_EQ(analysis.sequence[0].dictionary, "english_wikipedia");
}

TEST(Zxcvbn, IllFormedUtf8CountsAsReplacementCharacters) {
    EXPECT_DOUBLE_EQ(zxcvbn_analyse("pass\xFFword", kYear).guesses, zxcvbn_analyse("pass\uFFFDword", kYear).guesses);
    // A truncated sequence is one replacement character, not one per byte.
    EXPECT_DOUBLE_EQ(zxcvbn_analyse("ab\xE2\x82", kYear).guesses, zxcvbn_analyse("ab\uFFFD", kYear).guesses);
}

}  // namespace
}  // namespace kelvara
