#pragma once
// A standard allocator that wipes memory before giving it back, so containers of secret or
// session text leave no copy behind in freed memory (growth included).
#include <cstdint>
#include <memory>
#include <vector>

#include "secrets/secret_memory.hpp"

namespace kelvara {

template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    // Out of line: g++ 12 at -O3 otherwise misreads the size of a fresh byte block inside
    // vector::insert and warns of an overflow that cannot happen.
    [[gnu::noinline]] T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        wipe(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    friend bool operator==(const WipingAllocator&, const WipingAllocator&) { return true; }
};

using WipedBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

}  // namespace kelvara
