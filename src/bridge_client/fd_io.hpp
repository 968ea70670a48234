#pragma once
// Blocking reads and writes on the standard streams, with every byte in wiped buffers.
#include <cstddef>
#include <optional>
#include <string_view>

#include "secrets/secret_memory.hpp"

namespace kelvara::client {

// Splits a byte stream into lines of at most `limit` bytes, line feed included.
class LineReader {
public:
    LineReader(int fd, std::size_t limit) : fd_(fd), limit_(limit) {}
    // The next line with its line feed; nothing at end of input, on a read error, for a line
    // longer than the limit and for a last line without a line feed.
    std::optional<WipedBuffer> next();

private:
    int fd_;
    std::size_t limit_;
    // Lines are taken from `start_` on; what is left moves to the front only before a read, so
    // every byte is moved at most once however short the lines are.
    WipedBuffer pending_;
    std::size_t start_ = 0;
    std::size_t scanned_ = 0;  // bytes after `start_` known to hold no line feed
    bool ended_ = false;
};

// False at end of input (before `size` bytes) or on a read error.
bool read_exact(int fd, void* data, std::size_t size);
// Errors are ignored: a client that went away gets no answer.
void write_all(int fd, std::string_view bytes);

}  // namespace kelvara::client
