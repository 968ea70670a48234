/*
 * Puts a wipe in front of the C allocator's free, over the block's full usable size, which may
 * exceed what was asked for. Resizing allocates, copies and then frees through the same wipe.
 */
#include "platform/wiping_malloc.hpp"

#include <malloc.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace kelvara::platform {

void* wiping_malloc(std::size_t size) { return std::malloc(size); }

void* wiping_calloc(std::size_t count, std::size_t size) { return std::calloc(count, size); }

void wiping_free(void* block) {
    if (block) sodium_memzero(block, ::malloc_usable_size(block));
    std::free(block);
}

// Never grows in place: a moved block would leave its old bytes behind unwiped.
void* wiping_realloc(void* block, std::size_t size) {
    if (!block) return std::malloc(size);
    if (size == 0) {
        wiping_free(block);
        return nullptr;
    }
    void* grown = std::malloc(size);
    // As with realloc, the old block stays intact and the caller's when this fails.
    if (!grown) return nullptr;
    // The smaller size bounds the copy: shrinking to 40 bytes copies 40, growing copies what the
    // old block holds.
    std::memcpy(grown, block, std::min(size, ::malloc_usable_size(block)));
    wiping_free(block);
    return grown;
}

char* wiping_strdup(const char* text) {
    const std::size_t size = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(std::malloc(size));
    if (copy) std::memcpy(copy, text, size);
    return copy;
}

}  // namespace kelvara::platform
