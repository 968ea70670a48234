#include "remote/sftp_wire.hpp"

#include "remote/ssh_wire.hpp"

namespace kelvara {
namespace {
constexpr std::uint8_t kFxpInit = 1;
constexpr std::uint8_t kFxpVersion = 2;
}  // namespace

std::vector<std::uint8_t> sftp_init_packet() {
    return {0, 0, 0, 5, kFxpInit, 0, 0, 0, static_cast<std::uint8_t>(kSftpVersion)};
}

std::optional<std::optional<SftpExtensions>> parse_sftp_version(std::span<const std::uint8_t> received) {
    SshReader header(received);
    const auto length = header.u32();
    if (!length) return std::nullopt;
    if (*length < 5 || *length > kMaxSftpPacket) return std::optional<SftpExtensions>();
    const auto body = header.bytes(*length);
    if (!body) return std::nullopt;
    SshReader reader(*body);
    const auto type = reader.bytes(1);
    const auto version = reader.u32();
    if (!type || (*type)[0] != kFxpVersion || version != kSftpVersion) return std::optional<SftpExtensions>();
    SftpExtensions extensions;
    while (!reader.at_end()) {
        const auto name = reader.text();
        const auto data = reader.text();
        if (!name || !data) return std::optional<SftpExtensions>();
        if (*name == "posix-rename@openssh.com" && *data == "1") extensions.posix_rename = true;
        if (*name == "fsync@openssh.com" && *data == "1") extensions.fsync = true;
    }
    return std::optional<SftpExtensions>(extensions);
}

}  // namespace kelvara
