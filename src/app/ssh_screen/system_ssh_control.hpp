#pragma once
// The system's OpenSSH client in a terminal window of its own: for a stored server, and to
// append a vault key to a server's authorized_keys. Argument vectors only, never a shell.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace kelvara {

// "user@host", or "host" without a user; the error is "Ungültiges SSH-Ziel".
Result<std::string> ssh_target(std::string_view user, std::string_view host);
// ssh's arguments after the program: agent, no forwarding, port, "--", target, command.
std::vector<std::string> system_ssh_arguments(const std::string& target, std::uint16_t port,
                                              const std::optional<std::string>& remote_command,
                                              const std::optional<std::string>& agent_socket);
// Starts `ssh` in a new terminal window and does not wait for it.
Status launch_system_ssh(const std::string& target, std::uint16_t port, const std::optional<std::string>& remote_command,
                         const std::optional<std::string>& agent_socket);

// The remote command that appends the key line to ~/.ssh/authorized_keys; only Base64
// characters of the key reach the remote shell.
Result<std::string> key_deployment_command(std::string_view public_key_line);
// "Ausrollen": target text "user@host" and port text as the dialog has them.
Status deploy_public_key(std::string_view target_text, std::string_view port_text, std::string_view public_key_line);

}  // namespace kelvara
