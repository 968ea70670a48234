// Every block goes back to the allocator wiped, whoever allocated it: libraries such as libssh
// and libcurl copy secrets into buffers of their own and free them without a wipe, and their
// bytes would otherwise stay readable in freed heap memory until something overwrites them.
// Linked into each program (not into a library), so its free and realloc take the place of the
// C library's for the whole process, the C library's own calls included.
//
// AddressSanitizer brings its own allocator; there the same is asked of it through its options.
#include <malloc.h>
#include <string.h>

#include <cerrno>
#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELVARA_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KELVARA_ASAN 1
#endif

#if defined(KELVARA_ASAN)

extern "C" const char* __asan_default_options() { return "max_free_fill_size=2147483647:free_fill_byte=0"; }

#else

extern "C" {

void* __libc_malloc(std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void __libc_free(void* block);

void free(void* block) noexcept {
    if (!block) return;
    explicit_bzero(block, malloc_usable_size(block));
    __libc_free(block);
}

// The C library's realloc moves a block without wiping the old place: a block that grows is
// moved here, and one that shrinks loses its tail wiped.
void* realloc(void* block, std::size_t size) noexcept {
    if (!block) return __libc_malloc(size);
    if (size == 0) {
        free(block);
        return nullptr;
    }
    const std::size_t usable = malloc_usable_size(block);
    if (size <= usable) {
        explicit_bzero(static_cast<char*>(block) + size, usable - size);
        return __libc_realloc(block, size);  // shrinks in place
    }
    void* grown = __libc_malloc(size);
    if (!grown) return nullptr;
    memcpy(grown, block, usable);
    free(block);
    return grown;
}

void* reallocarray(void* block, std::size_t count, std::size_t size) noexcept {
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(block, bytes);
}

}  // extern "C"

#endif
