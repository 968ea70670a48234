/*
 * Builds command lines for the OpenSSH client and starts them in a separate terminal window. User
 * and host are checked first, then the ssh arguments are assembled, and the client and a terminal
 * program are located before the detached start. Deploying a key takes the same path, with a
 * remote shell command built from the checked key line as its last argument. Each step returns its
 * error to the caller, so nothing is started unless all earlier steps succeeded.
 */
#include "app/ssh_screen/system_ssh_control.hpp"

#include <algorithm>
#include <cstdlib>
#include <unistd.h>

#include "platform/desktop/process.hpp"
#include "platform/paths.hpp"
#include "remote/trust.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"

namespace kelvara {
namespace {

bool target_part_ok(std::string_view part) {
    // A leading '-' could be read as an option by ssh. An empty part passes, which is how a
    // missing user is allowed, so ssh_target checks the host for emptiness itself. Characters
    // outside the list are refused, so an IPv6 address such as ::1 fails because of its colons.
    return !part.starts_with('-') && std::ranges::all_of(part, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_';
    });
}

std::optional<std::string> ssh_client() {
    if (::access("/usr/bin/ssh", X_OK) == 0) return "/usr/bin/ssh";
    if (auto found = platform::find_program("ssh")) return found->string();
    return std::nullopt;
}

// $TERMINAL names a program (it is not split into words), else the desktop's choice, else xterm.
std::optional<std::string> terminal_program() {
    std::vector<std::string> candidates;
    if (auto chosen = platform::environment_value("TERMINAL")) candidates.push_back(std::move(*chosen));
    candidates.insert(candidates.end(), {"x-terminal-emulator", "xterm"});
    for (const std::string& candidate : candidates) {
        // A candidate with a slash is a path and is tested directly; a bare name is searched for.
        // If $TERMINAL leads to nothing, the loop goes on to the next candidate.
        if (candidate.find('/') != std::string::npos) {
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        } else if (auto found = platform::find_program(candidate)) {
            return found->string();
        }
    }
    return std::nullopt;
}

// An OpenSSH public key line: algorithm, Base64 blob of that algorithm, optional comment.
bool is_public_key_line(std::string_view line) {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return false;
    const std::string_view algorithm = line.substr(0, space);
    std::string_view rest = line.substr(space + 1);
    // The blob ends at the next space. Without a comment find returns npos, and substr takes
    // everything that is left.
    const auto blob = base64_decode(rest.substr(0, rest.find(' ')));
    if (!blob || blob->size() < 4 || !is_public_key_blob(*blob)) return false;
    // The blob starts with the length of the algorithm name as four big-endian bytes. For
    // ssh-ed25519 these are 0, 0, 0, 11, so at least 15 bytes are needed. The size check above
    // makes the four reads valid.
    const std::size_t name_length = (std::size_t{(*blob)[0]} << 24) | (std::size_t{(*blob)[1]} << 16) |
                                    (std::size_t{(*blob)[2]} << 8) | (*blob)[3];
    // The length is compared with the blob size first, so the view never reaches past its end. The
    // name inside must equal the one written in front of it.
    return name_length + 4 <= blob->size() &&
           std::string_view(reinterpret_cast<const char*>(blob->data()) + 4, name_length) == algorithm;
}

}  // namespace

Result<std::string> ssh_target(std::string_view user, std::string_view host) {
    user = trim(user);
    host = trim(host);
    if (host.empty() || !target_part_ok(user) || !target_part_ok(host)) return fail("Ungültiges SSH-Ziel");
    return user.empty() ? std::string(host) : std::string(user) + "@" + std::string(host);
}

std::vector<std::string> system_ssh_arguments(const std::string& target, std::uint16_t port,
                                              const std::optional<std::string>& remote_command,
                                              const std::optional<std::string>& agent_socket) {
    std::vector<std::string> arguments;
    if (agent_socket) arguments.insert(arguments.end(), {"-o", "IdentityAgent=" + *agent_socket});
    // "--" ends ssh's options, so the target after it is taken as a host. Whatever follows the
    // target is the remote command, which is why it is added last.
    arguments.insert(arguments.end(), {"-o", "ForwardAgent=no", "-p", std::to_string(port), "--", target});
    if (remote_command) arguments.push_back(*remote_command);
    return arguments;
}

Status launch_system_ssh(const std::string& target, std::uint16_t port, const std::optional<std::string>& remote_command,
                         const std::optional<std::string>& agent_socket) {
    if (port == 0) return fail("Ungültiger SSH-Port");
    const auto client = ssh_client();
    if (!client) return fail("OpenSSH-Client nicht gefunden");
    const auto terminal = terminal_program();
    if (!terminal) return fail("Kein Terminalprogramm gefunden");
    std::vector<std::string> argv{*terminal, "-e", *client};
    const auto arguments = system_ssh_arguments(target, port, remote_command, agent_socket);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    if (!platform::spawn_detached(argv)) return fail("Terminal konnte nicht gestartet werden");
    return {};
}

Result<std::string> key_deployment_command(std::string_view public_key_line) {
    const std::string_view line = trim(public_key_line);
    // A line break inside the text would put a second line into authorized_keys, so it is refused
    // before the key itself is examined.
    if (line.find_first_of("\r\n") != std::string_view::npos || !is_public_key_line(line))
        return fail("Ungültiger öffentlicher SSH-Schlüssel");
    const std::string encoded =
        base64_encode({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()});
    // The first echo ends a last line that may lack its newline, and the final one ends the new
    // key, as the decoded text has none. Base64 uses letters, digits, '+', '/' and '=', so the
    // unquoted text stays one shell word. umask 077 makes newly created files private from the
    // start.
    return "umask 077 && mkdir -p ~/.ssh && chmod 700 ~/.ssh && { echo; echo " + encoded +
           " | base64 -d; echo; } >> ~/.ssh/authorized_keys && chmod 600 ~/.ssh/authorized_keys";
}

Status deploy_public_key(std::string_view target_text, std::string_view port_text, std::string_view public_key_line) {
    // Port text that yields no number falls back to 22.
    const std::uint16_t port = parse_port_number(port_text).value_or(22);
    const std::size_t at = target_text.find('@');
    if (at == std::string_view::npos || trim(target_text.substr(at + 1)).empty())
        return fail("Bitte Benutzer@Host eingeben");
    // The split is at the first '@'. A second one, as in a@b@c, ends up in the host part and is
    // refused there.
    const auto target = ssh_target(target_text.substr(0, at), target_text.substr(at + 1));
    if (!target) return std::unexpected(target.error());
    const auto command = key_deployment_command(public_key_line);
    if (!command) return std::unexpected(command.error());
    // Without an agent socket no IdentityAgent option is added, and ssh uses its own
    // configuration.
    return launch_system_ssh(*target, port, *command, std::nullopt);
}

}  // namespace kelvara
