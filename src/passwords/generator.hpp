#pragma once
// Random character passwords and word passphrases, every choice drawn fresh from the
// operating system's random source.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "secrets/secret_edit.hpp"
#include "util/result.hpp"

namespace kelvara {

struct PasswordOptions {
    std::size_t length = 20;
    bool lowercase = true;
    bool uppercase = true;
    bool digits = true;
    bool symbols = true;
    bool avoid_ambiguous = true;
};

struct PassphraseOptions {
    std::string separator = "-";
    std::size_t word_count = 5;
    bool capitalize = true;
    bool append_number = true;
};

inline constexpr std::string_view kLowercaseClass = "abcdefghijklmnopqrstuvwxyz";
inline constexpr std::string_view kUppercaseClass = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr std::string_view kDigitClass = "0123456789";
inline constexpr std::string_view kSymbolClass = "!@#$%^&*()-_=+[]{};:,.<>?/";
inline constexpr std::string_view kAmbiguousCharacters = "O0oIl1|S5B8Z2G6";
inline constexpr std::size_t kWordListSize = 7776;

// Uniform in 0..n-1 (n >= 1). A failing random source ends the program: there is no
// weaker fallback.
std::uint64_t random_index(std::uint64_t n);

// Empty when no class is enabled or the length is 0.
SecretText random_password(const PasswordOptions& options);
// Empty when the word count is 0.
SecretText random_passphrase(const PassphraseOptions& options);

// The embedded word list, parsed on first use and shared by every later call.
const std::vector<std::string_view>& eff_word_list();

// The generator screen's state: both option sets and the last result. A new result wipes
// the one it replaces (SecretText wipes on assignment).
struct GeneratorState {
    PasswordOptions password;
    PassphraseOptions passphrase;
    bool word_mode = false;
    SecretText result;

    void generate() { result = word_mode ? random_passphrase(passphrase) : random_password(password); }
};

namespace detail {

// One step of the widening-multiply sampler: the high half of r·n, or nothing when the low
// half falls into the biased zone and r must be redrawn. Over all values of r every result
// in 0..n-1 is accepted equally often.
// (Wide is twice as wide as Word; unsigned __int128 is no std::unsigned_integral in strict mode.)
template <std::unsigned_integral Word, class Wide>
    requires(sizeof(Wide) == 2 * sizeof(Word))
constexpr std::optional<Word> widening_sample(Word r, Word n) {
    const Wide product = static_cast<Wide>(static_cast<Wide>(r) * static_cast<Wide>(n));
    const Word low = static_cast<Word>(product);
    if (low < n) {
        // 2^bits mod n: that many low halves are the surplus that would favour small results.
        const Word threshold = static_cast<Word>(static_cast<Word>(0 - n) % n);
        if (low < threshold) return std::nullopt;
    }
    return static_cast<Word>(product >> (8 * sizeof(Word)));
}

// Splits the published list text into its words; the error is the build-integrity message.
Result<std::vector<std::string_view>> parse_word_list(std::string_view text);

}  // namespace detail

}  // namespace kelvara
