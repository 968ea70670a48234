/*
 * Runs the application's frame function in an ImGui context without a renderer and lets tests act
 * on what was drawn. Each frame collects the items passed to record() in drawing_ and then moves
 * them into items_, where find() looks them up by label and kind. click(), drag(), type_into() and
 * press_enter() turn this into mouse and keyboard input spread over several frames. A RecordedItem
 * pointer is good only until the next frame, because that frame replaces the list.
 */
#include "harness.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/session/input_wipe.hpp"
#include "app/shell/shell_ui.hpp"
#include "app/widgets/secret_field.hpp"
#include "app/widgets/theme.hpp"

namespace kelvara::test {
namespace {
constexpr int kEnterKey = 257;  // any index; the harness maps ImGui's keys itself
// click() indexes this by the integer value of ItemKind, so the order here has to follow that
// enum.
constexpr const char* kKindNames[] = {"text", "button", "field", "checkbox", "section", "window"};
}  // namespace

UiHarness::UiHarness(const Clock& clock, std::filesystem::path vault_path, KdfParams kdf)
    // Strength workers are the real program in its worker mode.
    : app(clock, std::move(vault_path), kdf, KELVARA_EXECUTABLE) {
    ImGui::CreateContext();
    set_input_wipe(wipe_secret_field_state);
    install_theme();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = {1240, 780};
    io.DeltaTime = 1.0f / 60.0f;
    for (int key = 0; key < ImGuiKey_COUNT; ++key) io.KeyMap[key] = 300 + key;
    io.KeyMap[ImGuiKey_Enter] = kEnterKey;
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    // ImGui::NewFrame() needs a built font atlas; asking for the pixels builds it, and the pixels
    // themselves go unused.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    set_ui_recorder(this);
    frames(2);
}

UiHarness::~UiHarness() {
    // The recorder goes first so that no frame can reach a dying object. The session is locked
    // while the wipe hook and the ImGui context still exist.
    set_ui_recorder(nullptr);
    app.lock_session();
    set_input_wipe(nullptr);
    ImGui::DestroyContext();
}

void UiHarness::frame(FrameInput input) {
    drawing_.clear();
    ImGui::NewFrame();
    draw_application_frame(app, input);
    ImGui::Render();
    items_ = std::move(drawing_);
    drawing_.clear();
}

void UiHarness::frames(int count) {
    for (int i = 0; i < count; ++i) frame();
}

const RecordedItem* UiHarness::find(std::string_view label, ItemKind kind) const {
    // With duplicate labels the item drawn first wins.
    for (const auto& item : items_)
        if (item.kind == kind && (item.label == label || item.full_label == label)) return &item;
    return nullptr;
}

void UiHarness::move_mouse_to(const RecordedItem& item) {
    ImGui::GetIO().MousePos = {(item.min.x + item.max.x) / 2, (item.min.y + item.max.y) / 2};
}

bool UiHarness::click(std::string_view label, ItemKind kind) {
    const RecordedItem* item = find(label, kind);
    if (!item) {
        ADD_FAILURE() << "no " << kKindNames[static_cast<int>(kind)] << " \"" << label << "\" in the last frame";
        return false;
    }
    ImGuiIO& io = ImGui::GetIO();
    // An item below the window's edge is scrolled into view with the wheel over its panel, as a
    // user would.
    for (int turns = 0; item && item->max.y > io.DisplaySize.y && turns < 40; ++turns) {
        // The item is looked up again after each turn because the frame moved it and replaced the
        // list; 40 turns bound the loop if it never comes into view.
        io.MousePos = {(item->min.x + item->max.x) / 2, io.DisplaySize.y / 2};
        io.MouseWheel = -1;
        frame({.any_event = true});
        io.MouseWheel = 0;
        item = find(label, kind);
    }
    if (!item) {
        ADD_FAILURE() << "\"" << label << "\" went away while scrolling to it";
        return false;
    }
    move_mouse_to(*item);
    // Hover, press and release each get a frame of their own, since ImGui detects a click from the
    // change between frames; the last frame draws the result.
    frame({.any_event = true});
    io.MouseDown[0] = true;
    frame({.any_event = true});
    io.MouseDown[0] = false;
    frame({.any_event = true});
    frame();
    return true;
}

bool UiHarness::drag(std::string_view from_label, std::string_view to_label) {
    const RecordedItem* from = find(from_label, ItemKind::Button);
    const RecordedItem* to = find(to_label, ItemKind::Button);
    if (!from || !to) {
        ADD_FAILURE() << "no button \"" << (from ? to_label : from_label) << "\" in the last frame";
        return false;
    }
    // Both centres are copied now, because the first frame below invalidates from and to.
    const ImVec2 start{(from->min.x + from->max.x) / 2, (from->min.y + from->max.y) / 2};
    const ImVec2 end{(to->min.x + to->max.x) / 2, (to->min.y + to->max.y) / 2};
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = start;
    frame({.any_event = true});
    io.MouseDown[0] = true;
    frame({.any_event = true});
    constexpr int kSteps = 8;
    for (int step = 1; step <= kSteps; ++step) {
        const float t = static_cast<float>(step) / kSteps;
        io.MousePos = {start.x + (end.x - start.x) * t, start.y + (end.y - start.y) * t};
        frame({.any_event = true});
    }
    io.MouseDown[0] = false;
    frame({.any_event = true});
    frame();
    return true;
}

bool UiHarness::type_into(std::string_view field_label, std::string_view text) {
    if (!click(field_label, ItemKind::Field)) return false;
    // Characters are added to what the field already holds; the copy supplies the terminating null
    // that a string_view may lack.
    ImGui::GetIO().AddInputCharactersUTF8(std::string(text).c_str());
    frame({.any_event = true});
    frame();
    return true;
}

void UiHarness::press_enter() {
    ImGuiIO& io = ImGui::GetIO();
    io.KeysDown[kEnterKey] = true;
    frame({.any_event = true});
    io.KeysDown[kEnterKey] = false;
    frame({.any_event = true});
    frame();
}

}  // namespace kelvara::test

namespace kelvara::test {
void UiHarness::release_focus() {
    // While active, an ImGui text field edits its own copy of the text, which would win over a
    // change made by the test.
    ImGui::ClearActiveID();
    frame();
}
}  // namespace kelvara::test
