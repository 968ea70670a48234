/*
 * Keeps secret text in one NUL-terminated heap buffer owned by the object. replace_range and
 * reserve_for_edit both build a complete new buffer and hand it to install, which wipes and frees
 * the old one. For in-place editing, a widget writes into edit_buffer and sync_after_edit must
 * follow, since size_ and view() are out of date until then.
 */
#include "secrets/secret_edit.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "secrets/secret_memory.hpp"
#include "util/text.hpp"

namespace kelvara {

SecretText::SecretText(SecretText&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
    // Without this test a self-move would wipe the text it is meant to keep.
    if (this != &other) {
        clear();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

// Takes ownership of fresh. The old buffer dies here, so everything needed from it must have been
// copied already.
void SecretText::install(char* fresh, std::size_t size, std::size_t capacity) {
    clear();
    data_ = fresh;
    size_ = size;
    capacity_ = capacity;
}

// On "secret", replacing [1, 3) with "XY" gives "sXYret": 1 + 2 + 3 bytes. An end before start is
// raised to start, making it an insertion. The text may point into the current buffer, which lives
// until install.
void SecretText::replace_range(std::size_t start_char, std::size_t end_char, std::string_view text) {
    const std::string_view old = view();
    const std::size_t start = utf8_offset(old, start_char);
    const std::size_t end = std::max(start, utf8_offset(old, end_char));
    const std::size_t size = start + text.size() + (old.size() - end);
    auto* fresh = static_cast<char*>(std::malloc(size + 1));
    if (!fresh) throw std::bad_alloc();
    // An empty view may carry a null pointer, which memcpy must not see.
    if (start) std::memcpy(fresh, old.data(), start);
    if (!text.empty()) std::memcpy(fresh + start, text.data(), text.size());
    if (old.size() > end) std::memcpy(fresh + start + text.size(), old.data() + end, old.size() - end);
    fresh[size] = '\0';
    install(fresh, size, size + 1);
}

void SecretText::clear() {
    wipe_and_free(data_, capacity_);
    data_ = nullptr;
    size_ = capacity_ = 0;
}

char* SecretText::edit_buffer() {
    if (!data_) reserve_for_edit(16);
    return data_;
}

// Does nothing if the buffer is already large enough. The zeroed allocation also supplies the
// terminator after the copied text. Pointers from edit_buffer are stale once the buffer has moved.
void SecretText::reserve_for_edit(std::size_t capacity) {
    capacity = std::max<std::size_t>(capacity, 1);
    if (data_ && capacity <= capacity_) return;
    auto* fresh = static_cast<char*>(std::calloc(capacity, 1));
    if (!fresh) throw std::bad_alloc();
    const std::size_t kept = std::min(size_, capacity - 1);
    if (data_) std::memcpy(fresh, data_, kept);
    install(fresh, kept, capacity);
}

void SecretText::sync_after_edit() {
    if (!data_) return;
    // The search stops at the last byte, so a missing terminator cannot lead past the buffer; the
    // next line then puts one there.
    const std::size_t length = strnlen(data_, capacity_ - 1);
    data_[length] = '\0';
    // Whatever the widget left behind the terminator is wiped now.
    if (length < capacity_) wipe(data_ + length, capacity_ - length);
    size_ = length;
}

}  // namespace kelvara
