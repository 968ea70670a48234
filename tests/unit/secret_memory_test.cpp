#include "secret_memory.hpp"

#include <gtest/gtest.h>

namespace kelvara {
namespace {

TEST(ProtectedSecret, EmptySecretHasNoBuffer) {
    auto secret = ProtectedSecret::protect("");
    ASSERT_TRUE(secret);
    EXPECT_TRUE(secret->empty());
    EXPECT_EQ(secret->protected_size(), 0u);
    auto plain = secret->reveal();
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->view(), "");
}

}  // namespace
}  // namespace kelvara
