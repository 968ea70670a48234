#pragma once
// Bytes on their way through a stream: written at the back (straight from a read call),
// taken from the front. Room is made by moving the rest forward only once the taken part is
// at least as large as the rest, so every byte is moved a bounded number of times.
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace kelvara {

class ByteQueue {
public:
    std::size_t size() const { return end_ - start_; }
    bool empty() const { return start_ == end_; }
    std::span<const std::uint8_t> front() const { return {buffer_.data() + start_, size()}; }

    void consume(std::size_t count) {
        start_ += count;
        if (start_ == end_) start_ = end_ = 0;
    }

    // At least `wanted` bytes to write into; what was written counts once committed.
    std::span<std::uint8_t> room(std::size_t wanted) {
        if (buffer_.size() - end_ < wanted) {
            if (start_ > 0 && start_ >= size()) {
                std::memmove(buffer_.data(), buffer_.data() + start_, size());
                end_ -= start_;
                start_ = 0;
            }
            if (buffer_.size() - end_ < wanted) buffer_.resize(end_ + wanted);
        }
        return {buffer_.data() + end_, buffer_.size() - end_};
    }
    void commit(std::size_t count) { end_ += count; }

    void append(std::span<const std::uint8_t> bytes) {
        if (bytes.empty()) return;
        std::memcpy(room(bytes.size()).data(), bytes.data(), bytes.size());
        commit(bytes.size());
    }
    void clear() { start_ = end_ = 0; }

private:
    std::vector<std::uint8_t> buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

}  // namespace kelvara
