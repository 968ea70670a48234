#pragma once
// The text behind a password field. Every change moves the text into a fresh buffer and wipes
// the old one, so typing leaves no stale copies in freed memory.
#include <cstddef>
#include <string_view>

namespace kelvara {

class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string_view text) { replace_range(0, 0, text); }
    SecretText(SecretText&& other) noexcept;
    SecretText& operator=(SecretText&& other) noexcept;
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText() { clear(); }

    std::string_view view() const { return {data_ ? data_ : "", size_}; }
    const char* c_str() const { return data_ ? data_ : ""; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // Replaces the characters [start, end) (character indices; past the end means the end).
    void replace_range(std::size_t start_char, std::size_t end_char, std::string_view text);
    void insert(std::size_t at_char, std::string_view text) { replace_range(at_char, at_char, text); }
    void erase(std::size_t start_char, std::size_t end_char) { replace_range(start_char, end_char, {}); }
    void assign(std::string_view text) { replace_range(0, static_cast<std::size_t>(-1), text); }
    void clear();

    // For text widgets that edit a NUL-terminated buffer in place: `edit_buffer` has room for
    // `edit_capacity` bytes including the terminator; `reserve_for_edit` moves the text into a
    // fresh, larger buffer; `sync_after_edit` takes the length from the terminator.
    char* edit_buffer();
    std::size_t edit_capacity() const { return capacity_; }
    void reserve_for_edit(std::size_t capacity);
    void sync_after_edit();

private:
    void install(char* fresh, std::size_t size, std::size_t capacity);
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;  // bytes allocated, terminator included
};

}  // namespace kelvara
