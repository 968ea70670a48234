// Dictionary matchers of zxcvbn: plain, reversed and with l33t substitutions.
#include <algorithm>
#include <array>
#include <string_view>

#include "passwords/zxcvbn/zxcvbn_data.hpp"
#include "passwords/zxcvbn/zxcvbn_matching.hpp"
#include "passwords/zxcvbn/zxcvbn_scoring.hpp"

namespace kelvara::zxcvbn_detail {

namespace {

std::string_view word_at(std::size_t k) {
    const auto begin = zxcvbn_data::kWordOffsets[k];
    return {zxcvbn_data::kWordText + begin, zxcvbn_data::kWordOffsets[k + 1] - begin};
}

// Calls f(i, j, word) for every lowered[i..j] with j < length that is a dictionary word, in (i, j)
// order. The sorted word table narrows to the words sharing the prefix read so far, so a start
// position is abandoned as soon as no word can continue it.
template <class F>
void for_each_word(UnitView lowered, std::size_t length, F&& f) {
    for (std::size_t i = 0; i < length; ++i) {
        std::size_t lo = 0, hi = zxcvbn_data::kWordCount;
        for (std::size_t j = i; j < length && j < lowered.size(); ++j) {
            const char16_t c = lowered[j];
            if (c >= 0x80) break;  // every word is ASCII
            const std::size_t depth = j - i;
            // Within [lo, hi) all words share the first `depth` characters; order by the next one,
            // a word that ends here coming first.
            auto next_char = [depth](std::size_t k) -> int {
                const auto w = word_at(k);
                return w.size() > depth ? static_cast<unsigned char>(w[depth]) : -1;
            };
            std::size_t first = lo, count = hi - lo;
            while (count > 0) {
                const std::size_t half = count / 2;
                if (next_char(first + half) < c) {
                    first += half + 1;
                    count -= half + 1;
                } else {
                    count = half;
                }
            }
            std::size_t last = first;
            count = hi - first;
            while (count > 0) {
                const std::size_t half = count / 2;
                if (next_char(last + half) <= c) {
                    last += half + 1;
                    count -= half + 1;
                } else {
                    count = half;
                }
            }
            lo = first;
            hi = last;
            if (lo == hi) break;
            if (word_at(lo).size() == depth + 1) f(i, j, lo);
        }
    }
}

double uppercase_variations(UnitView token) {
    const auto upper_count = std::count_if(token.begin(), token.end(), is_ascii_upper);
    const auto lower_count = std::count_if(token.begin(), token.end(), is_ascii_lower);
    if ((upper_count == 0 && !token.empty()) || js_lower_is_identity(token)) return 1;
    // Capitalised, final capital and all capitals are common: they only double the space.
    const bool rest_has_upper = std::any_of(token.begin() + 1, token.end(), is_ascii_upper);
    const bool head_has_upper = std::any_of(token.begin(), token.end() - 1, is_ascii_upper);
    if (token.size() >= 2 && is_ascii_upper(token.front()) && !rest_has_upper) return 2;
    if (token.size() >= 2 && is_ascii_upper(token.back()) && !head_has_upper) return 2;
    if (lower_count == 0) return 2;
    double variations = 0;
    const auto both = static_cast<double>(upper_count + lower_count);
    for (double k = 1; k <= static_cast<double>(std::min(upper_count, lower_count)); ++k) {
        variations += n_choose_k(both, k);
    }
    return variations;
}

struct SubPair {
    char16_t from;  // the l33t character
    char16_t to;    // the letter it stands for
    friend bool operator<(const SubPair& a, const SubPair& b) { return a.from != b.from ? a.from < b.from : a.to < b.to; }
    friend bool operator==(const SubPair&, const SubPair&) = default;
};
using Sub = std::vector<SubPair, WipingAllocator<SubPair>>;  // names characters of the password

struct L33tEntry {
    char16_t letter;
    std::u16string_view substitutes;
};
constexpr std::array<L33tEntry, 12> kL33tTable{{{u'a', u"4@"},
                                                {u'b', u"8"},
                                                {u'c', u"({[<"},
                                                {u'e', u"3"},
                                                {u'g', u"69"},
                                                {u'i', u"1!|"},
                                                {u'l', u"1|7"},
                                                {u'o', u"0"},
                                                {u's', u"$5"},
                                                {u't', u"+7"},
                                                {u'x', u"%"},
                                                {u'z', u"2"}}};

double l33t_variations(UnitView token, const Sub& sub) {
    const Units lowered = js_lower(token);
    double variations = 1;
    for (const SubPair& pair : sub) {
        const auto subbed = static_cast<double>(std::count(lowered.begin(), lowered.end(), pair.from));
        const auto unsubbed = static_cast<double>(std::count(lowered.begin(), lowered.end(), pair.to));
        if (subbed == 0 || unsubbed == 0) {
            // Fully substituted or not at all: the attacker tries both.
            variations *= 2;
        } else {
            double possibilities = 0;
            for (double k = 1; k <= std::min(subbed, unsubbed); ++k) possibilities += n_choose_k(subbed + unsubbed, k);
            variations *= possibilities;
        }
    }
    return variations;
}

Match dictionary_result(UnitView password, std::size_t i, std::size_t j, std::size_t word, bool reversed,
                        const Sub* sub) {
    const UnitView token = password.substr(i, j - i + 1);
    const std::uint32_t entry = zxcvbn_data::kWordEntries[word];
    Match m;
    m.i = i;
    m.j = j;
    m.pattern = Pattern::dictionary;
    m.source = static_cast<std::uint8_t>(entry >> 16);
    m.reversed = reversed;
    m.l33t = sub != nullptr;
    const double guesses = static_cast<double>(entry & 0xFFFF) * uppercase_variations(token) *
                           (sub ? l33t_variations(token, *sub) : 1) * (reversed ? 2 : 1);
    m.guesses = bounded_guesses(guesses, token.size(), password.size());
    return m;
}

// The substitution tables the reference tries, in its order: for each letter in turn, one of its
// substitutes present in the password; a substitute already claimed by an earlier letter is
// either left there or moved over, giving both variants. Tables equal as sets are kept once;
// the reference drops only exact duplicates, but a repeated table only repeats matches, which
// never changes the result.
std::vector<Sub> enumerate_l33t_subs(UnitView password) {
    std::vector<Sub> subs{Sub{}};
    auto present = [&](char16_t c) { return password.find(c) != UnitView::npos; };
    for (const L33tEntry& entry : kL33tTable) {
        if (std::none_of(entry.substitutes.begin(), entry.substitutes.end(), present)) continue;
        std::vector<Sub> next;
        for (const char16_t l33t : entry.substitutes) {
            if (!present(l33t)) continue;
            for (const Sub& sub : subs) {
                const auto dup = std::find_if(sub.begin(), sub.end(), [&](const SubPair& p) { return p.from == l33t; });
                if (dup == sub.end()) {
                    Sub extended = sub;
                    extended.push_back({l33t, entry.letter});
                    next.push_back(std::move(extended));
                } else {
                    Sub alternative = sub;
                    alternative.erase(alternative.begin() + (dup - sub.begin()));
                    alternative.push_back({l33t, entry.letter});
                    next.push_back(sub);
                    next.push_back(std::move(alternative));
                }
            }
        }
        subs.clear();
        std::vector<Sub> seen;
        for (Sub& sub : next) {
            Sub key = sub;
            std::sort(key.begin(), key.end());
            if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
            seen.push_back(std::move(key));
            subs.push_back(std::move(sub));
        }
    }
    return subs;
}

}  // namespace

void sort_matches(Matches& matches) {
    std::stable_sort(matches.begin(), matches.end(),
                     [](const Match& a, const Match& b) { return a.i != b.i ? a.i < b.i : a.j < b.j; });
}

Matches dictionary_match(UnitView password) {
    Matches matches;
    const Units lowered = js_lower(password);
    for_each_word(view(lowered), password.size(), [&](std::size_t i, std::size_t j, std::size_t word) {
        matches.push_back(dictionary_result(password, i, j, word, false, nullptr));
    });
    return matches;
}

Matches reverse_dictionary_match(UnitView password) {
    Matches matches;
    const std::size_t n = password.size();
    Units reversed(password.rbegin(), password.rend());
    const Units lowered = js_lower(view(reversed));
    for_each_word(view(lowered), n, [&](std::size_t i, std::size_t j, std::size_t word) {
        matches.push_back(dictionary_result(password, n - 1 - j, n - 1 - i, word, true, nullptr));
    });
    sort_matches(matches);
    return matches;
}

Matches l33t_match(UnitView password) {
    Matches matches;
    const std::vector<Sub> subs = enumerate_l33t_subs(password);
    if (subs.front().empty()) return matches;  // no substitutable character
    for (const Sub& sub : subs) {
        Units subbed(password.begin(), password.end());
        for (char16_t& c : subbed) {
            for (const SubPair& pair : sub) {
                if (c == pair.from) {
                    c = pair.to;
                    break;
                }
            }
        }
        const Units lowered = js_lower(view(subbed));
        for_each_word(view(lowered), password.size(), [&](std::size_t i, std::size_t j, std::size_t word) {
            if (j == i) return;  // single characters like '1' for 'i' are noise
            const UnitView token = password.substr(i, j - i + 1);
            if (js_lower_equals(token, word_at(word))) return;  // no substitution in use
            Sub used;
            for (const SubPair& pair : sub) {
                if (token.find(pair.from) != UnitView::npos) used.push_back(pair);
            }
            matches.push_back(dictionary_result(password, i, j, word, false, &used));
        });
    }
    sort_matches(matches);
    return matches;
}

}  // namespace kelvara::zxcvbn_detail
