#pragma once
// Characters typed through a keycode that another program binds only for one key press.
// xdotool (and typing tools like it) binds a spare keycode to a character the keyboard layout
// lacks (an umlaut on a US layout), presses it and binds it back a few milliseconds later. The
// window reads its key events once per frame, when the keycode is empty again, and the
// character is lost. A thread with an X connection of its own notes each binding the moment
// the server announces it, so the window can still tell what such a press stood for.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kelvara::platform {

class TransientKeyBindings {
public:
    // `display` empty means $DISPLAY; nothing without an X server with the keyboard extension.
    static std::unique_ptr<TransientKeyBindings> watch(const std::string& display = {});
    ~TransientKeyBindings();
    TransientKeyBindings(const TransientKeyBindings&) = delete;
    TransientKeyBindings& operator=(const TransientKeyBindings&) = delete;

    // For a press of `keycode` that brought no character: the character of the oldest binding
    // of that keycode noted in the last few seconds that has been undone since. Each binding
    // answers one press.
    std::optional<char32_t> take_undone(int keycode);
    // For a press whose character arrived the usual way: its binding is used up.
    void drop_oldest(int keycode);

private:
    struct Binding {
        int keycode;
        char32_t character;
        std::chrono::steady_clock::time_point noted;
        bool undone = false;
    };
    TransientKeyBindings() = default;
    void run();
    void note(int first_keycode, int count);

    struct Connection;
    std::unique_ptr<Connection> connection_;
    std::mutex mutex_;
    std::deque<Binding> bindings_;
    int stop_fd_ = -1;
    std::thread thread_;
};

// The character an X keysym stands for: Latin-1 keysyms, Unicode keysyms and the few named ones
// German text needs beyond those; nothing for function keys and the like.
std::optional<char32_t> keysym_character(std::uint32_t keysym);

}  // namespace kelvara::platform
