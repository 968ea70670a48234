/*
 * Reads lines or blocks of fixed size from a descriptor, and writes whole texts to one. Both kinds
 * of reading wait in read_until_ended, where a termination signal ends the wait and looks like end
 * of input. LineReader reads ahead and keeps the surplus for its next call, so read_exact on the
 * same descriptor would miss those bytes.
 */
#include "bridge_client/fd_io.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/termination_signals.hpp"

namespace kelvara::client {
namespace {

// Waits for input or for a signal to end; the latter reads as the end of input, so the program
// leaves its loop and wipes what it holds as when its client closes the pipe.
ssize_t read_until_ended(int fd, void* out, std::size_t size) {
    for (;;) {
        // The second descriptor wakes the poll when a signal arrives, since the wait itself has no
        // time limit.
        pollfd waits[2] = {{fd, POLLIN, 0}, {platform::termination_fd(), POLLIN, 0}};
        if (platform::termination_requested()) return 0;
        if (::poll(waits, 2, -1) < 0 && errno != EINTR) return -1;
        // Checked again because the signal may have come during the wait; it then takes precedence
        // over input that is ready too.
        if (platform::termination_requested()) return 0;
        // After an interrupted poll this is still zero. A hang-up or error also sets it, and the
        // read below then reports which it was.
        if (waits[0].revents == 0) continue;
        const ssize_t got = ::read(fd, out, size);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return got;
    }
}

}  // namespace

std::optional<WipedBuffer> LineReader::next() {
    constexpr std::size_t kReadSize = 65'536;
    for (;;) {
        const std::size_t held = pending_.size() - start_;
        // The line feed must lie within the first `limit_` bytes, so nothing beyond them is
        // searched.
        const std::size_t window = std::min(held, limit_);
        // Skips what earlier rounds searched: if 5 bytes held no line feed and 3 more arrive, only
        // those 3 are examined.
        if (window > scanned_) {
            const std::uint8_t* from = pending_.data() + start_;
            if (const void* feed = std::memchr(from + scanned_, '\n', window - scanned_)) {
                const auto length = static_cast<std::size_t>(static_cast<const std::uint8_t*>(feed) - from) + 1;
                WipedBuffer line(length);
                line.append(from, length);
                start_ += length;
                scanned_ = 0;
                return line;
            }
            scanned_ = window;
        }
        // Comes after the search, so complete lines already buffered are still returned once input
        // has ended. An over-long line stays in place, and later calls return nothing as well.
        if (held >= limit_ || ended_) return std::nullopt;

        if (start_ > 0) {
            std::memmove(pending_.data(), pending_.data() + start_, held);
            pending_.resize(held);  // wipes the moved-from tail
            start_ = 0;
        }
        pending_.reserve(held + kReadSize);
        // Reads directly behind the held bytes. The address is taken after reserve, which may move
        // the storage, and set_filled then makes the new bytes count.
        const ssize_t got = read_until_ended(fd_, pending_.data() + held, kReadSize);
        if (got <= 0) {
            ended_ = true;
        } else {
            pending_.set_filled(held + static_cast<std::size_t>(got));
        }
    }
}

bool read_exact(int fd, void* data, std::size_t size) {
    auto* out = static_cast<std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t got = read_until_ended(fd, out, size);
        // Bytes that arrived before the failure stay in `data`, so the caller must not treat the
        // block as complete.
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

}  // namespace kelvara::client
