#pragma once
// Which local process is at the other end of a loopback TCP connection. TCP sockets carry no
// SO_PEERCRED, so the kernel's socket table names the peer's socket and /proc the process that
// holds it; only processes of this user can be identified.
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kelvara::platform {

struct PeerProcess {
    pid_t pid = 0;
    std::string executable;            // target of /proc/<pid>/exe, empty if unreadable
    std::vector<std::string> command;  // /proc/<pid>/cmdline split at its NUL bytes
};

// The process holding the other end of the accepted loopback connection `socket`.
std::optional<PeerProcess> loopback_peer_process(int socket);

}  // namespace kelvara::platform
