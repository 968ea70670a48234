/*
 * Lets a test stand in for the SSH client that talks to an agent. user_auth_data builds the data
 * to be signed, sign_request wraps it with a key blob into a payload, and AgentClient sends that
 * behind a four-byte length and strips the same length from the reply. The key blob can come from
 * blob_of_line, given the public key line of an ssh_key_entry. The builders check nothing, so a
 * wrong field goes out as given. Replies are not matched to requests: receive returns the next one
 * in the stream.
 */
#pragma once
// A bare SSH agent client for tests: framed messages over the Unix socket, and the requests an
// OpenSSH client would send, built field by field so a test can break exactly one.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/ssh_keys.hpp"
#include "remote/ssh_wire.hpp"
#include "util/base64.hpp"
#include "vault/vault.hpp"

namespace kelvara::test {

using Bytes = std::vector<std::uint8_t>;

// Copies the bytes out, so the result outlives the writer.
inline Bytes bytes_of(SshWriter& writer) {
    const auto view = writer.buffer().bytes();
    return {view.begin(), view.end()};
}

// What a client signs for a public-key login.
struct UserAuthFields {
    // Only the length can be chosen; user_auth_data fills the identifier with 0xA5 bytes.
    std::size_t session_id_size = 32;
    std::uint8_t message = 50;
    std::string user = "kvtest";
    std::string service = "ssh-connection";
    std::string method = "publickey";
    std::uint8_t has_signature = 1;
    std::string algorithm = "ssh-ed25519";
    std::optional<Bytes> signed_key{};  // none: the requested key
    std::optional<Bytes> host_key{};    // written for any method when set
    Bytes trailing{};
};

// Writes the fields in a fixed order. Without host_key that field is missing altogether, not
// written as an empty string, and trailing goes last with no length of its own.
inline Bytes user_auth_data(const Bytes& key_blob, const UserAuthFields& f = {}) {
    SshWriter w;
    w.string(Bytes(f.session_id_size, 0xA5));
    w.raw(std::span<const std::uint8_t>(&f.message, 1));
    w.string(f.user);
    w.string(f.service);
    w.string(f.method);
    w.raw(std::span<const std::uint8_t>(&f.has_signature, 1));
    w.string(f.algorithm);
    w.string(f.signed_key.value_or(key_blob));
    if (f.host_key) w.string(*f.host_key);
    w.raw(f.trailing);
    return bytes_of(w);
}

// Returns the bare payload; AgentClient::send adds the outer length. Bytes in trailing follow the
// flags, for a request longer than its fields.
inline Bytes sign_request(const Bytes& key_blob, const Bytes& data, std::uint32_t flags = 0, const Bytes& trailing = {}) {
    SshWriter w;
    const std::uint8_t type = 13;
    w.raw(std::span<const std::uint8_t>(&type, 1));
    w.string(key_blob);
    w.string(data);
    w.u32(flags);
    w.raw(trailing);
    return bytes_of(w);
}

// Takes the second field: from "type blob comment" it decodes "blob". Without a comment the second
// find gives npos and substr keeps the rest. That field must be valid Base64, as the result is
// used unchecked.
inline Bytes blob_of_line(const std::string& public_key_line) {
    const std::size_t space = public_key_line.find(' ');
    const std::string rest = public_key_line.substr(space + 1);
    return *base64_decode(rest.substr(0, rest.find(' ')));
}

// A vault SshKey entry holding a freshly generated Ed25519 key.
inline Entry ssh_key_entry(std::string id, std::string title, std::string_view passphrase = "") {
    // Must come before the moves below, which empty title.
    auto key = generate_key(title, passphrase);
    Entry entry;
    entry.id = std::move(id);
    entry.title = std::move(title);
    entry.kind = EntryKind::SshKey;
    entry.ssh_public_key = key->public_key;
    entry.ssh_fingerprint = key->fingerprint;
    entry.ssh_private_key = *ProtectedSecret::protect(key->private_key.view());
    return entry;
}

// Owns one socket. Copying is deleted, which rules out moving too, since two owners would close
// the same descriptor.
class AgentClient {
public:
    // A failed connection does not throw; a test must ask connected(). snprintf cuts a path that
    // is too long for sun_path and still ends it with a zero.
    explicit AgentClient(const std::filesystem::path& socket) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~AgentClient() { close(); }
    AgentClient(const AgentClient&) = delete;
    AgentClient& operator=(const AgentClient&) = delete;

    bool connected() const { return connected_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        // Makes a second close, such as the destructor's after an explicit one, do nothing.
        fd_ = -1;
    }

    // Adds no length, so a test can send a broken or partial frame. MSG_NOSIGNAL turns a closed
    // peer into false instead of a SIGPIPE that would end the test program.
    bool send_raw(const Bytes& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    bool send(const Bytes& payload) {
        const auto n = static_cast<std::uint32_t>(payload.size());
        // Highest byte first: a payload of 300 bytes gets the header 0, 0, 1, 44.
        Bytes framed{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                     static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
        framed.insert(framed.end(), payload.begin(), payload.end());
        return send_raw(framed);
    }

    // The next reply's payload; none when the agent closed the connection or nothing came in time.
    std::optional<Bytes> receive(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        Bytes header;
        if (!read_exactly(header, 4, timeout)) return std::nullopt;
        // Widened before shifting, so a first byte of 0x80 or more does not overflow int. A length
        // of 0 yields an empty payload, which differs from no reply.
        const std::size_t n = std::size_t{header[0]} << 24 | std::size_t{header[1]} << 16 |
                              std::size_t{header[2]} << 8 | header[3];
        Bytes payload;
        if (!read_exactly(payload, n, timeout)) return std::nullopt;
        return payload;
    }

    // True once the agent closed the connection (within the timeout).
    bool closed_by_agent(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
        // A closed connection also polls as readable, and recv then returns 0. A waiting reply
        // byte gives false and is consumed, so outstanding replies must be received first.
        std::uint8_t byte = 0;
        return ::recv(fd_, &byte, 1, 0) <= 0;
    }

private:
    // Loops because a stream may deliver the 4 header bytes as 1 and then 3. The timeout starts
    // afresh for each piece, so the whole read can take longer.
    bool read_exactly(Bytes& out, std::size_t n, std::chrono::milliseconds timeout) {
        out.resize(n);
        std::size_t filled = 0;
        while (filled < n) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
            const ssize_t got = ::recv(fd_, out.data() + filled, n - filled, 0);
            if (got <= 0) return false;
            filled += static_cast<std::size_t>(got);
        }
        return true;
    }

    int fd_;
    bool connected_ = false;
};

}  // namespace kelvara::test
