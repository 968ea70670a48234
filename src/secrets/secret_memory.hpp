#pragma once
// Secrets in memory: wiped buffers for plaintext, ProtectedSecret for values at rest in the
// vault, LockedKey for the 32-byte keys.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "secrets/quick_strength.hpp"
#include "platform/memory.hpp"
#include "util/result.hpp"

namespace kelvara {

// Overwrites the bytes in a way the compiler keeps.
void wipe(void* data, std::size_t size);
// Wipes `size` bytes and frees the block: the one way secret buffers are released.
void wipe_and_free(void* data, std::size_t size);
// Tests observe every secret buffer just before it is freed (after wiping).
using SecretFreeObserver = void (*)(const void* data, std::size_t size);
void set_secret_free_observer(SecretFreeObserver observer);

// A growable byte buffer that is wiped (whole capacity) when dropped or cleared. Growing
// allocates a fresh buffer of at least twice the capacity and wipes the old one; it never
// grows in place, so no stale plaintext is left in freed memory.
class WipedBuffer {
public:
    WipedBuffer() = default;
    explicit WipedBuffer(std::size_t capacity) { reserve(capacity); }
    WipedBuffer(WipedBuffer&& other) noexcept;
    WipedBuffer& operator=(WipedBuffer&& other) noexcept;
    WipedBuffer(const WipedBuffer&) = delete;
    WipedBuffer& operator=(const WipedBuffer&) = delete;
    ~WipedBuffer() { release(); }

    static WipedBuffer copy_of(std::string_view text);

    void reserve(std::size_t capacity);
    void append(const void* data, std::size_t size);
    void append(std::string_view text) { append(text.data(), text.size()); }
    void push_back(char c) { append(&c, 1); }
    // Grows (zero-filled) or shrinks; shrinking wipes the cut-off tail.
    void resize(std::size_t size);
    void clear();  // wipes, keeps nothing
    // After writing directly into the reserved capacity: the first `size` bytes are content.
    void set_filled(std::size_t size) { size_ = size <= capacity_ ? size : capacity_; }

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
    std::span<std::uint8_t> bytes() { return {data_, size_}; }

private:
    void release();
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// A secret value at rest: its bytes, zero-padded to a multiple of 16, stay encrypted with the
// per-process memory protection and are decrypted only into wiped buffers.
class ProtectedSecret {
public:
    ProtectedSecret() = default;  // the empty secret
    ProtectedSecret(const ProtectedSecret& other);
    ProtectedSecret& operator=(const ProtectedSecret& other);
    ProtectedSecret(ProtectedSecret&& other) noexcept;
    ProtectedSecret& operator=(ProtectedSecret&& other) noexcept;
    ~ProtectedSecret() { release(); }

    static Result<ProtectedSecret> protect(std::string_view plaintext);
    // The plaintext in a wiped buffer; the caller drops it as soon as it is done.
    Result<WipedBuffer> reveal() const;
    // Orders by length, then by content, without leaving either plaintext on the heap. Copies of
    // one value are equal at once.
    int compare(const ProtectedSecret& other) const;

    bool empty() const { return length_ == 0; }
    std::size_t length() const { return length_; }
    std::size_t protected_size() const { return capacity_; }
    // Computed on first request and kept with the value; absent for the empty secret.
    std::optional<QuickStrength> quick_strength() const;

private:
    void release();
    std::uint8_t* bytes_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t length_ = 0;
    platform::ProtectionNonce nonce_{};
    mutable std::optional<QuickStrength> strength_;
};

// A 32-byte key in a page locked against paging, or on the heap when the system refuses.
class LockedKey {
public:
    static constexpr std::size_t kSize = 32;
    // Copies the key in and wipes the source. Never fails.
    static LockedKey lock(std::span<std::uint8_t, kSize> source);

    LockedKey(LockedKey&& other) noexcept;
    LockedKey& operator=(LockedKey&& other) noexcept;
    LockedKey(const LockedKey&) = delete;
    LockedKey& operator=(const LockedKey&) = delete;
    ~LockedKey() { release(); }

    std::span<const std::uint8_t, kSize> bytes() const { return std::span<const std::uint8_t, kSize>(key_, kSize); }
    bool is_locked() const { return in_locked_page_; }

private:
    LockedKey() = default;
    void release();
    std::uint8_t* key_ = nullptr;
    bool in_locked_page_ = false;
};

struct SecretFileError {
    bool too_large = false;  // more than `limit` bytes
    std::string text;        // the OS error text otherwise
};
// Reads a whole file through an 8192-byte stack buffer (wiped afterwards) into a wiped buffer.
std::expected<WipedBuffer, SecretFileError> read_secret_file(const std::filesystem::path& path, std::size_t limit);

}  // namespace kelvara
