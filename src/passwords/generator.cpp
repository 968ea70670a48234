/*
 * Turns bytes from the system's random source into uniform indices, and those into passwords or
 * passphrases. The random choices go through random_index(), which picks a word width and redraws
 * until the sampler accepts a value. Passphrases take their words from a table parsed out of the
 * embedded list on first use. A failing random source or a damaged list aborts the program, so
 * callers have no error to handle.
 */
#include "passwords/generator.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/random.hpp"
#include "secrets/secret_memory.hpp"

// The EFF large word list in its published text form, compiled in by the build.
extern "C" const unsigned char kelvara_eff_large_wordlist[];
extern "C" const unsigned long kelvara_eff_large_wordlist_size;

namespace kelvara {
namespace {

__extension__ typedef unsigned __int128 Wide128;

[[noreturn]] void stop_program(const char* why, const std::string& detail = {}) {
    std::fprintf(stderr, "%s%s%s\n", why, detail.empty() ? "" : ": ", detail.c_str());
    std::abort();
}

template <class Word>
Word draw_word() {
    std::array<std::uint8_t, sizeof(Word)> bytes{};
    if (auto ok = platform::fill_random(bytes); !ok) stop_program("Zufallsquelle des Systems ausgefallen", ok.error());
    Word word = 0;
    std::memcpy(&word, bytes.data(), bytes.size());
    wipe(bytes.data(), bytes.size());
    return word;
}

// Redraws until widening_sample() accepts. Fewer than n of the 2^bits possible words are refused,
// so repeats are rare for small n: with n = 90 and 32 bits, 2^32 mod 90 = 76 words out of about
// 4.3 billion lead to another draw.
template <class Word, class Wide>
Word sample_below(Word n) {
    for (;;) {
        if (auto value = detail::widening_sample<Word, Wide>(draw_word<Word>(), n)) return *value;
    }
}

std::string filtered_class(std::string_view characters, bool avoid_ambiguous) {
    std::string kept;
    for (char c : characters)
        if (!avoid_ambiguous || kAmbiguousCharacters.find(c) == std::string_view::npos) kept.push_back(c);
    return kept;
}

}  // namespace

std::uint64_t random_index(std::uint64_t n) {
    if (n <= 1) return 0;
    // An n that fits 32 bits gets by with four random bytes and a 64-bit product, and the cast
    // loses nothing.
    if (n <= 0xFFFFFFFFu) return sample_below<std::uint32_t, std::uint64_t>(static_cast<std::uint32_t>(n));
    return sample_below<std::uint64_t, Wide128>(n);
}

SecretText random_password(const PasswordOptions& options) {
    // Character classes are public knowledge; only the chosen characters are secret.
    std::vector<std::string> classes;
    const std::pair<bool, std::string_view> all[] = {{options.lowercase, kLowercaseClass},
                                                     {options.uppercase, kUppercaseClass},
                                                     {options.digits, kDigitClass},
                                                     {options.symbols, kSymbolClass}};
    std::string pool;
    for (const auto& [enabled, characters] : all) {
        if (!enabled) continue;
        // Without the ambiguous characters the digits shrink to 3, 4, 7 and 9; with all four
        // classes on, the pool then holds 24 + 20 + 4 + 26 = 74 characters.
        classes.push_back(filtered_class(characters, options.avoid_ambiguous));
        pool += classes.back();
    }
    // Must come before the drawing: a length of 0 would make length - 1 wrap around in the
    // shuffle, and an empty pool has no character to pick.
    if (pool.empty() || options.length == 0) return {};

    const std::size_t length = options.length;
    WipedBuffer chosen(length);
    // One character of each class first, so short lengths favour the earlier classes.
    for (const auto& cls : classes)
        if (chosen.size() < length && !cls.empty()) chosen.push_back(cls[random_index(cls.size())]);
    while (chosen.size() < length) chosen.push_back(pool[random_index(pool.size())]);

    std::uint8_t* chars = chosen.data();
    // Fisher-Yates shuffle from the end. Without it the first positions would give away their
    // class, in the order of the table above. The drawn index may equal j, which leaves a
    // character in place; excluding that would rule out some orders.
    for (std::size_t j = length - 1; j >= 1; --j) std::swap(chars[j], chars[random_index(j + 1)]);
    return SecretText(chosen.view());
}

SecretText random_passphrase(const PassphraseOptions& options) {
    if (options.word_count == 0) return {};
    const auto& words = eff_word_list();

    std::vector<WipedBuffer> chosen;
    chosen.reserve(options.word_count);
    for (std::size_t i = 0; i < options.word_count; ++i) {
        WipedBuffer word = WipedBuffer::copy_of(words[random_index(words.size())]);
        // The list is lower-case ASCII, where the Unicode upper-case mapping is the ASCII one.
        if (options.capitalize && !word.empty() && word.data()[0] >= 'a' && word.data()[0] <= 'z')
            word.data()[0] = static_cast<std::uint8_t>(word.data()[0] - 'a' + 'A');
        chosen.push_back(std::move(word));
    }

    WipedBuffer joined;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        if (i > 0) joined.append(options.separator);
        joined.append(chosen[i].view());
    }
    if (options.append_number) {
        // 0..89 becomes 10..99, so there are two digits and no leading zero; 37 gives '3' and '7'.
        const auto number = static_cast<unsigned>(10 + random_index(90));
        char digits[2] = {static_cast<char>('0' + number / 10), static_cast<char>('0' + number % 10)};
        joined.append(options.separator);
        joined.append(digits, sizeof digits);
        wipe(digits, sizeof digits);
    }
    return SecretText(joined.view());
}

const std::vector<std::string_view>& eff_word_list() {
    // Built at most once; concurrent first callers wait for the one that initialises.
    static const std::vector<std::string_view> words = [] {
        // The views made from this text point into the embedded array, which lives as long as the
        // program.
        const std::string_view text(reinterpret_cast<const char*>(kelvara_eff_large_wordlist),
                                    kelvara_eff_large_wordlist_size);
        auto parsed = detail::parse_word_list(text);
        if (!parsed) stop_program(parsed.error().c_str());
        return std::move(*parsed);
    }();
    return words;
}

namespace detail {

// A line is some text, a tab, then the word: "11111\tword\r\n" yields "word". The returned views
// point into `text`, which must outlive them. A blank line has no tab and fails the whole parse.
Result<std::vector<std::string_view>> parse_word_list(std::string_view text) {
    std::vector<std::string_view> words;
    words.reserve(kWordListSize);
    std::size_t pos = 0;
    // The line feed ends each line; nothing after the last one is a further line.
    while (pos < text.size()) {
        const std::size_t end = text.find('\n', pos);
        std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? text.size() : end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos) return fail("Invalid embedded EFF wordlist");
        words.push_back(line.substr(tab + 1));
    }
    // random_index() draws over words.size(), so a shorter list would quietly weaken the
    // passphrases.
    if (words.size() != kWordListSize) return fail("Incomplete embedded EFF wordlist");
    return words;
}

}  // namespace detail

}  // namespace kelvara
