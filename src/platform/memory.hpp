#pragma once
// Memory the operating system keeps away from swap and core files, the per-process memory
// protection of secrets at rest, and hardening of the whole process.
#include <array>
#include <cstdint>
#include <span>

#include "util/result.hpp"

namespace kelvara::platform {

// One page, locked against paging and excluded from core dumps; null when the system refuses
// (for example with RLIMIT_MEMLOCK at 0).
void* map_locked_page();
void unmap_locked_page(void* page);

inline constexpr std::size_t kProtectionNonceSize = 24;
using ProtectionNonce = std::array<std::uint8_t, kProtectionNonceSize>;
// Buffers handed to the protection calls are limited like the 32-bit size of the system call
// they stand in for.
inline constexpr std::size_t kMaxProtectedSize = 4294967295u;

// Encrypts `buffer` in place under the process key and a fresh nonce, which the caller keeps.
Status protect_memory(std::span<std::uint8_t> buffer, ProtectionNonce& nonce);
// Decrypts `buffer` in place with the nonce given out by protect_memory.
Status unprotect_memory(std::span<std::uint8_t> buffer, const ProtectionNonce& nonce);

// Not dumpable (no ptrace by other processes of the user) and no core files.
void harden_process();

// Starts the program again with every library bound at start, unless that is already so.
// Lazy binding saves all vector registers on the stack at a library's first call of a
// function, and those registers often still hold the tail of a secret that memcpy or memchr
// just moved: the copy would stay in stack memory nobody wipes. Call first thing in main.
void bind_libraries_now(char** argv);

// Hands the free pages of every heap arena back to the system (after start-up work whose
// buffers are gone).
void release_free_heap();

// All threads allocate from one heap arena, so that memory faulted in on one thread serves the
// others. Call first thing in main, before any thread starts.
void share_one_heap();

// The heap serves blocks up to 32 MiB itself and keeps up to 64 MiB free at its top: the limits
// glibc's adaptive ones reach once such blocks were freed, set at once before a large operation
// so that memory faulted in for it beforehand (prepare_heap) stays for it. In some virtual
// machines a page fault costs about 10 us, more than the work most pages see.
void keep_freed_heap();

// Faults in `bytes` of free heap for the allocations to come (after keep_freed_heap): on a core
// that would idle otherwise, such as beside the one-lane key derivation.
void prepare_heap(std::size_t bytes);

}  // namespace kelvara::platform
