/*
 * Builds SFTP request packets and turns the server's byte stream back into typed replies, doing no
 * I/O of its own. A request gathers its fields in a byte vector, and finish() patches the length
 * and id into the space kept at its front. Incoming bytes enter the framer through feed(), or
 * through room() followed by commit(), and next() hands them out as replies of type, id and body.
 * The parse functions then decode a body, giving nullopt when it is cut short or has bytes left
 * over. The version exchange has its own pair of functions because its packets carry no id.
 */
#include "remote/sftp_wire.hpp"

#include <algorithm>

#include "remote/ssh_wire.hpp"

namespace kelvara {
namespace {
constexpr std::uint8_t kFxpInit = 1;
constexpr std::uint8_t kFxpVersion = 2;

constexpr std::uint32_t kAttrSize = 0x1;
constexpr std::uint32_t kAttrOwner = 0x2;
constexpr std::uint32_t kAttrPermissions = 0x4;
constexpr std::uint32_t kAttrTimes = 0x8;
constexpr std::uint32_t kAttrExtended = 0x80000000;

// The high half comes first: halves 1 and 2 give 0x100000002. The cast binds before the shift,
// which would otherwise be done in 32 bits.
std::optional<std::uint64_t> read_u64(SshReader& reader) {
    const auto high = reader.u32();
    const auto low = reader.u32();
    if (!high || !low) return std::nullopt;
    return std::uint64_t{*high} << 32 | *low;
}

// Fields are present only if their flag is set, and in this fixed order. Unwanted ones must still
// be read past, because in a name list the next entry starts right after.
std::optional<SftpAttributes> read_attributes(SshReader& reader) {
    const auto flags = reader.u32();
    if (!flags) return std::nullopt;
    SftpAttributes attributes;
    // The condition tests whether a value was read, not the value itself, so a size of 0 is
    // accepted.
    if (*flags & kAttrSize && !(attributes.size = read_u64(reader))) return std::nullopt;
    if (*flags & kAttrOwner && !reader.bytes(8)) return std::nullopt;
    if (*flags & kAttrPermissions && !(attributes.permissions = reader.u32())) return std::nullopt;
    if (*flags & kAttrTimes) {
        if (!reader.u32()) return std::nullopt;  // access time
        if (!(attributes.mtime = reader.u32())) return std::nullopt;
    }
    if (*flags & kAttrExtended) {
        const auto count = reader.u32();
        if (!count) return std::nullopt;
        // The count comes from the server, but a huge one cannot run on: the loop ends at the
        // first string the body does not hold.
        for (std::uint32_t i = 0; i < *count; ++i)
            if (!reader.string() || !reader.string()) return std::nullopt;
    }
    return attributes;
}
}  // namespace

std::vector<std::uint8_t> sftp_init_packet() {
    return {0, 0, 0, 5, kFxpInit, 0, 0, 0, static_cast<std::uint8_t>(kSftpVersion)};
}

// The outer optional is empty while the packet is incomplete, so the caller should read more and
// try again with all bytes so far. An empty inner optional means the reply is unusable and more
// bytes will not help.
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
    // A missing version also compares unequal here, so it is refused like a wrong one.
    if (!type || (*type)[0] != kFxpVersion || version != kSftpVersion) return std::optional<SftpExtensions>();
    SftpExtensions extensions;
    while (!reader.at_end()) {
        const auto name = reader.text();
        const auto data = reader.text();
        if (!name || !data) return std::optional<SftpExtensions>();
        if (*name == "posix-rename@openssh.com" && *data == "1") extensions.posix_rename = true;
        if (*name == "fsync@openssh.com" && *data == "1") extensions.fsync = true;
        if (*name == "limits@openssh.com" && *data == "1") extensions.limits = true;
    }
    return std::optional<SftpExtensions>(extensions);
}

SftpRequest::SftpRequest(sftp::Type type) {
    bytes_.reserve(64);
    u32(0);  // the length and the id, filled in by finish()
    bytes_.push_back(type);
    u32(0);
}

SftpRequest& SftpRequest::u32(std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(static_cast<std::uint8_t>(value >> shift));
    return *this;
}

SftpRequest& SftpRequest::u64(std::uint64_t value) {
    u32(static_cast<std::uint32_t>(value >> 32));
    return u32(static_cast<std::uint32_t>(value));
}

SftpRequest& SftpRequest::string(std::span<const std::uint8_t> bytes) {
    u32(static_cast<std::uint32_t>(bytes.size()));
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

SftpRequest& SftpRequest::string(std::string_view text) {
    return string({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// The length leaves out its own four bytes but includes `following`, the bytes of this packet that
// are sent after the buffer. A request with one 4-byte string holds 17 bytes, so its length is 13,
// or 113 with 100 following. The buffer is moved out, so the request is spent.
std::vector<std::uint8_t> SftpRequest::finish(std::uint32_t id, std::size_t following) && {
    const auto length = static_cast<std::uint32_t>(bytes_.size() - 4 + following);
    for (std::size_t i = 0; i < 4; ++i) {
        bytes_[i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
        bytes_[5 + i] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
    }
    return std::move(bytes_);
}

// Returns the offset just past the last whole reply. `known` must be a packet boundary, such as 0
// or an earlier result. With a 9-byte reply and 3 more bytes, the answer is 9. A length out of
// range makes everything count as whole, since waiting for more would not mend it.
std::size_t sftp_whole_replies(std::span<const std::uint8_t> bytes, std::size_t known) {
    while (known < bytes.size()) {
        SshReader reader(bytes.subspan(known));
        const auto length = reader.u32();
        if (!length) break;
        if (*length < 5 || *length > kMaxSftpPacket) return bytes.size();
        if (bytes.size() - known - 4 < *length) break;
        known += 4 + *length;
    }
    return known;
}

// Loops because room() may offer less than asked when a large reply is nearly full; the remainder
// then goes to the buffer.
void SftpFramer::feed(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const auto into = room(bytes.size());
        const std::size_t count = std::min(into.size(), bytes.size());
        std::copy_n(bytes.begin(), count, into.begin());
        commit(count);
        bytes = bytes.subspan(count);
    }
}

// While a large reply is arriving, this is the unfilled part of its body, which may be shorter or
// longer than `wanted`; writing there saves a pass through the buffer.
std::span<std::uint8_t> SftpFramer::room(std::size_t wanted) {
    if (large_arriving()) return std::span(large_->body).subspan(large_filled_);
    return buffer_.room(wanted).first(wanted);
}

// Must follow its room() with no next() in between, since next() can start another large reply and
// the count would then be credited to the wrong place.
void SftpFramer::commit(std::size_t count) {
    if (large_arriving()) {
        large_filled_ += count;
    } else {
        buffer_.commit(count);
        (void)peek_large();
    }
}

// Moves a large reply whose head has arrived out of the buffer; false when the buffer's next
// reply is not one.
bool SftpFramer::peek_large() {
    // A large reply that is held, even a complete one, must be taken by next() before the buffer
    // is looked at, which keeps replies in order.
    if (large_ || malformed_) return false;
    SshReader reader(buffer_.front());
    const auto length = reader.u32();
    const auto type = reader.bytes(1);
    const auto id = reader.u32();
    if (!length || !type || !id || *length < kLargeSftpReply || *length > kMaxSftpPacket) return false;
    const auto arrived = reader.rest();
    if (arrived.size() >= *length - 5) return false;  // whole already: next() takes it from here
    large_.emplace(SftpReply{(*type)[0], *id, std::vector<std::uint8_t>(*length - 5)});
    std::copy(arrived.begin(), arrived.end(), large_->body.begin());
    large_filled_ = arrived.size();
    // The 9 bytes are length, type and id. This comes after the copy because `arrived` points into
    // the buffer.
    buffer_.consume(9 + arrived.size());
    return true;
}

// Call until it gives nullopt, which means either that more bytes are needed or that the stream is
// malformed.
std::optional<SftpReply> SftpFramer::next() {
    if (malformed_) return std::nullopt;
    if (large_) {
        if (large_arriving()) return std::nullopt;
        auto reply = std::move(*large_);
        large_.reset();
        large_filled_ = 0;
        (void)peek_large();
        return reply;
    }
    SshReader reader(buffer_.front());
    const auto length = reader.u32();
    if (!length) return std::nullopt;
    if (*length < 5 || *length > kMaxSftpPacket) {
        // After a bad length the next packet boundary cannot be found, so the flag stays set and
        // no further reply is returned.
        malformed_ = true;
        return std::nullopt;
    }
    const auto packet = reader.bytes(*length);
    if (!packet) return std::nullopt;
    SftpReply reply;
    reply.type = (*packet)[0];
    SshReader fields(packet->subspan(1));
    // Safe to dereference: a length of at least 5 leaves four bytes after the type.
    reply.id = *fields.u32();
    reply.body.assign(fields.rest().begin(), fields.rest().end());
    buffer_.consume(4 + *length);
    (void)peek_large();
    return reply;
}

std::optional<SftpStatus> parse_sftp_status(std::span<const std::uint8_t> body) {
    SshReader reader(body);
    const auto code = reader.u32();
    if (!code) return std::nullopt;
    SftpStatus status{*code, {}};
    // Version 3 servers may leave out the message and language.
    if (reader.at_end()) return status;
    // Once anything follows the code, both strings are required and must end the body.
    const auto message = reader.text();
    const auto language = reader.text();
    if (!message || !language || !reader.at_end()) return std::nullopt;
    status.message = *message;
    return status;
}

std::optional<std::vector<std::uint8_t>> parse_sftp_handle(std::span<const std::uint8_t> body) {
    SshReader reader(body);
    const auto handle = reader.string();
    if (!handle || handle->size() > kMaxSftpHandle || !reader.at_end()) return std::nullopt;
    return std::vector<std::uint8_t>(handle->begin(), handle->end());
}

// The result is a view into `body`, not a copy, so it must not outlive it.
std::optional<std::span<const std::uint8_t>> parse_sftp_data(std::span<const std::uint8_t> body) {
    SshReader reader(body);
    const auto data = reader.string();
    if (!data || !reader.at_end()) return std::nullopt;
    return data;
}

std::optional<std::vector<SftpName>> parse_sftp_names(std::span<const std::uint8_t> body) {
    SshReader reader(body);
    const auto count = reader.u32();
    // Each name takes at least two empty strings and the attribute flags.
    if (!count || *count > body.size() / 12) return std::nullopt;
    std::vector<SftpName> names;
    // The check above bounds this allocation by the bytes received: a 40-byte body can claim at
    // most 3 names.
    names.reserve(*count);
    for (std::uint32_t i = 0; i < *count; ++i) {
        const auto name = reader.text();
        if (!name || !reader.string()) return std::nullopt;  // the long name is for humans only
        auto attributes = read_attributes(reader);
        if (!attributes) return std::nullopt;
        names.push_back({std::string(*name), *attributes});
    }
    if (!reader.at_end()) return std::nullopt;
    return names;
}

std::optional<SftpAttributes> parse_sftp_attributes(std::span<const std::uint8_t> body) {
    SshReader reader(body);
    auto attributes = read_attributes(reader);
    if (!attributes || !reader.at_end()) return std::nullopt;
    return attributes;
}

std::optional<SftpServerLimits> parse_sftp_server_limits(std::span<const std::uint8_t> body) {
    SshReader reader(body);
    const auto packet = read_u64(reader);
    const auto read = read_u64(reader);
    const auto write = read_u64(reader);
    // The handle limit is required for a well-formed reply but is not passed on.
    const auto handles = read_u64(reader);
    if (!packet || !read || !write || !handles || !reader.at_end()) return std::nullopt;
    return SftpServerLimits{*packet, *read, *write};
}

}  // namespace kelvara
