#pragma once
// The SSH wire encoding (RFC 4251): big-endian uint32 and length-prefixed strings. The reader
// checks every length against what is left before it hands out a byte.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "secrets/secret_memory.hpp"

namespace kelvara {

class SshReader {
public:
    explicit SshReader(std::span<const std::uint8_t> bytes) : rest_(bytes) {}

    std::optional<std::uint32_t> u32() {
        if (rest_.size() < 4) return std::nullopt;
        const std::uint32_t value = std::uint32_t{rest_[0]} << 24 | std::uint32_t{rest_[1]} << 16 |
                                    std::uint32_t{rest_[2]} << 8 | std::uint32_t{rest_[3]};
        rest_ = rest_.subspan(4);
        return value;
    }
    std::optional<std::span<const std::uint8_t>> bytes(std::size_t count) {
        if (rest_.size() < count) return std::nullopt;
        auto taken = rest_.first(count);
        rest_ = rest_.subspan(count);
        return taken;
    }
    std::optional<std::span<const std::uint8_t>> string() {
        const auto length = u32();
        if (!length) return std::nullopt;
        return bytes(*length);
    }
    std::optional<std::string_view> text() {
        const auto s = string();
        if (!s) return std::nullopt;
        return std::string_view(reinterpret_cast<const char*>(s->data()), s->size());
    }
    std::span<const std::uint8_t> rest() const { return rest_; }
    bool at_end() const { return rest_.empty(); }

private:
    std::span<const std::uint8_t> rest_;
};

// Writes into a wiped buffer, since what it encodes is often a private key.
class SshWriter {
public:
    void u32(std::uint32_t value) {
        const std::uint8_t b[4] = {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                                   static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
        out_.append(b, 4);
    }
    void raw(std::span<const std::uint8_t> bytes) { out_.append(bytes.data(), bytes.size()); }
    void raw(std::string_view text) { out_.append(text); }
    void string(std::span<const std::uint8_t> bytes) {
        u32(static_cast<std::uint32_t>(bytes.size()));
        raw(bytes);
    }
    void string(std::string_view text) {
        u32(static_cast<std::uint32_t>(text.size()));
        raw(text);
    }
    WipedBuffer& buffer() { return out_; }
    WipedBuffer take() { return std::move(out_); }

private:
    WipedBuffer out_;
};

}  // namespace kelvara
