/*
 * Identifies the process at the far end of a TCP socket in two lookups: the connection's two
 * addresses lead to an inode in the kernel's socket table, and the inode leads to a process whose
 * /proc fd folder links to it. When either finds nothing the result is empty, while an unreadable
 * executable or command line only leaves its own field empty. The tables are read one after the
 * other, so a peer that closes its socket in between is not found.
 */
#include "platform/peer_process.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "platform/process.hpp"

namespace kelvara::platform {
namespace {

// One address as /proc/net/tcp or tcp6 writes it: the 32-bit words of the address in host
// byte order as hex, a colon, the port as hex.
std::string proc_net_address(const sockaddr_storage& address) {
    char text[64];
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(v4.sin_addr.s_addr),
                      static_cast<unsigned>(ntohs(v4.sin_port)));
        return text;
    }
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    std::uint32_t words[4];
    // Four separate words, not 16 bytes in a row: on a little-endian machine the last word of ::1
    // prints as 01000000.
    std::memcpy(words, &v6.sin6_addr, sizeof words);
    std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", words[0], words[1], words[2], words[3],
                  static_cast<unsigned>(ntohs(v6.sin6_port)));
    return text;
}

// The inode of the socket whose local end is `local` and remote end `remote`, from the
// kernel's table of TCP sockets.
std::optional<unsigned long> socket_inode(const char* table, const std::string& local, const std::string& remote) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        char local_text[64], remote_text[64];
        unsigned long inode = 0;
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
        if (std::sscanf(line.c_str(), " %*s %63s %63s %*s %*s %*s %*s %*s %*s %lu", local_text, remote_text, &inode) != 3)
            continue;
        // Inode 0 belongs to connections no descriptor holds any more, such as those in TIME_WAIT;
        // it could not lead to a process.
        if (local == local_text && remote == remote_text && inode != 0) return inode;
    }
    return std::nullopt;
}

// Returns the first holder in readdir order, which matters when a fork has left several processes
// with the same socket.
std::optional<pid_t> process_holding_socket(unsigned long inode) {
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    DIR* proc = ::opendir("/proc");
    if (!proc) return std::nullopt;
    std::optional<pid_t> found;
    while (const dirent* item = ::readdir(proc)) {
        pid_t pid = 0;
        const std::string_view name = item->d_name;
        // Skips entries that are not processes, such as self or net.
        if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc() || pid <= 0) continue;
        const std::string fd_folder = "/proc/" + std::string(name) + "/fd";
        DIR* fds = ::opendir(fd_folder.c_str());
        if (!fds) continue;  // another user's process
        while (const dirent* fd = ::readdir(fds)) {
            if (fd->d_name[0] == '.') continue;
            char target[64];
            const std::string link = fd_folder + "/" + fd->d_name;
            // readlink adds no NUL, so the comparison goes by the returned size. A target cut at
            // 64 bytes cannot match, as the wanted text is far shorter.
            const ssize_t size = ::readlink(link.c_str(), target, sizeof target);
            if (size > 0 && std::string_view(target, static_cast<std::size_t>(size)) == wanted) {
                found = pid;
                break;
            }
        }
        ::closedir(fds);
        // Checked only after closedir: the inner break leaves just the descriptor loop, and both
        // folders must be closed on a hit too.
        if (found) break;
    }
    ::closedir(proc);
    return found;
}

}  // namespace

std::optional<PeerProcess> loopback_peer_process(int socket) {
    sockaddr_storage local{}, remote{};
    socklen_t local_size = sizeof local, remote_size = sizeof remote;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
        ::getpeername(socket, reinterpret_cast<sockaddr*>(&remote), &remote_size) != 0)
        return std::nullopt;
    // proc_net_address treats whatever is not AF_INET as IPv6, so other families have to be turned
    // away before it is called.
    if (local.ss_family != remote.ss_family || (local.ss_family != AF_INET && local.ss_family != AF_INET6))
        return std::nullopt;
    // The peer's socket: its local end is our remote end.
    const char* table = local.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
    const auto inode = socket_inode(table, proc_net_address(remote), proc_net_address(local));
    if (!inode) return std::nullopt;
    const auto pid = process_holding_socket(*inode);
    if (!pid) return std::nullopt;
    PeerProcess peer;
    peer.pid = *pid;
    peer.executable = process_image(*pid).value_or(std::filesystem::path()).string();
    peer.command = process_command_line(*pid).value_or(std::vector<std::string>());
    return peer;
}

}  // namespace kelvara::platform
