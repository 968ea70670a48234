#pragma once
// Finds copies of a secret marker anywhere in the process's writable memory. The marker is
// kept masked, so the scan never counts the test's own copy.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/random.hpp"
#include "secrets/secret_memory.hpp"

namespace kelvara::test {

inline constexpr std::uint8_t kMask = 0xA5;

// A readable and writable mapping of a process, with its line of /proc/PID/maps.
struct WritableMapping {
    std::uint64_t begin = 0, end = 0;
    std::string line;
};

// The readable and writable mappings of process `pid` ("self": this one).
inline std::vector<WritableMapping> writable_mappings(const std::string& pid = "self") {
    std::ifstream maps("/proc/" + pid + "/maps");
    std::vector<WritableMapping> found;
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms;
        fields >> range >> perms;
        if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
        const auto dash = range.find('-');
        found.push_back({std::stoull(range.substr(0, dash), nullptr, 16), std::stoull(range.substr(dash + 1), nullptr, 16),
                         std::move(line)});
    }
    return found;
}

struct MaskedMarker {
    std::vector<std::uint8_t> masked;

    explicit MaskedMarker(std::size_t size = 40) : masked(size) {
        static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        platform::fill_random(masked);
        for (auto& b : masked) b = static_cast<std::uint8_t>(kChars[b % 62] ^ kMask);
    }
    WipedBuffer unmasked() const {
        WipedBuffer plain(masked.size());
        for (auto b : masked) plain.push_back(static_cast<char>(b ^ kMask));
        return plain;
    }
    // The last `n` bytes as a marker of their own: finds what is left of a copy whose start
    // was overwritten.
    MaskedMarker tail(std::size_t n) const {
        MaskedMarker part(0);
        part.masked.assign(masked.end() - static_cast<std::ptrdiff_t>(n), masked.end());
        return part;
    }
    bool matches(const std::uint8_t* at) const {
        for (std::size_t i = 0; i < masked.size(); ++i)
            if ((at[i] ^ kMask) != masked[i]) return false;
        return true;
    }
};

// Counts the places in readable, writable mappings that hold the marker.
inline int count_in_memory(const MaskedMarker& marker) {
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    std::vector<std::uint8_t> chunk(1 << 20);
    const std::uint8_t first = static_cast<std::uint8_t>(marker.masked[0] ^ kMask);
    int found = 0;
    for (const WritableMapping& mapping : writable_mappings()) {
        const std::uint64_t begin = mapping.begin, end = mapping.end;
        if (end - begin > (1ull << 32)) continue;  // sanitizer shadow reservations
        for (std::uint64_t at = begin; at < end; at += chunk.size() - marker.masked.size()) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), end - at));
            const ssize_t got = ::pread(mem, chunk.data(), want, static_cast<off_t>(at));
            if (got <= 0) break;
            const auto n = static_cast<std::size_t>(got);
            for (std::size_t i = 0; i + marker.masked.size() <= n; ++i) {
                const void* hit = std::memchr(chunk.data() + i, first, n - marker.masked.size() + 1 - i);
                if (!hit) break;
                i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - chunk.data());
                // The scan buffer itself holds what earlier reads found.
                const std::uint64_t address = at + i;
                const auto own = reinterpret_cast<std::uintptr_t>(chunk.data());
                if (address >= own && address < own + chunk.size()) continue;
                if (marker.matches(chunk.data() + i)) ++found;
            }
            if (at + chunk.size() >= end) break;
        }
    }
    ::explicit_bzero(chunk.data(), chunk.size());  // it held what it found
    ::close(mem);
    return found;
}

}  // namespace kelvara::test
