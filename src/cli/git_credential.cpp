/*
 * Reads the key=value request git sends to a credential helper and writes the answer in the same
 * line format. Parsing fills one request object line by line, so a later line replaces what an
 * earlier one set, and a url line sets protocol and host together. The result must name both. The
 * answer is built in a WipedBuffer because it holds the password.
 */
#include "cli/git_credential.hpp"

#include "util/text.hpp"

namespace kelvara::cli {
namespace {

// "https://host[:port]/path" as protocol and host; the path and any user part are dropped.
Status read_url(std::string_view url, GitCredentialRequest& out) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return fail("git-credential: ungültige url „" + std::string(url) + "“");
    out.protocol = std::string(url.substr(0, scheme_end));
    std::string_view rest = url.substr(scheme_end + 3);
    // The path is cut off before the search for "@", so an "@" in the path is not taken for the
    // end of a user part. From "ann:x@host:8443/a@b" remains "ann:x@host:8443", which gives the
    // user ann and the host "host:8443".
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
        // A user name in the address is kept; a password in it is not.
        const std::string_view user = rest.substr(0, at);
        out.username = std::string(user.substr(0, user.find(':')));
        rest = rest.substr(at + 1);
    }
    out.host = std::string(rest);
    return {};
}

}  // namespace

Result<GitCredentialRequest> parse_git_credential_input(std::string_view text) {
    if (text.size() > kGitInputLimit) return fail("git-credential: Eingabe ist zu lang");
    GitCredentialRequest request;
    std::size_t at = 0;
    while (at < text.size()) {
        // A last line without a line break ends at the end of the text. at then becomes size + 1,
        // which ends the loop.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;  // the end of git's request
        const auto equals = line.find('=');
        if (equals == std::string_view::npos || equals == 0) return fail("git-credential: Zeile ohne „schlüssel=wert“");
        const std::string_view key = line.substr(0, equals);
        const std::string_view value = line.substr(equals + 1);
        // Skipped before the text check, so the password is neither copied nor able to cause an
        // error message.
        if (key == "password") continue;
        if (!is_valid_utf8(value) || value.find('\0') != std::string_view::npos)
            return fail("git-credential: Wert von „" + std::string(key) + "“ ist kein gültiger Text");
        if (key == "protocol") {
            request.protocol = std::string(value);
        } else if (key == "host") {
            request.host = std::string(value);
        } else if (key == "username") {
            request.username = std::string(value);
        } else if (key == "url") {
            if (auto read = read_url(value, request); !read) return fail(read.error());
        }
    }
    // Checked after the loop because the two may come from separate lines or from one url line, in
    // any order.
    if (request.protocol.empty() || request.host.empty())
        return fail("git-credential: git hat kein protocol und keinen host genannt");
    return request;
}

Result<WipedBuffer> git_credential_answer(std::string_view username, std::string_view password) {
    const auto breaks_line = [](std::string_view value) {
        // The length 2 is given explicitly because the set contains a null byte, at which a plain
        // C string would end. A line break inside a value would start a new line that git reads as
        // another key.
        return value.find_first_of(std::string_view("\n\0", 2)) != std::string_view::npos;
    };
    if (breaks_line(username) || breaks_line(password))
        return fail("git-credential: Benutzername oder Passwort enthält einen Zeilenumbruch und passt nicht in git's Format");
    // The fixed parts take 9 + 10 + 1 = 20 bytes, so the size covers the whole answer and the
    // buffer need not grow with the password in it.
    WipedBuffer out(username.size() + password.size() + 21);
    out.append("username=");
    out.append(username);
    out.append("\npassword=");
    out.append(password);
    out.push_back('\n');
    return out;
}

}  // namespace kelvara::cli
