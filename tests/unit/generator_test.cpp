/*
 * Checks the random generators from the bottom up: the sampler behind random_index first, then
 * passwords, the embedded word list, passphrases and finally the state object that picks between
 * the two modes. The sampler is tested exhaustively, by feeding it every possible word, so that
 * part has no chance in it. The other random results are drawn many times and checked for
 * properties that must hold in each draw, or for coverage that a correct generator misses with
 * negligible probability. Small helpers rebuild the allowed characters and take phrases apart, so
 * expectations do not come from the generator itself.
 */
#include "passwords/generator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <regex>
#include <set>
#include <string>

namespace kelvara {
namespace {

bool contains_any(std::string_view text, std::string_view characters) {
    return text.find_first_of(characters) != std::string_view::npos;
}

// Rebuilds the pool a class should have after the ambiguity filter, in the original order. With
// false the class comes back unchanged.
std::string filtered(std::string_view characters, bool avoid_ambiguous) {
    std::string kept;
    for (char c : characters)
        if (!avoid_ambiguous || kAmbiguousCharacters.find(c) == std::string_view::npos) kept.push_back(c);
    return kept;
}

// Over every possible word r, each result is accepted equally often and exactly
// 2^bits mod n words are rejected: the sampler has no modulo bias.
TEST(RandomIndex, WideningSampleIsExactlyUniformOverAllWords) {
    // Bounds start at 1 because the expectation 256 % n is undefined for 0, and end at 255, the
    // largest bound an 8-bit word can hold.
    for (unsigned n = 1; n <= 255; ++n) {
        std::vector<unsigned> hits(n, 0);
        unsigned rejected = 0;
        // The counter is wider than the word on purpose: a std::uint8_t would wrap from 255 to 0
        // and the loop would not end.
        for (unsigned r = 0; r <= 255; ++r) {
            auto v = detail::widening_sample<std::uint8_t, std::uint16_t>(static_cast<std::uint8_t>(r),
                                                                          static_cast<std::uint8_t>(n));
            // An empty result means the word was rejected and a caller has to draw another one.
            if (!v) {
                ++rejected;
                continue;
            }
            ASSERT_LT(*v, n);
            ++hits[*v];
        }
        // For n = 10, 256 % 10 = 6 words are rejected and the other 250 give each of the ten
        // results 25 times. For n = 128 nothing is rejected and each result appears twice.
        EXPECT_EQ(rejected, 256 % n) << n;
        EXPECT_TRUE(std::all_of(hits.begin(), hits.end(), [&](unsigned h) { return h == 256 / n; })) << n;
    }
    // Each bound takes a sweep over all 65536 words, so only a few are tried. For 40000 each
    // result appears once and 25536 words are rejected; for 3 each appears 21845 times.
    for (unsigned n : {3u, 1000u, 40000u, 65535u}) {
        std::vector<unsigned> hits(n, 0);
        for (unsigned r = 0; r <= 0xFFFF; ++r)
            if (auto v = detail::widening_sample<std::uint16_t, std::uint32_t>(static_cast<std::uint16_t>(r),
                                                                               static_cast<std::uint16_t>(n)))
                ++hits[*v];
        EXPECT_TRUE(std::all_of(hits.begin(), hits.end(), [&](unsigned h) { return h == 65536 / n; })) << n;
    }
}

TEST(RandomIndex, StaysBelowTheBoundForNarrowAndWideBounds) {
    EXPECT_EQ(random_index(1), 0u);
    // 0xFFFFFFFF is the last bound that fits in 32 bits and 0x100000000 the first that does not,
    // so both sides of that width are covered.
    for (std::uint64_t n : {2ULL, 7ULL, 0xFFFFFFFFULL, 0x100000000ULL, 0xFFFFFFFFFFFFFFFFULL})
        for (int i = 0; i < 200; ++i) EXPECT_LT(random_index(n), n);
    // Wide bounds really use the upper half of the range.
    bool high = false;
    // A result built from only 32 random bits could not exceed 0xFFFFFFFF. With a full 64-bit draw
    // nearly every attempt does, so 64 attempts are ample.
    for (int i = 0; i < 64 && !high; ++i) high = random_index(0xFFFFFFFFFFFFFFFFULL) > 0xFFFFFFFFULL;
    EXPECT_TRUE(high);
}

// Chi-square over the 26 symbols (the one class without ambiguous characters); the bound
// is far beyond chance (p < 1e-9 at 25 degrees of freedom), so only a real bias fails it.
TEST(RandomPassword, EveryPoolCharacterIsEquallyLikely) {
    PasswordOptions options{.length = 128, .lowercase = false, .uppercase = false, .digits = false, .symbols = true};
    std::map<char, int> counts;
    int total = 0;
    for (int i = 0; i < 200; ++i) {
        auto password = random_password(options);
        for (char c : password.view().substr(1)) ++counts[c];  // the first one is the class guarantee
        total += 127;
    }
    // A symbol that was never drawn has no key in the map and would silently drop out of the sum
    // below, so all 26 must be present first.
    ASSERT_EQ(counts.size(), 26u);
    // 200 passwords with 127 counted characters each give 25400 draws, or about 977 expected per
    // symbol.
    const double expected = total / 26.0;
    double chi2 = 0;
    for (auto [c, n] : counts) chi2 += (n - expected) * (n - expected) / expected;
    EXPECT_LT(chi2, 90.0);
}

TEST(RandomPassword, DefaultsCoverEveryClassAndAvoidAmbiguousCharacters) {
    const PasswordOptions defaults;
    EXPECT_EQ(defaults.length, 20u);
    // The repeats make a lost class guarantee visible. The filtered pool has 24 + 20 + 4 + 26 = 74
    // characters, so without the guarantee about a third of all 20-character passwords would
    // contain no digit.
    for (int i = 0; i < 300; ++i) {
        auto password = random_password(defaults);
        const std::string_view text = password.view();
        ASSERT_EQ(text.size(), 20u);
        EXPECT_TRUE(contains_any(text, kLowercaseClass));
        EXPECT_TRUE(contains_any(text, kUppercaseClass));
        EXPECT_TRUE(contains_any(text, kDigitClass));
        EXPECT_TRUE(contains_any(text, kSymbolClass));
        EXPECT_FALSE(contains_any(text, kAmbiguousCharacters)) << text;
    }
}

TEST(RandomPassword, FilteredClassSizes) {
    EXPECT_EQ(filtered(kLowercaseClass, true).size(), 24u);
    EXPECT_EQ(filtered(kUppercaseClass, true).size(), 20u);
    EXPECT_EQ(filtered(kDigitClass, true), "3479");
    EXPECT_EQ(filtered(kSymbolClass, true).size(), 26u);
    EXPECT_EQ(kAmbiguousCharacters.size(), 15u);
}

// Every class combination, with and without the ambiguity filter: only allowed characters,
// every enabled class present at full length, and at length 1 the first enabled class.
TEST(RandomPassword, ClassCombinations) {
    // Bit k of the mask stands for the class at index k. The order must match the one in which
    // random_password hands out its guaranteed characters, because the length 1 check relies on
    // it.
    const std::array<std::string_view, 4> classes = {kLowercaseClass, kUppercaseClass, kDigitClass, kSymbolClass};
    for (unsigned mask = 0; mask < 16; ++mask) {
        for (bool avoid : {false, true}) {
            PasswordOptions options{.length = 128,
                                    .lowercase = (mask & 1) != 0,
                                    .uppercase = (mask & 2) != 0,
                                    .digits = (mask & 4) != 0,
                                    .symbols = (mask & 8) != 0,
                                    .avoid_ambiguous = avoid};
            std::string allowed;
            for (unsigned k = 0; k < 4; ++k)
                if (mask & (1u << k)) allowed += filtered(classes[k], avoid);
            auto full = random_password(options);
            // Without any class the result is empty. Skipping the rest is also necessary, since
            // countr_zero(0) would return the bit width of the mask and index past the end of
            // classes.
            if (mask == 0) {
                EXPECT_TRUE(full.empty());
                continue;
            }
            ASSERT_EQ(full.size(), 128u);
            EXPECT_EQ(full.view().find_first_not_of(allowed), std::string_view::npos) << mask << avoid;
            for (unsigned k = 0; k < 4; ++k)
                if (mask & (1u << k)) {
                    EXPECT_TRUE(contains_any(full.view(), filtered(classes[k], avoid))) << mask;
                }

            options.length = 1;
            // The lowest set bit is the first enabled class: mask 12, digits and symbols, gives 2,
            // so the single character must be a digit.
            const unsigned first = static_cast<unsigned>(std::countr_zero(mask));
            for (int i = 0; i < 20; ++i) {
                auto one = random_password(options);
                ASSERT_EQ(one.size(), 1u);
                EXPECT_TRUE(contains_any(one.view(), filtered(classes[first], avoid))) << mask;
            }
        }
    }
}

TEST(RandomPassword, OnlyDigitsWithoutAmbiguousOnes) {
    PasswordOptions options{.length = 64, .lowercase = false, .uppercase = false, .digits = true, .symbols = false};
    std::set<char> seen;
    // 20 passwords of 64 characters are 1280 draws from four digits, so a fair generator
    // practically cannot leave one out.
    for (int i = 0; i < 20; ++i) {
        auto password = random_password(options);
        for (char c : password.view()) seen.insert(c);
    }
    EXPECT_EQ(seen, (std::set<char>{'3', '4', '7', '9'}));
}

TEST(RandomPassword, LengthTwoGuaranteesOnlyTheFirstTwoClassesInEitherOrder) {
    std::set<std::string> shapes;
    for (int i = 0; i < 200; ++i) {
        auto password = random_password({.length = 2});
        const std::string_view text = password.view();
        ASSERT_EQ(text.size(), 2u);
        std::string shape;
        for (char c : text) shape += kLowercaseClass.find(c) != std::string_view::npos ? 'l' : 'U';
        EXPECT_TRUE(shape == "lU" || shape == "Ul") << text;
        EXPECT_FALSE(contains_any(text, kUppercaseClass) && contains_any(text, kDigitClass));
        shapes.insert(shape);
    }
    EXPECT_EQ(shapes.size(), 2u);  // the shuffle moves the guaranteed characters
}

TEST(RandomPassword, EmptyResults) {
    EXPECT_TRUE(random_password({.length = 0}).empty());
    EXPECT_TRUE(random_password({.length = 20, .lowercase = false, .uppercase = false, .digits = false,
                                 .symbols = false})
                    .empty());
}

TEST(RandomPassword, LengthsAcrossTheSliderRange) {
    // 500 comes back at full length, so random_password does not cap the length itself.
    for (std::size_t length : {std::size_t{1}, std::size_t{6}, std::size_t{3}, std::size_t{128}, std::size_t{500}})
        EXPECT_EQ(random_password({.length = length}).size(), length);
}

TEST(WordList, ParsesThePublishedList) {
    const auto& words = eff_word_list();
    // 7776 is 6 to the power of 5, one word for each result of five dice rolls.
    ASSERT_EQ(words.size(), 7776u);
    EXPECT_EQ(words.front(), "abacus");
    EXPECT_EQ(words.back(), "zoom");
    EXPECT_EQ(&eff_word_list(), &words);  // parsed once, shared
    int hyphenated = 0;
    for (auto word : words) {
        EXPECT_GE(word.size(), 3u);
        EXPECT_LE(word.size(), 9u);
        // The hyphen has to be allowed for the few compound words counted below, such as
        // drop-down.
        EXPECT_EQ(word.find_first_not_of("abcdefghijklmnopqrstuvwxyz-"), std::string_view::npos) << word;
        hyphenated += word.find('-') != std::string_view::npos;
    }
    EXPECT_EQ(hyphenated, 4);
    EXPECT_NE(std::find(words.begin(), words.end(), "drop-down"), words.end());
}

TEST(WordList, DefectiveTextsAreRefused) {
    std::string list;
    // Each line is 12 bytes long, and the edits below depend on that. Every line has the same
    // number and word, so the parser evidently accepts duplicates.
    for (std::size_t i = 0; i < kWordListSize; ++i) list += "11111\tword\r\n";
    auto parsed = detail::parse_word_list(list);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->back(), "word");  // carriage return dropped, no empty line after the last feed

    // Too many lines give the same error as too few; cutting the first 12 bytes in the next check
    // removes exactly one line.
    EXPECT_EQ(detail::parse_word_list(list + "12345\textra\n").error(), "Incomplete embedded EFF wordlist");
    EXPECT_EQ(detail::parse_word_list(std::string_view(list).substr(12)).error(), "Incomplete embedded EFF wordlist");
    std::string without_tab = list;
    // The 11 bytes replaced are the first line up to its carriage return. The line feed stays, so
    // the line count is right and only the tab is missing.
    without_tab.replace(0, 11, "11111 word ");
    EXPECT_EQ(detail::parse_word_list(without_tab).error(), "Invalid embedded EFF wordlist");
    // The extra feed adds an empty line without a tab. The expected error is the one for a bad
    // line, not the one for a wrong count.
    EXPECT_EQ(detail::parse_word_list(list + "\n").error(), "Invalid embedded EFF wordlist");
}

// Keeps empty parts, and a text without the separator comes back as one part. The separator must
// not be empty: find would match at pos each time and the loop would never advance.
std::vector<std::string> split(std::string_view text, std::string_view separator) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    for (std::size_t at; (at = text.find(separator, pos)) != std::string_view::npos; pos = at + separator.size())
        parts.emplace_back(text.substr(pos, at - pos));
    parts.emplace_back(text.substr(pos));
    return parts;
}

bool in_list(std::string_view word) {
    // Built on the first call and kept. It holds views into the shared word list, not copies, so
    // it depends on that list staying alive.
    static const std::set<std::string_view> words(eff_word_list().begin(), eff_word_list().end());
    return words.contains(word);
}

TEST(RandomPassphrase, DefaultShapeWithNumber) {
    const PassphraseOptions defaults;
    EXPECT_EQ(defaults.separator, "-");
    EXPECT_EQ(defaults.word_count, 5u);
    // The optional group lets a hyphenated list word count as one: "Abacus-Drop-down-Zoom-42"
    // matches as three words and a number. Capitals and the number are not requested below, so the
    // match also proves both are on by default.
    const std::regex shape("^([A-Z][a-z]*(-[a-z]+)?-){3}[1-9][0-9]$");
    std::set<int> numbers;
    // There are 90 numbers from 10 to 99. After 3000 draws the chance that any of them is still
    // unseen is far below one in a billion.
    for (int i = 0; i < 3000; ++i) {
        auto phrase = random_passphrase({.separator = "-", .word_count = 3});
        const std::string text(phrase.view());
        ASSERT_TRUE(std::regex_match(text, shape)) << text;
        numbers.insert(std::stoi(text.substr(text.size() - 2)));
    }
    EXPECT_EQ(*numbers.begin(), 10);
    EXPECT_EQ(*numbers.rbegin(), 99);
    EXPECT_EQ(numbers.size(), 90u);
}

// Capitalisation touches only the first letter of each list word, hyphenated ones included.
TEST(RandomPassphrase, WordsComeFromTheListAndOnlyTheirFirstLetterChanges) {
    for (bool capitalize : {false, true}) {
        for (int i = 0; i < 300; ++i) {
            // This separator occurs in no list word. With "-" the split below would cut hyphenated
            // words in two and the count would be wrong.
            auto phrase = random_passphrase({.separator = " + ", .word_count = 12, .capitalize = capitalize,
                                             .append_number = false});
            const auto words = split(phrase.view(), " + ");
            ASSERT_EQ(words.size(), 12u);
            for (std::string word : words) {
                EXPECT_EQ(word[0] >= 'A' && word[0] <= 'Z', capitalize) << word;
                // Only the first letter is lowered before the lookup, so a capital anywhere else,
                // such as after a hyphen, makes the word unknown and fails the test.
                word[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(word[0])));
                EXPECT_TRUE(in_list(word)) << word;
            }
        }
    }
}

TEST(RandomPassphrase, EmptySeparatorJoinsDirectly) {
    auto phrase = random_passphrase({.separator = "", .word_count = 4});
    const std::string_view text = phrase.view();
    // With nothing between the words, the capitals are the only trace of where each one starts, so
    // four capitals stand for four words.
    EXPECT_EQ(std::count_if(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; }), 4);
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(text[text.size() - 1])));
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(text[text.size() - 2])));
    EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(text[text.size() - 3])));
    // The shortest list word has three letters, so four words and a two-digit number need at least
    // 14 characters.
    EXPECT_GE(text.size(), 4u * 3 + 2);
}

TEST(RandomPassphrase, ZeroWordsIsEmptyEvenWithNumber) {
    EXPECT_TRUE(random_passphrase({.word_count = 0, .append_number = true}).empty());
}

TEST(GeneratorState, GeneratesInTheChosenMode) {
    GeneratorState state;
    EXPECT_FALSE(state.word_mode);
    state.generate();
    EXPECT_EQ(state.result.size(), 20u);
    state.word_mode = true;
    state.passphrase.separator = "_";
    state.generate();
    // Five words by default plus the number make six parts. The underscore occurs in no list word,
    // so a hyphenated word still counts as one part.
    EXPECT_EQ(split(state.result.view(), "_").size(), 6u);
}

}  // namespace
}  // namespace kelvara
