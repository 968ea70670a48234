#pragma once
// malloc-compatible functions that wipe a block before it goes back to the system allocator,
// for the libraries that let us choose theirs (libcurl, libvterm): what they copied of a secret
// into their own buffers is gone once they free it.
#include <cstddef>

namespace kelvara::platform {

void* wiping_malloc(std::size_t size);
void* wiping_calloc(std::size_t count, std::size_t size);
void* wiping_realloc(void* block, std::size_t size);
char* wiping_strdup(const char* text);
void wiping_free(void* block);

}  // namespace kelvara::platform
