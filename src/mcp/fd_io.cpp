/*
 * Moves bytes between file descriptors and memory, carrying on after short transfers and calls
 * interrupted by a signal. LineReader::next keeps whatever it read past a line feed in pending_
 * for its following call, so a read_exact on the same descriptor would miss those bytes. End of
 * input and a failed read look alike to callers.
 */
#include "mcp/fd_io.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace kelvara::mcp {

std::optional<WipedBuffer> LineReader::next() {
    for (;;) {
        const std::size_t window = std::min(pending_.size(), limit_);
        if (const void* feed = window > 0 ? std::memchr(pending_.data(), '\n', window) : nullptr) {
            const auto end = static_cast<std::size_t>(static_cast<const std::uint8_t*>(feed) - pending_.data()) + 1;
            WipedBuffer line(end);
            line.append(pending_.data(), end);
            WipedBuffer rest(pending_.size() - end);
            rest.append(pending_.data() + end, pending_.size() - end);
            pending_ = std::move(rest);
            return line;
        }
        // The limit counts the line feed: with a limit of 10, nine bytes and a feed pass, while
        // ten bytes without one end the reading. Complete lines still buffered at end of input are
        // handed out first; an unterminated tail is dropped.
        if (pending_.size() >= limit_ || ended_) return std::nullopt;

        std::array<std::uint8_t, 4096> chunk{};
        ssize_t got;
        do {
            got = ::read(fd_, chunk.data(), chunk.size());
        } while (got < 0 && errno == EINTR);
        if (got <= 0) {
            ended_ = true;
        } else {
            pending_.append(chunk.data(), static_cast<std::size_t>(got));
        }
        wipe(chunk.data(), chunk.size());
    }
}

// On false, data may already be partly filled.
bool read_exact(int fd, void* data, std::size_t size) {
    auto* out = static_cast<std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t got = ::read(fd, out, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

void write_all(int fd, std::string_view bytes) {
    const char* data = bytes.data();
    std::size_t size = bytes.size();
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

}  // namespace kelvara::mcp
