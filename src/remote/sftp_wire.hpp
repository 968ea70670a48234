#pragma once
// SFTP version 3 packets: the requests the client sends and the replies it reads. Every length
// in a reply is checked against the bytes that arrived before anything is taken from it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/byte_queue.hpp"

namespace kelvara {

inline constexpr std::uint32_t kSftpVersion = 3;
inline constexpr std::size_t kMaxSftpPacket = 256 * 1024;
inline constexpr std::size_t kMaxSftpHandle = 256;
// Replies at least this long are read into storage of their own instead of copied out of the
// stream's buffer.
inline constexpr std::size_t kLargeSftpReply = 64 * 1024;

struct SftpExtensions {
    bool posix_rename = false;  // "posix-rename@openssh.com" with data "1"
    bool fsync = false;         // "fsync@openssh.com" with data "1"
    bool limits = false;        // "limits@openssh.com" with data "1"
};

// What a server that announces "limits@openssh.com" takes; 0 where it sets no limit.
struct SftpServerLimits {
    std::uint64_t packet_length = 0;
    std::uint64_t read_length = 0;
    std::uint64_t write_length = 0;
};

std::vector<std::uint8_t> sftp_init_packet();

// Nothing while the reply is still incomplete; then the extensions of a valid version-3 reply,
// or nothing inside for any other reply.
std::optional<std::optional<SftpExtensions>> parse_sftp_version(std::span<const std::uint8_t> received);

namespace sftp {
enum Type : std::uint8_t {
    Open = 3, Close = 4, Read = 5, Write = 6, Lstat = 7, Fstat = 8, Opendir = 11, Readdir = 12, Remove = 13,
    Mkdir = 14, Rmdir = 15, Realpath = 16, Stat = 17, Rename = 18, Extended = 200,
    StatusReply = 101, HandleReply = 102, DataReply = 103, NameReply = 104, AttrsReply = 105, ExtendedReply = 201,
};
enum OpenFlag : std::uint32_t { OpenRead = 1, OpenWrite = 2, OpenCreate = 8, OpenTruncate = 0x10, OpenExclusive = 0x20 };
enum StatusCode : std::uint32_t { Ok = 0, Eof = 1, NoSuchFile = 2, PermissionDenied = 3, Unsupported = 8 };
}  // namespace sftp

// One request packet; finish() adds the length and the request id.
class SftpRequest {
public:
    explicit SftpRequest(sftp::Type type);
    SftpRequest& u32(std::uint32_t value);
    SftpRequest& u64(std::uint64_t value);
    SftpRequest& string(std::span<const std::uint8_t> bytes);
    SftpRequest& string(std::string_view text);
    SftpRequest& no_attributes() { return u32(0); }
    // `following`: bytes sent right after these that still belong to the packet.
    std::vector<std::uint8_t> finish(std::uint32_t id, std::size_t following = 0) &&;

private:
    std::vector<std::uint8_t> bytes_;
};

struct SftpAttributes {
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> permissions;
    std::optional<std::uint32_t> mtime;
    bool is_folder() const { return permissions && (*permissions & 0170000) == 0040000; }
    bool is_link() const { return permissions && (*permissions & 0170000) == 0120000; }
    bool is_regular() const { return permissions && (*permissions & 0170000) == 0100000; }
};

struct SftpName {
    std::string name;
    SftpAttributes attributes;
};

// A whole reply packet as it came: its type, request id and what follows them.
struct SftpReply {
    std::uint8_t type = 0;
    std::uint32_t id = 0;
    std::vector<std::uint8_t> body;
};

// Where the whole replies at the start of `bytes` end, scanning on from `known` (an end found
// before). Everything when a length no reply may have comes first: the reader is to see it now.
std::size_t sftp_whole_replies(std::span<const std::uint8_t> bytes, std::size_t known);

// Cuts the byte stream from the server into replies.
class SftpFramer {
public:
    void feed(std::span<const std::uint8_t> bytes);
    // Room to read from the stream straight into, up to `wanted` bytes or the rest of a large
    // reply; what arrived counts once committed.
    std::span<std::uint8_t> room(std::size_t wanted);
    void commit(std::size_t count);
    // The next whole reply; nothing while incomplete or once a length no reply may have came.
    std::optional<SftpReply> next();
    bool malformed() const { return malformed_; }

private:
    bool large_arriving() const { return large_ && large_filled_ < large_->body.size(); }
    bool peek_large();

    ByteQueue buffer_;
    // A large reply's body is read into its own storage once its head is in, not copied there.
    std::optional<SftpReply> large_;
    std::size_t large_filled_ = 0;
    bool malformed_ = false;
};

struct SftpStatus {
    std::uint32_t code = 0;
    std::string message;
};

// Each is nothing when the body is not exactly what its reply type carries.
std::optional<SftpStatus> parse_sftp_status(std::span<const std::uint8_t> body);
std::optional<std::vector<std::uint8_t>> parse_sftp_handle(std::span<const std::uint8_t> body);
std::optional<std::span<const std::uint8_t>> parse_sftp_data(std::span<const std::uint8_t> body);
std::optional<std::vector<SftpName>> parse_sftp_names(std::span<const std::uint8_t> body);
std::optional<SftpAttributes> parse_sftp_attributes(std::span<const std::uint8_t> body);
std::optional<SftpServerLimits> parse_sftp_server_limits(std::span<const std::uint8_t> body);

}  // namespace kelvara
