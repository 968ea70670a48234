// A typed password leaves no copy in ImGui's memory once the session is locked.
#include <gtest/gtest.h>
#include <imgui.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "app/widgets/secret_field.hpp"
#include "harness.hpp"
#include "test_support.hpp"

namespace kelvara {
namespace {

// Every block ImGui holds, so the test can search all of them; frees go through the wiping
// allocator that the program installs.
std::set<void*>* g_live = nullptr;
ImGuiMemAllocFunc g_program_alloc = nullptr;
ImGuiMemFreeFunc g_program_free = nullptr;

void* tracking_alloc(std::size_t size, void* user) {
    void* block = g_program_alloc(size, user);
    if (g_live && block) g_live->insert(block);
    return block;
}
void tracking_free(void* block, void* user) {
    if (g_live) g_live->erase(block);
    g_program_free(block, user);
}

bool contains(const void* data, std::size_t size, const std::string& needle) {
    const auto* begin = static_cast<const char*>(data);
    return std::search(begin, begin + size, needle.begin(), needle.end()) != begin + size;
}

std::string as_wide(const std::string& ascii) {
    std::string wide;
    for (char c : ascii) {
        wide.push_back(c);
        wide.push_back('\0');
    }
    return wide;
}

class SecretFieldTest : public ::testing::Test {
protected:
    void SetUp() override {
        install_wiping_allocator();
        void* user = nullptr;
        ImGui::GetAllocatorFunctions(&g_program_alloc, &g_program_free, &user);
        g_live = &live_;
        ImGui::SetAllocatorFunctions(tracking_alloc, tracking_free, nullptr);
    }
    void TearDown() override {
        ImGui::SetAllocatorFunctions(g_program_alloc, g_program_free, nullptr);
        g_live = nullptr;
    }
    // Blocks ImGui holds that contain the text as UTF-8 or as 16-bit characters.
    int copies_of(const std::string& text) const {
        int found = 0;
        for (void* block : live_) {
            const std::size_t size = malloc_usable_size(block);
            if (contains(block, size, text) || contains(block, size, as_wide(text))) ++found;
        }
        return found;
    }

    std::set<void*> live_;
    test::TempDir dir;
    test::FakeClock clock;
};

TEST_F(SecretFieldTest, LockLeavesNoCopyOfTheTypedPassword) {
    const std::string password = "Zq7-geheimes-Passwort-xK";
    test::UiHarness ui(clock, dir / "vault.klv", test::kFastKdf);
    ASSERT_TRUE(ui.type_into("master-password", password));
    ui.app.master_password_repeat.clear();
    ASSERT_TRUE(ui.type_into("master-password-repeat", password.substr(0, 10)));  // move the focus and edit more
    ASSERT_TRUE(ui.type_into("master-password", "!"));
    EXPECT_EQ(ui.app.master_password.view(), password + "!");
    ASSERT_GT(copies_of(password), 0);  // the search does see ImGui's edit state

    ui.app.lock_session();
    ui.frames(2);
    EXPECT_EQ(copies_of(password), 0);
    EXPECT_EQ(copies_of(password.substr(0, 10)), 0);
}

TEST_F(SecretFieldTest, LeavingTheFieldWipesImGuiCopies) {
    const std::string password = "Wv4-anderes-Passwort-pL";
    test::UiHarness ui(clock, dir / "vault.klv", test::kFastKdf);
    ASSERT_TRUE(ui.type_into("master-password", password));
    ASSERT_GT(copies_of(password), 0);
    ui.click("Tresor erstellen");  // focus leaves the field; the repetition does not match
    EXPECT_TRUE(ui.shows("Die Passwörter stimmen nicht überein."));
    EXPECT_EQ(ui.app.master_password.view(), password);
    EXPECT_EQ(copies_of(password), 0);
}

}  // namespace
}  // namespace kelvara
