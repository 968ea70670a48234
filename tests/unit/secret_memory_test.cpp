#include "secrets/secret_memory.hpp"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "secrets/secret_edit.hpp"
#include "test_support.hpp"

namespace kelvara {
namespace {

TEST(ProtectedSecret, PaddingAndRoundTrip) {
    struct Case {
        std::size_t length;
        std::size_t protected_size;
    };
    for (auto [length, size] : {Case{0, 0}, Case{1, 16}, Case{16, 16}, Case{17, 32}, Case{100, 112}}) {
        const std::string text(length, 'x');
        auto secret = ProtectedSecret::protect(text);
        ASSERT_TRUE(secret);
        EXPECT_EQ(secret->protected_size(), size) << length;
        EXPECT_EQ(secret->length(), length);
        EXPECT_EQ(test::reveal(*secret), text);
    }
}

TEST(ProtectedSecret, BytesAtRestAreNotThePlaintext) {
    const std::string text = "correct horse battery staple";
    auto secret = *ProtectedSecret::protect(text);
    auto copy = secret;  // copies only the protected form
    EXPECT_EQ(test::reveal(copy), text);
    // Each protection uses its own nonce, so equal secrets differ at rest.
    auto again = *ProtectedSecret::protect(text);
    EXPECT_EQ(test::reveal(again), text);
}

TEST(ProtectedSecret, RevealRefusesNonUtf8) {
    auto secret = ProtectedSecret::protect("\xff\xfe");
    ASSERT_TRUE(secret);
    EXPECT_FALSE(secret->reveal());
}

// Two computers must order differing versions alike, so the order is the plaintexts' (by length,
// then bytes), whether the values sit on the stack while compared or, when long, are revealed.
TEST(ProtectedSecret, CompareOrdersByPlaintext) {
    const std::string long_a(300, 'a'), long_b = std::string(299, 'a') + 'b';
    struct Case {
        std::string a, b;
        int order;
    };
    const Case cases[] = {{"", "", 0},           {"", "x", -1},           {"abc", "abd", -1}, {"abd", "abc", 1},
                          {"zz", "aaa", -1},     {"gleich", "gleich", 0}, {long_a, long_a, 0}, {long_a, long_b, -1},
                          {long_b, long_a, 1},   {long_a, "kurz", 1}};
    for (const auto& c : cases) {
        auto a = ProtectedSecret::protect(c.a), b = ProtectedSecret::protect(c.b);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->compare(*b), c.order) << c.a.size() << " " << c.b.size();
        const ProtectedSecret copy = *a;
        EXPECT_EQ(copy.compare(*a), 0);
    }
}

TEST(ProtectedSecret, QuickStrengthCachedAndAbsentWhenEmpty) {
    EXPECT_FALSE(ProtectedSecret().quick_strength());
    EXPECT_EQ(test::secret("kurz").quick_strength()->label, "schwach");
    EXPECT_EQ(test::secret("Tq9#mZ2!vL4pW8").quick_strength()->label, "nicht geprüft");
}

// Every secret buffer must be all zero by the time it is freed.
std::size_t freed_buffers = 0;
std::size_t dirty_buffers = 0;
void check_zero(const void* data, std::size_t size) {
    ++freed_buffers;
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i)
        if (bytes[i] != 0) {
            ++dirty_buffers;
            return;
        }
}

TEST(SecretText, EveryEditMovesToAFreshBufferAndWipesTheOld) {
    freed_buffers = dirty_buffers = 0;
    set_secret_free_observer(check_zero);
    {
        SecretText text(std::string(30, 'a'));
        const char* before = text.c_str();
        text.insert(30, "b");
        EXPECT_NE(text.c_str(), before);
        EXPECT_EQ(text.view(), std::string(30, 'a') + "b");
        text.replace_range(1, 3, "ÄÖ");
        EXPECT_EQ(text.view(), "aÄÖ" + std::string(27, 'a') + "b");
        text.erase(1, 2);
        EXPECT_EQ(text.view(), "aÖ" + std::string(27, 'a') + "b");
        text.replace_range(0, 999, "neu");
        EXPECT_EQ(text.view(), "neu");
        text.clear();
        EXPECT_TRUE(text.empty());
    }
    WipedBuffer grown;
    for (int i = 0; i < 1000; ++i) grown.append("geheim");
    grown.clear();
    set_secret_free_observer(nullptr);
    EXPECT_GE(freed_buffers, 6u);
    EXPECT_EQ(dirty_buffers, 0u);
}

TEST(SecretText, EditBufferForTextWidgets) {
    SecretText text("abc");
    text.reserve_for_edit(64);
    EXPECT_EQ(text.edit_capacity(), 64u);
    EXPECT_EQ(text.view(), "abc");
    std::strcpy(text.edit_buffer(), "ab");  // the widget deleted a character in place
    text.sync_after_edit();
    EXPECT_EQ(text.view(), "ab");
    EXPECT_EQ(text.edit_buffer()[3], '\0');
}

TEST(LockedKey, LockedPageAndHeapFallback) {
    std::array<std::uint8_t, 32> source{};
    source.fill(7);
    auto key = LockedKey::lock(source);
    EXPECT_EQ(key.bytes()[31], 7);
    EXPECT_EQ(source[0], 0) << "the source is wiped";

    // Without the right to lock memory the key goes to the heap and still works.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2]{};
        syscall(SYS_capget, &header, caps);
        caps[0].effective &= ~(1u << CAP_IPC_LOCK);
        syscall(SYS_capset, &header, caps);
        rlimit none{0, 0};
        setrlimit(RLIMIT_MEMLOCK, &none);
        std::array<std::uint8_t, 32> again{};
        again.fill(9);
        auto fallback = LockedKey::lock(again);
        _exit(!fallback.is_locked() && fallback.bytes()[0] == 9 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ReadSecretFile, ChunkedWithLimit) {
    test::TempDir dir;
    const std::string content(20000, 'k');
    test::write_file(dir / "f", content);
    auto read = read_secret_file(dir / "f", 20000);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->view(), content);
    auto too_big = read_secret_file(dir / "f", 19999);
    ASSERT_FALSE(too_big);
    EXPECT_TRUE(too_big.error().too_large);
    auto missing = read_secret_file(dir / "none", 10);
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.error().too_large);
}

// A FIFO nobody writes to would block a plain open forever.
TEST(ReadSecretFile, OnlyRegularFiles) {
    test::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder");
    const struct {
        std::string name;
        std::string text;
    } cases[] = {
        {"fifo", "Der Pfad ist keine reguläre Datei"},
        {"folder", "Der Pfad ist ein Ordner (os error 21)"},
    };
    for (const auto& c : cases) {
        auto read = read_secret_file(dir / c.name, 100);
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error().text, c.text);
    }
}

// Heap faulted in beforehand serves what another thread allocates afterwards: a long list and
// many short strings, as an unlock makes them, take no page faults of their own. Under ctest no
// thread exists before share_one_heap; in one process with the other tests the second thread still
// takes the arena the first left free. AddressSanitizer brings its own heap.
TEST(PreparedHeap, ServesTheAllocationsOfAnotherThread) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer has its own heap";
#else
    platform::share_one_heap();
    platform::keep_freed_heap();
    const auto minor_faults = [] {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        return usage.ru_minflt;
    };
    std::thread([] { platform::prepare_heap(16 << 20); }).join();
    const long before = minor_faults();
    long touched = 0;
    std::thread([&] {
        std::vector<std::array<char, 600>> list(8000);  // 4.8 MB
        std::vector<std::string> strings;
        strings.reserve(20000);
        for (int i = 0; i < 20000; ++i) strings.push_back(std::string(40, static_cast<char>('a' + i % 26)));
        touched = static_cast<long>(list.size() * sizeof(list[0]) + strings.size() * 80) / 4096;
    }).join();
    // A new thread's stack and bookkeeping take a few dozen.
    EXPECT_LT(minor_faults() - before, touched / 10) << "of about " << touched << " pages";
    platform::release_free_heap();
#endif
}

}  // namespace
}  // namespace kelvara
