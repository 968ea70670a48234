// Opening and dropping a vault must leave no copy of its secrets anywhere in the process's
// writable memory. The test's own copy of the marker stays masked.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "memory_scan.hpp"
#include "test_support.hpp"
#include "remote/terminal.hpp"
#include "vault/vault_store.hpp"

namespace kelvara {
namespace {

using test::count_in_memory;
using test::MaskedMarker;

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

// Libraries keep copies in plain heap blocks and give them back with free or move them with
// realloc: neither leaves the bytes behind.
TEST(SecretHygiene, FreedAndMovedHeapBlocksAreWiped) {
    const MaskedMarker marker;
    for (const std::size_t grown : {std::size_t{0}, std::size_t{4096}, std::size_t{1} << 20}) {
        const auto plain = marker.unmasked();
        auto* block = static_cast<char*>(std::malloc(plain.size()));
        ASSERT_NE(block, nullptr);
        std::memcpy(block, plain.data(), plain.size());
        if (grown) {
            block = static_cast<char*>(std::realloc(block, grown));
            ASSERT_NE(block, nullptr);
            EXPECT_TRUE(marker.matches(reinterpret_cast<const std::uint8_t*>(block)));
        }
        std::free(block);
    }
    {
        const auto plain = marker.unmasked();
        std::string copy(plain.view());
        copy.append(64, ' ');
    }
    // The allocator writes its own links over a freed block's first bytes: the rest must be gone.
    EXPECT_EQ(count_in_memory(marker.tail(24)), 0);
}

// What a server printed is the session's text (a password echoed back, a secret file shown):
// a closed terminal keeps none of it, not in its scrollback nor in the input buffers.
TEST(SecretHygiene, ClosedTerminalLeavesNoSessionText) {
    const MaskedMarker marker;
    {
        TerminalScreen screen;
        {
            auto plain = marker.unmasked();
            screen.feed(plain.view());
        }
        for (int line = 0; line < 40; ++line) screen.feed("\r\n");  // into the scrollback
        EXPECT_EQ(screen.history_lines(), 17u);
    }
    EXPECT_EQ(count_in_memory(marker.tail(24)), 0);
}

}  // namespace
}  // namespace kelvara
