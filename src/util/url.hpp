#pragma once
// Web addresses as browsers read them: the WHATWG URL parser for the two schemes the program
// opens or matches, "http" and "https". Hosts come out in their canonical ASCII form (lower
// case, IDNA applied, IPv4 in dotted decimal, IPv6 compressed in brackets), so two spellings of
// one site compare equal.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace kelvara {

struct WebUrl {
    std::string scheme;            // "http" or "https"
    std::string username;          // percent-encoded as in the serialised form
    std::string password;
    std::string host;              // canonical; never empty
    std::optional<std::uint16_t> port;  // absent for none and for the scheme's default port
    std::string path;              // at least "/"
    std::optional<std::string> query;     // without "?"
    std::optional<std::string> fragment;  // without "#"

    bool has_credentials() const { return !username.empty() || !password.empty(); }
    // "https://example.com:8443"
    std::string origin() const;
    // The whole address in its serialised form.
    std::string href() const;
};

// Parses an absolute http or https URL. Any other scheme, and any input a browser would refuse,
// is an error (the text is for logs of tests; the user never sees it).
Result<WebUrl> parse_web_url(std::string_view text);

// The address a link in an entry opens: the trimmed text as it is when it contains "://",
// otherwise with "https://" in front; only http and https with a host and without user name or
// password. Returns the serialised address to hand to the browser.
std::optional<std::string> openable_link_url(std::string_view text);

}  // namespace kelvara
