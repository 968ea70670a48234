#include "platform/memory.hpp"

#include <malloc.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/random.hpp"

namespace kelvara::platform {
namespace {

std::size_t page_size() {
    static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

// The process key and the nonce prefix live in one locked page for the life of the process.
// Nonces are the random prefix followed by a counter, so none repeats under one key.
struct ProcessKey {
    std::uint8_t key[crypto_stream_xchacha20_KEYBYTES];
    std::uint8_t nonce_prefix[16];
    // XChaCha20 is ChaCha20 under HChaCha20(key, first 16 nonce bytes). Every nonce starts with
    // the same prefix, so that subkey is computed once instead of per secret.
    std::uint8_t subkey[crypto_stream_chacha20_KEYBYTES];
};

struct ProcessKeyHolder {
    ProcessKey* key = nullptr;
    std::string error;
    std::atomic<std::uint64_t> counter{0};
};

ProcessKeyHolder& process_key() {
    static ProcessKeyHolder holder;
    static std::once_flag once;
    std::call_once(once, [] {
        void* page = map_locked_page();
        if (!page) {
            // Like every locked page: a heap fallback still protects against reading the vault
            // from memory snapshots, only not against paging.
            page = std::aligned_alloc(page_size(), page_size());
        }
        auto* key = static_cast<ProcessKey*>(page);
        std::array<std::uint8_t, sizeof(ProcessKey::key) + sizeof(ProcessKey::nonce_prefix)> fresh{};
        if (auto ok = fill_random(fresh); !ok) {
            holder.error = ok.error();
            return;
        }
        std::memcpy(key->key, fresh.data(), sizeof key->key);
        std::memcpy(key->nonce_prefix, fresh.data() + sizeof key->key, sizeof key->nonce_prefix);
        sodium_memzero(fresh.data(), fresh.size());
        crypto_core_hchacha20(key->subkey, key->nonce_prefix, key->key, nullptr);
        holder.key = key;
    });
    return holder;
}

Status apply_stream(std::span<std::uint8_t> buffer, const ProtectionNonce& nonce, const ProcessKey& key) {
    if (buffer.size() > kMaxProtectedSize) return fail("Puffer zu groß für den Speicherschutz");
    if (std::memcmp(nonce.data(), key.nonce_prefix, sizeof key.nonce_prefix) == 0)
        crypto_stream_chacha20_xor(buffer.data(), buffer.data(), buffer.size(), nonce.data() + 16, key.subkey);
    else
        crypto_stream_xchacha20_xor(buffer.data(), buffer.data(), buffer.size(), nonce.data(), key.key);
    return {};
}

}  // namespace

void* map_locked_page() {
    void* page = ::mmap(nullptr, page_size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return nullptr;
    // The system call itself: sanitizer runtimes replace mlock() with a no-op that reports success.
    if (::syscall(SYS_mlock, page, page_size()) != 0) {
        ::munmap(page, page_size());
        return nullptr;
    }
    ::madvise(page, page_size(), MADV_DONTDUMP);
    return page;
}

void unmap_locked_page(void* page) {
    if (!page) return;
    sodium_memzero(page, page_size());
    ::syscall(SYS_munlock, page, page_size());
    ::munmap(page, page_size());
}

Status protect_memory(std::span<std::uint8_t> buffer, ProtectionNonce& nonce) {
    if (buffer.size() > kMaxProtectedSize) return fail("Puffer zu groß für den Speicherschutz");
    auto& holder = process_key();
    if (!holder.key) return fail("Speicherschutz nicht verfügbar: " + holder.error);
    std::memcpy(nonce.data(), holder.key->nonce_prefix, 16);
    const std::uint64_t count = holder.counter.fetch_add(1, std::memory_order_relaxed);
    std::memcpy(nonce.data() + 16, &count, sizeof count);
    return apply_stream(buffer, nonce, *holder.key);
}

Status unprotect_memory(std::span<std::uint8_t> buffer, const ProtectionNonce& nonce) {
    auto& holder = process_key();
    if (!holder.key) return fail("Speicherschutz nicht verfügbar: " + holder.error);
    return apply_stream(buffer, nonce, *holder.key);
}

void bind_libraries_now(char** argv) {
    if (const char* now = std::getenv("LD_BIND_NOW"); now && *now) return;
    if (::setenv("LD_BIND_NOW", "1", 1) != 0) return;
    ::execv("/proc/self/exe", argv);
    // Without /proc the program runs on with lazy binding; that costs hygiene, not function.
    ::unsetenv("LD_BIND_NOW");
}

void release_free_heap() { ::malloc_trim(0); }

void share_one_heap() { ::mallopt(M_ARENA_MAX, 1); }

void keep_freed_heap() {
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

void prepare_heap(std::size_t bytes) {
    // In blocks below the mmap threshold, so that they come from the heap and return to it,
    // freed in reverse into one free block.
    constexpr std::size_t kBlock = 8 << 20;
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<char*> blocks;
    for (std::size_t made = 0; made < bytes; made += kBlock) {
        const std::size_t size = std::min(kBlock, bytes - made);
        auto* block = static_cast<char*>(std::malloc(size));
        if (!block) break;
        for (std::size_t at = 0; at < size; at += page) static_cast<volatile char*>(block)[at] = 0;
        blocks.push_back(block);
    }
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
}

void harden_process() {
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    struct rlimit none {};
    ::setrlimit(RLIMIT_CORE, &none);
}

}  // namespace kelvara::platform
