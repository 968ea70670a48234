/*
 * Holds secrets in memory so that plaintext is short-lived and wiped before its memory is freed.
 * WipedBuffer is a growable plaintext buffer, ProtectedSecret keeps a value encrypted and decrypts
 * a copy on demand, and LockedKey holds one fixed-size key, in a locked page if possible. Heap
 * blocks owned by these types go back through wipe_and_free, which needs the full allocated
 * capacity, not just the used length. read_secret_file loads a file directly into a WipedBuffer.
 */
#include "secrets/secret_memory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sodium.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/os_error.hpp"
#include "util/text.hpp"

namespace kelvara {

// sodium_memzero is used because the compiler may drop a plain memset on memory that is about to
// be freed.
void wipe(void* data, std::size_t size) {
    if (data && size) sodium_memzero(data, size);
}

namespace {
std::atomic<SecretFreeObserver> free_observer{nullptr};
}

void set_secret_free_observer(SecretFreeObserver observer) { free_observer = observer; }

void wipe_and_free(void* data, std::size_t size) {
    if (!data) return;
    wipe(data, size);
    // The observer runs between wiping and freeing, so the block is still readable and must
    // already be all zeros.
    if (auto observer = free_observer.load()) observer(data, size);
    std::free(data);
}

// ---- WipedBuffer ----

WipedBuffer::WipedBuffer(WipedBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

WipedBuffer& WipedBuffer::operator=(WipedBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

WipedBuffer WipedBuffer::copy_of(std::string_view text) {
    WipedBuffer buffer(text.size());
    buffer.append(text);
    return buffer;
}

void WipedBuffer::release() {
    if (!data_) return;
    wipe_and_free(data_, capacity_);
    data_ = nullptr;
    size_ = capacity_ = 0;
}

// Allocates, copies and wipes by hand, since realloc could free the old block with the plaintext
// still in it. Capacity at least doubles: asking for 101 bytes with 100 allocated gives 200, which
// keeps repeated appends cheap.
void WipedBuffer::reserve(std::size_t capacity) {
    if (capacity <= capacity_) return;
    const std::size_t fresh_capacity = std::max(capacity, capacity_ * 2);
    auto* fresh = static_cast<std::uint8_t*>(std::malloc(fresh_capacity));
    if (!fresh) throw std::bad_alloc();
    if (size_) std::memcpy(fresh, data_, size_);
    // release() resets size_ to zero, so the length is saved first.
    const std::size_t kept = size_;
    release();
    data_ = fresh;
    size_ = kept;
    capacity_ = fresh_capacity;
}

void WipedBuffer::append(const void* data, std::size_t size) {
    // Returning early keeps a null pointer from an empty view away from memcpy.
    if (size == 0) return;
    if (size_ + size > capacity_) reserve(size_ + size);
    std::memcpy(data_ + size_, data, size);
    size_ += size;
}

// New bytes are zeroed when growing; when shrinking, the cut-off tail is wiped at once while the
// capacity stays.
void WipedBuffer::resize(std::size_t size) {
    if (size > size_) {
        reserve(size);
        std::memset(data_ + size_, 0, size - size_);
    } else {
        wipe(data_ + size, size_ - size);
    }
    size_ = size;
}

void WipedBuffer::clear() { release(); }

// ---- ProtectedSecret ----

namespace {
// Rounds up to a multiple of 16: 16 stays 16, 17 becomes 32.
std::size_t padded_size(std::size_t length) { return (length + 15) / 16 * 16; }
}  // namespace

Result<ProtectedSecret> ProtectedSecret::protect(std::string_view plaintext) {
    ProtectedSecret secret;
    // An empty secret has no buffer and no encryption, which is why the other methods test for
    // empty first.
    if (plaintext.empty()) return secret;
    const std::size_t size = padded_size(plaintext.size());
    if (size > platform::kMaxProtectedSize) return fail("Geheimnis zu groß für den Speicherschutz");
    auto* bytes = static_cast<std::uint8_t*>(std::calloc(size, 1));
    if (!bytes) return fail("Kein Speicher für das Geheimnis");
    std::memcpy(bytes, plaintext.data(), plaintext.size());
    // Encrypts in place and fills in the nonce. On failure the block may still contain plaintext,
    // so it is wiped before it is freed.
    if (auto ok = platform::protect_memory({bytes, size}, secret.nonce_); !ok) {
        wipe_and_free(bytes, size);
        return fail(ok.error());
    }
    secret.bytes_ = bytes;
    secret.capacity_ = size;
    secret.length_ = plaintext.size();
    return secret;
}

// Decrypts a copy, leaving the stored bytes encrypted. The whole padded block has to be decrypted;
// the resize afterwards cuts it to the real length and wipes the padding.
Result<WipedBuffer> ProtectedSecret::reveal() const {
    WipedBuffer plain;
    if (empty()) return plain;
    plain.append(bytes_, capacity_);
    if (auto ok = platform::unprotect_memory(plain.bytes(), nonce_); !ok) return fail(ok.error());
    plain.resize(length_);
    if (!is_valid_utf8(plain.view())) return fail("Geheimnis ist kein gültiger UTF-8-Text");
    return plain;
}

// Orders by length first and by bytes second, so "zz" comes before "aaa". Past the length test
// both padded capacities are equal too, which lets the comparisons of encrypted bytes use
// capacity_ for both sides.
int ProtectedSecret::compare(const ProtectedSecret& other) const {
    if (length_ != other.length_) return length_ < other.length_ ? -1 : 1;
    // Every protect() draws a fresh nonce and values never change, so one nonce is one value.
    if (empty() || nonce_ == other.nonce_) return 0;
    auto order = [](int c) { return (c > 0) - (c < 0); };
    constexpr std::size_t kOnStack = 256;  // passwords, keys and short notes
    // Small values are decrypted on the stack, which spares two heap allocations per comparison.
    // Both arrays are wiped before returning, whether or not decryption worked.
    if (capacity_ <= kOnStack && other.capacity_ <= kOnStack) {
        std::array<std::uint8_t, kOnStack> mine, theirs;
        std::memcpy(mine.data(), bytes_, capacity_);
        std::memcpy(theirs.data(), other.bytes_, other.capacity_);
        int c = 0;
        if (platform::unprotect_memory({mine.data(), capacity_}, nonce_) &&
            platform::unprotect_memory({theirs.data(), other.capacity_}, other.nonce_))
            c = std::memcmp(mine.data(), theirs.data(), length_);
        else
            c = std::memcmp(bytes_, other.bytes_, capacity_);  // still a consistent order
        wipe(mine.data(), capacity_);
        wipe(theirs.data(), other.capacity_);
        return order(c);
    }
    auto x = reveal();
    auto y = other.reveal();
    if (!x || !y) return order(std::memcmp(bytes_, other.bytes_, capacity_));
    return order(std::memcmp(x->data(), y->data(), length_));
}

// Decrypts once and caches the verdict, so later calls need no plaintext. A failed reveal is not
// cached and is tried again next time.
std::optional<QuickStrength> ProtectedSecret::quick_strength() const {
    if (empty()) return std::nullopt;
    if (!strength_) {
        auto plain = reveal();
        if (!plain) return std::nullopt;
        strength_ = kelvara::quick_strength(plain->view());
    }
    return strength_;
}

// Copies the encrypted bytes together with their nonce, so no decryption is needed and compare
// sees original and copy as equal from the nonce alone.
ProtectedSecret::ProtectedSecret(const ProtectedSecret& other)
    : capacity_(other.capacity_), length_(other.length_), nonce_(other.nonce_), strength_(other.strength_) {
    if (other.bytes_) {
        bytes_ = static_cast<std::uint8_t*>(std::malloc(capacity_));
        if (!bytes_) throw std::bad_alloc();
        std::memcpy(bytes_, other.bytes_, capacity_);
    }
}

ProtectedSecret& ProtectedSecret::operator=(const ProtectedSecret& other) {
    // The copy is complete before the move touches this object, so a failed allocation leaves the
    // old value intact.
    if (this != &other) *this = ProtectedSecret(other);
    return *this;
}

ProtectedSecret::ProtectedSecret(ProtectedSecret&& other) noexcept
    : bytes_(std::exchange(other.bytes_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      length_(std::exchange(other.length_, 0)),
      nonce_(other.nonce_),
      strength_(std::exchange(other.strength_, std::nullopt)) {}

ProtectedSecret& ProtectedSecret::operator=(ProtectedSecret&& other) noexcept {
    if (this != &other) {
        release();
        bytes_ = std::exchange(other.bytes_, nullptr);
        capacity_ = std::exchange(other.capacity_, 0);
        length_ = std::exchange(other.length_, 0);
        nonce_ = other.nonce_;
        strength_ = std::exchange(other.strength_, std::nullopt);
    }
    return *this;
}

void ProtectedSecret::release() {
    wipe_and_free(bytes_, capacity_);
    bytes_ = nullptr;
    capacity_ = length_ = 0;
    strength_.reset();
}

// ---- LockedKey ----

LockedKey LockedKey::lock(std::span<std::uint8_t, kSize> source) {
    LockedKey key;
    // A locked page is preferred; when none can be had, the key lives on the heap. in_locked_page_
    // records which it was, because release must give the memory back the same way.
    if (void* page = platform::map_locked_page()) {
        key.key_ = static_cast<std::uint8_t*>(page);
        key.in_locked_page_ = true;
    } else {
        key.key_ = static_cast<std::uint8_t*>(std::malloc(kSize));
        if (!key.key_) throw std::bad_alloc();
    }
    std::memcpy(key.key_, source.data(), kSize);
    // The key moves rather than being duplicated: the caller's array is zero afterwards.
    wipe(source.data(), kSize);
    return key;
}

LockedKey::LockedKey(LockedKey&& other) noexcept
    : key_(std::exchange(other.key_, nullptr)), in_locked_page_(std::exchange(other.in_locked_page_, false)) {}

LockedKey& LockedKey::operator=(LockedKey&& other) noexcept {
    if (this != &other) {
        release();
        key_ = std::exchange(other.key_, nullptr);
        in_locked_page_ = std::exchange(other.in_locked_page_, false);
    }
    return *this;
}

void LockedKey::release() {
    if (!key_) return;
    if (in_locked_page_) {
        platform::unmap_locked_page(key_);
    } else {
        wipe_and_free(key_, kSize);
    }
    key_ = nullptr;
}

// ---- reading secret files ----

std::expected<WipedBuffer, SecretFileError> read_secret_file(const std::filesystem::path& path, std::size_t limit) {
    // Non-blocking open: a FIFO or device in place of the file must not hang the caller. For the
    // regular file that is read below the flag changes nothing.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(SecretFileError{false, platform::os_error_text(errno)});
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        return std::unexpected(SecretFileError{false, platform::os_error_text(error)});
    }
    // Checked on the open descriptor, so the answer is about the very file that gets read, even if
    // the path is replaced meanwhile.
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::unexpected(SecretFileError{
            false, S_ISDIR(info.st_mode) ? platform::os_error_text(EISDIR) : "Der Pfad ist keine reguläre Datei"});
    }
    // Read straight into a buffer sized once up front: growing would copy the plaintext around.
    // One byte more than the limit tells a file that is too large.
    const std::size_t expected = info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0;
    // A 100-byte file gets 101 bytes, so the read that finds the end still has room and nothing
    // grows. With a limit of 50 the buffer is 51 bytes, and filling it proves the file too large.
    WipedBuffer content(std::min(expected, limit) + 1);
    std::expected<WipedBuffer, SecretFileError> result;
    for (;;) {
        if (content.size() == content.capacity()) content.reserve(content.capacity() + 65536);  // it grew meanwhile
        const ssize_t n = ::read(fd, content.data() + content.size(), content.capacity() - content.size());
        if (n < 0) {
            // A signal interrupted the read before any data arrived, so it is simply repeated.
            if (errno == EINTR) continue;
            result = std::unexpected(SecretFileError{false, platform::os_error_text(errno)});
            break;
        }
        if (n == 0) {
            result = std::move(content);
            break;
        }
        content.set_filled(content.size() + static_cast<std::size_t>(n));
        // Tested after each read, so a file that grows while being read cannot get past the limit
        // either. The true flag tells callers this case from a system error.
        if (content.size() > limit) {
            result = std::unexpected(SecretFileError{true, {}});
            break;
        }
    }
    ::close(fd);
    return result;
}

}  // namespace kelvara
