/*
 * Turns the text of an http or https address into separate, normalised parts and joins those parts
 * back into one string. parse_web_url cleans the text, then cuts off the scheme, the credentials,
 * the host with its port, and from the remaining tail the fragment, the query and the path. The
 * host goes through parse_host, which sends it to the IPv6 parser or through IDNA and, when its
 * last label is numeric, on to the IPv4 parser. The first failure is returned as an error.
 * openable_link_url parses a link this way and returns its href. The helpers keep no state between
 * calls.
 */
#include "util/url.hpp"

#include <array>
#include <cstdlib>
#include <vector>

#include <idn2.h>

#include "util/text.hpp"

namespace kelvara {
namespace {

// The percent-encode sets of the URL standard, each a superset of the one before.
bool in_c0_set(unsigned char b) { return b < 0x20 || b > 0x7E; }
// '#' is not encoded here because the fragment is the last part, so a further '#' cannot end it. A
// query has to encode it.
bool in_fragment_set(unsigned char b) { return in_c0_set(b) || std::string_view(" \"<>`").find(static_cast<char>(b)) != std::string_view::npos; }
bool in_query_set(unsigned char b) { return in_c0_set(b) || std::string_view(" \"#<>").find(static_cast<char>(b)) != std::string_view::npos; }
// Both supported schemes use this wider set for their queries, so an apostrophe there becomes %27.
bool in_special_query_set(unsigned char b) { return in_query_set(b) || b == '\''; }
// '/' and the backslash need no place here, because parse_path cuts the text at both before it
// encodes the segments.
bool in_path_set(unsigned char b) { return in_query_set(b) || std::string_view("?`{}").find(static_cast<char>(b)) != std::string_view::npos; }
// A password p:q@r is stored as p%3Aq%40r, so the only bare ':' and '@' around the credentials in
// href() are the separators it writes itself.
bool in_userinfo_set(unsigned char b) {
    return in_path_set(b) || std::string_view("/:;=@[\\]^|").find(static_cast<char>(b)) != std::string_view::npos;
}

// Works byte by byte, so one non-ASCII character becomes several escapes: ü, in UTF-8 the bytes C3
// BC, turns into %C3%BC. None of the sets above holds '%', so an escape already in the text stays
// as it is and is not encoded twice.
template <class Set>
std::string percent_encode(std::string_view text, Set in_set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, a byte from 0x80 up would be negative, and the shift below would
        // index kHex out of range.
        const auto b = static_cast<unsigned char>(c);
        if (in_set(b)) {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Makes a single pass: %2541 gives %41, which is not decoded again. An escape that is cut short or
// lacks hex digits is copied unchanged. The result can hold any byte, which is why parse_host
// checks it for UTF-8 afterwards.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Returns at least one part: an empty text gives one empty part, and a separator at the end gives
// an empty last part. Callers rely on this when they use back() without a check. The parts are
// views, so the text must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// One IPv4 number: decimal, octal with a leading 0, or hexadecimal after 0x. Values beyond
// 32 bits saturate, which every caller refuses.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
    // An empty part, as in 1..2, is not a number. "0x" alone gets past this test and yields 0,
    // because the loop then has no digit to refuse.
    if (text.empty()) return std::nullopt;
    unsigned radix = 10;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        radix = 16;
        text.remove_prefix(2);
    } else if (text.size() >= 2 && text[0] == '0') {
        radix = 8;
        text.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        const int digit = hex_value(c);
        if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
        value = value * radix + static_cast<unsigned>(digit);
        // The cap of 40 bits leaves ample room for the next multiplication by up to 16 in 64 bits,
        // and is still above 2^32, the largest limit parse_ipv4 applies.
        if (value > 0xFFFFFFFFFFull) value = 0xFFFFFFFFFFull;
    }
    return value;
}

// Only the last label decides whether a host is taken as IPv4; one trailing dot is ignored.
// example.0x10 counts as numeric, goes to parse_ipv4 and is refused there because "example" is no
// number.
bool ends_in_number(std::string_view host) {
    std::vector<std::string_view> parts = split(host, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (last.empty()) return false;
    // Digits alone are enough, even if they form no valid number: 09 fails as octal, but the host
    // must still reach parse_ipv4 and its error instead of passing as a domain name.
    bool digits_only = true;
    for (const char c : last) digits_only = digits_only && is_ascii_digit(c);
    return digits_only || parse_ipv4_number(last).has_value();
}

// Takes one to four parts, and the last one fills all the bytes the earlier ones leave. 127.1 has
// two parts: 127 is the top byte, 1 may use the other 24 bits, and the result is 127.0.0.1.
Result<std::string> parse_ipv4(std::string_view host) {
    std::vector<std::string_view> parts = split(host, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::unexpected("IPv4-Adresse hat zu viele Teile");
    std::vector<std::uint64_t> numbers;
    for (const auto part : parts) {
        auto number = parse_ipv4_number(part);
        if (!number) return std::unexpected("ungültige IPv4-Zahl");
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::unexpected("IPv4-Teil über 255");
    // With n parts the last one covers 5 - n bytes: four parts give a limit of 2^8, two give 2^24,
    // one gives 2^32. That last case needs the 64-bit type.
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::unexpected("IPv4-Adresse zu groß");
    std::uint64_t address = numbers.back();
    // The first part moves up by 24 bits, the second by 16, the third by 8. The checks above keep
    // the parts from overlapping, so the sum has no carries.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (!out.empty()) out += '.';
        out += std::to_string((address >> shift) & 0xFF);
    }
    return out;
}

// Takes the text between the brackets. piece is the next of the eight slots to fill, pointer the
// read position, and compress the slot that follows a "::". Groups are stored from left to right,
// and those behind the gap move to the end once the text is read. An empty input leaves piece at 0
// and fails.
Result<std::string> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0, pointer = 0;
    std::optional<std::size_t> compress;
    // Gives NUL past the end, so looking ahead needs no bounds check. A real NUL in the input
    // looks the same, hence the separate end().
    const auto at = [&](std::size_t i) -> char { return i < input.size() ? input[i] : '\0'; };
    const auto end = [&](std::size_t i) { return i >= input.size(); };
    const auto failure = [] { return std::unexpected(std::string("ungültige IPv6-Adresse")); };
    // A ':' at the start is only valid as half of "::". Advancing piece leaves one slot at zero,
    // so "::" stands for at least one group.
    if (at(0) == ':') {
        if (at(1) != ':') return failure();
        pointer = 2;
        compress = ++piece;
    }
    while (!end(pointer)) {
        if (piece == 8) return failure();
        if (at(pointer) == ':') {
            // With a second "::" the length of each gap would be ambiguous.
            if (compress) return failure();
            ++pointer;
            compress = ++piece;
            continue;
        }
        unsigned value = 0, length = 0;
        while (length < 4 && !end(pointer) && hex_value(at(pointer)) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(pointer)));
            ++pointer;
            ++length;
        }
        // The '.' shows that the digits just read belong to an IPv4 tail, so the reader steps back
        // over them and reads them again as decimal.
        if (at(pointer) == '.' && !end(pointer)) {
            if (length == 0) return failure();
            pointer -= length;
            // The tail fills two slots and so must start at slot 6 or before.
            if (piece > 6) return failure();
            int numbers_seen = 0;
            while (!end(pointer)) {
                std::optional<unsigned> v4;
                if (numbers_seen > 0) {
                    if (at(pointer) == '.' && numbers_seen < 4)
                        ++pointer;
                    else
                        return failure();
                }
                if (!is_ascii_digit(at(pointer)) || end(pointer)) return failure();
                while (!end(pointer) && is_ascii_digit(at(pointer))) {
                    const unsigned digit = static_cast<unsigned>(at(pointer) - '0');
                    // An empty v4 means no digit yet, which differs from a 0 already read: 0 is
                    // accepted, but a digit after it, as in 01, is refused.
                    if (!v4)
                        v4 = digit;
                    else if (*v4 == 0)
                        return failure();
                    else
                        v4 = *v4 * 10 + digit;
                    if (*v4 > 255) return failure();
                    ++pointer;
                }
                // Two decimal numbers share a slot: 192 and 168 give 192 * 256 + 168 = 0xC0A8.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return failure();
            break;
        }
        if (!end(pointer) && at(pointer) == ':') {
            ++pointer;
            // A single ':' at the end announces a group that does not come. 1:: still passes,
            // because its second ':' is read at the top of the loop.
            if (end(pointer)) return failure();
        } else if (!end(pointer)) {
            return failure();
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress) {
        // Moves the groups behind the gap to the end, last one first. 1::2:3 is stored as 1, 0, 2,
        // 3 with compress at 2 and piece at 4; two swaps put 3 into slot 7 and 2 into slot 6, with
        // zeros left between.
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return failure();
    }

    // The first longest run of two or more zero pieces is written as "::".
    std::optional<std::size_t> zero_run;
    // Starting at 1 keeps a lone zero piece from being shortened, and the strict comparison below
    // keeps the earlier of two equal runs.
    std::size_t best = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best) {
            best = j - i;
            zero_run = i;
        }
        i = j == i ? i + 1 : j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore_zero = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore_zero && address[i] == 0) continue;
        ignore_zero = false;
        if (zero_run == i) {
            // After an earlier piece one ':' is already written, so one more completes the "::". A
            // run at the very start has to write both.
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        std::string digits;
        std::uint16_t value = address[i];
        // The loop runs at least once, so a zero piece gives "0". Leading zeros are dropped:
        // 0x00A0 gives a0.
        do {
            digits.insert(digits.begin(), kHex[value & 0xF]);
            value = static_cast<std::uint16_t>(value >> 4);
        } while (value != 0);
        out += digits;
        if (i != 7) out += ':';
    }
    return out + "]";
}

bool has_punycode_label(std::string_view domain) {
    for (const auto label : split(domain, '.'))
        if (label.size() >= 4 && ascii_lower(label.substr(0, 4)) == "xn--") return true;
    return false;
}

// UTS #46 processing as browsers apply it (non-transitional, no STD3 rules); pure ASCII names
// without punycode labels only need lower-casing.
Result<std::string> domain_to_ascii(const std::string& domain) {
    bool ascii = true;
    for (const char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii && !has_punycode_label(domain)) return ascii_lower(domain);
    char* output = nullptr;
    const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(domain.c_str()),
                                  reinterpret_cast<std::uint8_t**>(&output), IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK) return std::unexpected(std::string("IDNA: ") + idn2_strerror(rc));
    // The library allocated the output, so it is copied before being released with the library's
    // own function.
    std::string result(output);
    idn2_free(output);
    return result;
}

// The host is already decoded here, so a '%' still in it comes from a broken or doubled escape and
// is refused.
bool is_forbidden_domain_byte(unsigned char b) {
    return b <= 0x20 || b == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(b)) != std::string_view::npos;
}

// The order matters: escapes are decoded first, so ex%61mple.com equals example.com; IDNA then
// maps the name to ASCII, and the tests for forbidden characters and numbers see only that result.
// Full-width digits, which IDNA maps to plain ones, are thus recognised as IPv4 too.
Result<std::string> parse_host(std::string_view input) {
    if (input.starts_with('[')) {
        if (!input.ends_with(']')) return std::unexpected("IPv6-Adresse ohne schließende Klammer");
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    const std::string domain = percent_decode(input);
    if (!is_valid_utf8(domain)) return std::unexpected("Host ist kein gültiges UTF-8");
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return ascii;
    if (ascii->empty()) return std::unexpected("leerer Host");
    for (const char c : *ascii)
        if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return std::unexpected("unzulässiges Zeichen im Host");
    if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

bool is_single_dot(std::string_view segment) { return segment == "." || ascii_lower(segment) == "%2e"; }
// percent_encode leaves both '.' and existing escapes alone, so each spelling can arrive here.
// Lower-casing covers %2E as well.
bool is_double_dot(std::string_view segment) {
    const std::string lower = ascii_lower(segment);
    return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// Treats the segments as a stack: ".." removes the last one and stops at the root, "." adds
// nothing, so /a/b/../c gives /a/c. Other empty segments are kept, and /a//b stays as it is. An
// empty text gives one empty segment and thus "/".
std::string parse_path(std::string_view text) {
    if (!text.empty() && (text[0] == '/' || text[0] == '\\')) text.remove_prefix(1);
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find_first_of("/\\", start);
        const bool last = end == std::string_view::npos;
        const std::string segment = percent_encode(text.substr(start, last ? std::string_view::npos : end - start), in_path_set);
        if (is_double_dot(segment)) {
            if (!segments.empty()) segments.pop_back();
            // A dot segment at the end leaves an empty one behind, so the path keeps its final
            // slash: /a/b/.. becomes /a/.
            if (last) segments.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last) segments.emplace_back();
        } else {
            segments.push_back(segment);
        }
        if (last) break;
        start = end + 1;
    }
    std::string path;
    for (const auto& segment : segments) path += "/" + segment;
    return path;
}

}  // namespace

std::string WebUrl::origin() const {
    std::string out = scheme + "://" + host;
    if (port) out.append(":").append(std::to_string(*port));
    return out;
}

std::string WebUrl::href() const {
    std::string out = scheme + "://";
    if (has_credentials()) {
        out += username;
        if (!password.empty()) out += ":" + password;
        out += "@";
    }
    out += host;
    if (port) out.append(":").append(std::to_string(*port));
    out += path;
    // A query that is present but empty still writes its "?", so an address ending in "?" differs
    // from one without it.
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

Result<WebUrl> parse_web_url(std::string_view text) {
    if (!is_valid_utf8(text)) return std::unexpected("kein gültiges UTF-8");
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    // Tabs and line breaks are dropped everywhere, even inside the scheme or host, so a link
    // wrapped over two lines still parses. The views below point into input, which must not change
    // after this loop.
    std::string input;
    input.reserve(text.size());
    for (const char c : text)
        if (c != '\t' && c != '\n' && c != '\r') input += c;

    WebUrl url;
    std::size_t pos = 0;
    if (input.empty() || !is_ascii_alpha(input[0])) return std::unexpected("kein Schema");
    while (pos < input.size() && (is_ascii_alpha(input[pos]) || is_ascii_digit(input[pos]) || input[pos] == '+' ||
                                  input[pos] == '-' || input[pos] == '.'))
        ++pos;
    if (pos >= input.size() || input[pos] != ':') return std::unexpected("kein Schema");
    url.scheme = ascii_lower(std::string_view(input).substr(0, pos));
    if (url.scheme != "http" && url.scheme != "https") return std::unexpected("nur http und https");
    ++pos;
    while (pos < input.size() && (input[pos] == '/' || input[pos] == '\\')) ++pos;

    const std::string_view rest = std::string_view(input).substr(pos);
    const std::size_t authority_end = std::min(rest.find_first_of("/\\?#"), rest.size());
    std::string_view authority = rest.substr(0, authority_end);
    // The last '@' ends the credentials, and the first ':' in them splits name from password:
    // a@b:c:d@host gives the name a%40b and the password c%3Ad.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        const std::size_t colon = userinfo.find(':');
        url.username = percent_encode(userinfo.substr(0, colon), in_userinfo_set);
        if (colon != std::string_view::npos) url.password = percent_encode(userinfo.substr(colon + 1), in_userinfo_set);
        authority.remove_prefix(at + 1);
        if (authority.empty()) return std::unexpected("Anmeldedaten ohne Host");
    }

    // Colons inside brackets belong to an IPv6 address, so the port follows the first ':' outside
    // them. In [::1]:8080 that is the one before 8080.
    std::size_t port_colon = std::string_view::npos;
    bool in_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[') in_brackets = true;
        if (authority[i] == ']') in_brackets = false;
        if (authority[i] == ':' && !in_brackets) {
            port_colon = i;
            break;
        }
    }
    const std::string_view host_text = authority.substr(0, port_colon);
    if (host_text.empty()) return std::unexpected("kein Host");
    if (port_colon != std::string_view::npos) {
        const std::string_view port_text = authority.substr(port_colon + 1);
        std::uint32_t port = 0;
        for (const char c : port_text) {
            if (!is_ascii_digit(c)) return std::unexpected("ungültiger Port");
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
            // Testing after each digit keeps the 32-bit value from overflowing, however long the
            // text is.
            if (port > 65535) return std::unexpected("Port zu groß");
        }
        const std::uint32_t default_port = url.scheme == "http" ? 80 : 443;
        // The text is tested too, because a bare "host:" also leaves port at 0 and counts as
        // having none, while an explicit 0 is stored.
        if (!port_text.empty() && port != default_port) url.port = static_cast<std::uint16_t>(port);
    }
    auto host = parse_host(host_text);
    if (!host) return std::unexpected(host.error());
    url.host = std::move(*host);

    std::string_view tail = rest.substr(authority_end);
    // The fragment is cut off first because it may contain a '?': in /a#b?c the fragment is b?c
    // and there is no query.
    const std::size_t hash = tail.find('#');
    if (hash != std::string_view::npos) {
        url.fragment = percent_encode(tail.substr(hash + 1), in_fragment_set);
        tail = tail.substr(0, hash);
    }
    const std::size_t question = tail.find('?');
    if (question != std::string_view::npos) {
        url.query = percent_encode(tail.substr(question + 1), in_special_query_set);
        tail = tail.substr(0, question);
    }
    url.path = parse_path(tail);
    return url;
}

std::optional<std::string> openable_link_url(std::string_view text) {
    const std::string_view trimmed = trim(text);
    const std::string candidate =
        trimmed.find("://") != std::string_view::npos ? std::string(trimmed) : "https://" + std::string(trimmed);
    auto url = parse_web_url(candidate);
    if (!url || url->host.empty() || url->has_credentials()) return std::nullopt;
    return url->href();
}

}  // namespace kelvara
