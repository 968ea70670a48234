#pragma once
// The SFTP version 3 packets the session needs before file transfer starts: the client's
// SSH_FXP_INIT and the server's SSH_FXP_VERSION with its extensions.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kelvara {

inline constexpr std::uint32_t kSftpVersion = 3;
inline constexpr std::size_t kMaxSftpPacket = 256 * 1024;

struct SftpExtensions {
    bool posix_rename = false;  // "posix-rename@openssh.com" with data "1"
    bool fsync = false;         // "fsync@openssh.com" with data "1"
};

std::vector<std::uint8_t> sftp_init_packet();

// Nothing while the reply is still incomplete; then the extensions of a valid version-3 reply,
// or nothing inside for any other reply.
std::optional<std::optional<SftpExtensions>> parse_sftp_version(std::span<const std::uint8_t> received);

}  // namespace kelvara
