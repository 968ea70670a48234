#pragma once
// Headless frames for UI tests: an ImGui context without a renderer, the program's frame
// function, and a driver that clicks recorded items by label and types text.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/session/session_controller.hpp"
#include "app/widgets/ui_recorder.hpp"

namespace kelvara::test {

class FakeClock final : public Clock {
public:
    Instant now() const override { return now_; }
    std::int64_t unix_now() const override {
        return 1700000000 + std::chrono::duration_cast<std::chrono::seconds>(now_.time_since_epoch()).count();
    }
    Duration until_next_second() const override {
        const auto since = now_.time_since_epoch();
        return std::chrono::seconds(1) - (since - std::chrono::floor<std::chrono::seconds>(since));
    }
    void advance(Duration by) { now_ += by; }

private:
    Instant now_{std::chrono::hours(1)};
};

// Creates the vault through the unlock page's inputs, as a user would.
inline void create_vault_through_inputs(SessionController& app, std::string_view password = "richtig-lang") {
    app.master_password.assign(password);
    app.master_password_repeat.assign(password);
    app.create_from_inputs();
}

class UiHarness final : public UiRecorder {
public:
    UiHarness(const Clock& clock, std::filesystem::path vault_path, KdfParams kdf);
    ~UiHarness() override;

    SessionController app;

    // One frame; the items it drew replace those of the previous frame.
    void frame(FrameInput input = {});
    void frames(int count);
    const RecordedItem* find(std::string_view label, ItemKind kind) const;
    bool shows(std::string_view text) const { return find(text, ItemKind::Text) != nullptr; }
    bool has_button(std::string_view label) const { return find(label, ItemKind::Button) != nullptr; }
    // Fails the test (and returns false) when no such item was drawn.
    bool click(std::string_view label, ItemKind kind = ItemKind::Button);
    // Presses the mouse on one button, moves it in steps onto another and releases it there.
    bool drag(std::string_view from_label, std::string_view to_label);
    bool type_into(std::string_view field_label, std::string_view text);
    void press_enter();
    // Ends text editing, so the test may change a field's text itself.
    void release_focus();
    const std::vector<RecordedItem>& items() const { return items_; }

    void record(RecordedItem item) override { drawing_.push_back(std::move(item)); }

private:
    void move_mouse_to(const RecordedItem& item);
    std::vector<RecordedItem> items_, drawing_;
};

}  // namespace kelvara::test
