// Opening and dropping a vault must leave no copy of its secrets anywhere in the process's
// writable memory. The test's own copy of the marker stays masked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/random.hpp"
#include "test_support.hpp"
#include "vault_store.hpp"

namespace kelvara {
namespace {

constexpr std::uint8_t kMask = 0xA5;

struct MaskedMarker {
    std::array<std::uint8_t, 40> masked{};

    MaskedMarker() {
        static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        platform::fill_random(masked);
        for (auto& b : masked) b = static_cast<std::uint8_t>(kChars[b % 62] ^ kMask);
    }
    WipedBuffer unmasked() const {
        WipedBuffer plain(masked.size());
        for (auto b : masked) plain.push_back(static_cast<char>(b ^ kMask));
        return plain;
    }
    bool matches(const std::uint8_t* at) const {
        for (std::size_t i = 0; i < masked.size(); ++i)
            if ((at[i] ^ kMask) != masked[i]) return false;
        return true;
    }
};

// Counts the places in readable, writable mappings that hold the marker.
int count_in_memory(const MaskedMarker& marker) {
    std::ifstream maps("/proc/self/maps");
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    std::vector<std::uint8_t> chunk(1 << 20);
    const std::uint8_t first = static_cast<std::uint8_t>(marker.masked[0] ^ kMask);
    int found = 0;
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms;
        fields >> range >> perms;
        if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
        const auto dash = range.find('-');
        const std::uint64_t begin = std::stoull(range.substr(0, dash), nullptr, 16);
        const std::uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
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
                if (marker.matches(chunk.data() + i)) ++found;
            }
            if (at + chunk.size() >= end) break;
        }
    }
    std::fill(chunk.begin(), chunk.end(), 0);
    ::close(mem);
    return found;
}

TEST(SecretHygiene, OpenedAndDroppedVaultLeavesNoPlaintext) {
    const MaskedMarker marker;
    test::TempDir dir;
    const auto path = dir / "vault.klv";
    {
        auto vault = *create_vault(path, "master-pass", test::kFastKdf);
        auto entry = test::make_entry("e1", "Bank");
        {
            auto plain = marker.unmasked();
            entry.password = *ProtectedSecret::protect(plain.view());
            entry.notes = *ProtectedSecret::protect(plain.view());
        }
        vault.data.entries.push_back(std::move(entry));
        ASSERT_TRUE(save_vault(vault));
    }
    EXPECT_EQ(count_in_memory(marker), 0) << "sealing left a copy";
    {
        auto vault = open_vault(path, "master-pass", std::nullopt, std::nullopt);
        ASSERT_TRUE(vault) << vault.error().text();
        auto revealed = vault->data.entries.at(0).password.reveal();
        ASSERT_TRUE(revealed);
        ASSERT_EQ(revealed->size(), marker.masked.size());
        EXPECT_TRUE(marker.matches(revealed->data()));
    }
    EXPECT_EQ(count_in_memory(marker), 0) << "opening left a copy";

    // The scan itself finds a copy that is left lying around.
    auto plain = marker.unmasked();
    EXPECT_GE(count_in_memory(marker), 1);
}

}  // namespace
}  // namespace kelvara
