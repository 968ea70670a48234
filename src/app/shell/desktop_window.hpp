#pragma once
// The main window: GLFW with an OpenGL context and Dear ImGui on it. Frames are drawn only
// on input, at the controller's repaint deadline or when a worker wakes the window.
#include <memory>
#include <string>

#include "app/session/session_controller.hpp"
#include "util/result.hpp"

struct GLFWwindow;
struct ImFontAtlas;

namespace kelvara {

inline constexpr const char* kWindowTitle = "Orvens Kelvara v1.4.0";
inline constexpr int kWindowWidth = 1240;
inline constexpr int kWindowHeight = 780;
inline constexpr int kMinWindowWidth = 1040;
inline constexpr int kMinWindowHeight = 680;

class DesktopWindow {
public:
    // Opens the window (hidden when `visible` is false), installs theme, fonts and logo.
    static Result<std::unique_ptr<DesktopWindow>> open(bool visible = true);
    ~DesktopWindow();
    DesktopWindow(const DesktopWindow&) = delete;
    DesktopWindow& operator=(const DesktopWindow&) = delete;

    // Draws and presents one frame.
    void render_frame(SessionController& app);
    // Runs until the window is closed.
    void run(SessionController& app);
    Waker& waker();
    GLFWwindow* handle() const { return window_; }

private:
    DesktopWindow() = default;
    struct Input;
    GLFWwindow* window_ = nullptr;
    std::unique_ptr<Input> input_;
    std::unique_ptr<Waker> waker_;
    unsigned font_texture_ = 0;
    unsigned logo_texture_ = 0;
    ImFontAtlas* font_atlas_ = nullptr;  // shared with the ImGui context, which does not own it
    bool imgui_ready_ = false;
    bool backends_ready_ = false;
};

// The windowed mode of the program: returns the process exit status.
int run_windowed_application();

}  // namespace kelvara
