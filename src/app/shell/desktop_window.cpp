#include "app/shell/desktop_window.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <optional>
#include <utility>
#include <vector>

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl2.h>

#include "app/session/input_wipe.hpp"
#include "app/shell/shell_ui.hpp"
#include "app/widgets/secret_field.hpp"
#include "app/widgets/theme.hpp"
#include "app/settings/updates_control.hpp"
#include "app/shell/window_art.hpp"
#include "platform/desktop/transient_keys.hpp"
#include "platform/memory.hpp"
#include "platform/termination_signals.hpp"
#include "updates/update_config.hpp"
#include "vault/vault_store.hpp"

namespace kelvara {
namespace {

std::string g_glfw_error;

void remember_glfw_error(int code, const char* description) {
    g_glfw_error = "GLFW-Fehler " + std::to_string(code) + ": " + (description ? description : "");
}

// A texture of coverage bytes, drawn as alpha times the vertex colour.
GLuint upload_coverage_texture(const unsigned char* coverage, int width, int height) {
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_ALPHA, width, height, 0, GL_ALPHA, GL_UNSIGNED_BYTE, coverage);
    return texture;
}

ImTextureID texture_id(GLuint texture) { return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(texture)); }

class GlfwWaker final : public Waker {
public:
    void wake() override { glfwPostEmptyEvent(); }
};

}  // namespace

// Input events between two frames. ImGui 1.86 reads key states once per frame, so a key that is
// pressed and released before the next frame would go unseen; its release waits one frame.
struct DesktopWindow::Input {
    FrameInput frame;
    std::vector<int> pressed_this_frame;
    std::vector<std::pair<int, int>> deferred_releases;  // key, scancode
    GLFWkeyfun imgui_key = nullptr;
    // A press of a keycode GLFW knows no key for (a typing tool's spare one), until it is clear
    // whether a character came with it.
    std::unique_ptr<platform::TransientKeyBindings> transient_keys;
    std::optional<int> unexplained_press;

    static Input& of(GLFWwindow* window) { return *static_cast<Input*>(glfwGetWindowUserPointer(window)); }

    // GLFW reports a key press and then, at once, its characters. A press of a spare keycode
    // that brought none was read after the typing tool had bound the keycode back: its
    // character comes from the binding noted when it was made, before any later input.
    void explain_press() {
        if (!unexplained_press) return;
        const int keycode = *std::exchange(unexplained_press, std::nullopt);
        if (!transient_keys) return;
        if (const auto character = transient_keys->take_undone(keycode)) {
            ImGui::GetIO().AddInputCharacter(static_cast<unsigned>(*character));
            frame.any_event = true;
        }
    }
};

Result<std::unique_ptr<DesktopWindow>> DesktopWindow::open(bool visible) {
    install_wiping_allocator();
    // The glyphs are rasterised while the display server and the GL driver set up the window;
    // whatever way this ends, the atlas has its owner.
    auto fonts = std::async(std::launch::async, build_font_atlas);
    // So are the window icon and the header logo, which the window needs only once it exists.
    struct Art {
        std::vector<std::uint8_t> icon, logo_masks;
    };
    auto art = std::async(std::launch::async, [] {
        return Art{window_icon_pixels(), header_logo_masks()};
    });
    std::unique_ptr<DesktopWindow> self(new DesktopWindow());
    const auto take_fonts = [&] {
        if (fonts.valid()) self->font_atlas_ = fonts.get();
    };
    glfwSetErrorCallback(remember_glfw_error);
    if (!glfwInit()) {
        take_fonts();
        return fail(g_glfw_error.empty() ? "GLFW konnte nicht gestartet werden." : g_glfw_error);
    }
    self->input_ = std::make_unique<Input>();
    self->input_->transient_keys = platform::TransientKeyBindings::watch();
    self->waker_ = std::make_unique<GlfwWaker>();

    // ImGui draws without depth or stencil tests: a buffer for them would only take memory.
    glfwWindowHint(GLFW_DEPTH_BITS, 0);
    glfwWindowHint(GLFW_STENCIL_BITS, 0);
    glfwWindowHint(GLFW_VISIBLE, visible ? GLFW_TRUE : GLFW_FALSE);
    glfwWindowHintString(GLFW_X11_CLASS_NAME, "Kelvara");
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "kelvara");
    // EGL first: the same driver starts faster there than through GLX, which matches every
    // framebuffer configuration of the driver against every one of the display server.
    // Systems without EGL for X11 get the GLX context as before.
    glfwWindowHint(GLFW_CONTEXT_CREATION_API, GLFW_EGL_CONTEXT_API);
    self->window_ = glfwCreateWindow(kWindowWidth, kWindowHeight, kWindowTitle, nullptr, nullptr);
    if (!self->window_) {
        g_glfw_error.clear();
        glfwWindowHint(GLFW_CONTEXT_CREATION_API, GLFW_NATIVE_CONTEXT_API);
        self->window_ = glfwCreateWindow(kWindowWidth, kWindowHeight, kWindowTitle, nullptr, nullptr);
    }
    if (!self->window_) {
        take_fonts();
        return fail(g_glfw_error.empty() ? "Fenster konnte nicht geöffnet werden." : g_glfw_error);
    }
    GLFWwindow* window = self->window_;
    glfwSetWindowSizeLimits(window, kMinWindowWidth, kMinWindowHeight, GLFW_DONT_CARE, GLFW_DONT_CARE);
    Art pixels = art.get();
    GLFWimage image{kWindowIconSize, kWindowIconSize, pixels.icon.data()};
    glfwSetWindowIcon(window, 1, &image);
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);
    take_fonts();

    IMGUI_CHECKVERSION();
    ImGui::CreateContext(self->font_atlas_);
    self->imgui_ready_ = true;
    set_input_wipe(wipe_secret_field_state);
    install_style();

    // Our callbacks first: ImGui's backend chains to them.
    glfwSetWindowUserPointer(window, self->input_.get());
    glfwSetCursorPosCallback(window, [](GLFWwindow* w, double, double) { Input::of(w).frame.any_event = true; });
    glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int, int, int) { Input::of(w).frame.any_event = true; });
    glfwSetScrollCallback(window, [](GLFWwindow* w, double, double) { Input::of(w).frame.any_event = true; });
    glfwSetCharCallback(window, [](GLFWwindow* w, unsigned) {
        Input& in = Input::of(w);
        in.frame.any_event = true;
        if (in.unexplained_press && in.transient_keys) in.transient_keys->drop_oldest(*in.unexplained_press);
        in.unexplained_press.reset();  // the press brought its character after all
    });
    glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int focused) {
        if (!focused) Input::of(w).frame.focus_lost = true;
    });
    if (!ImGui_ImplGlfw_InitForOpenGL(window, true) || !ImGui_ImplOpenGL2_Init())
        return fail("Die OpenGL-Oberfläche konnte nicht gestartet werden.");
    self->backends_ready_ = true;
    // Replace the key callback with one that holds back releases (see Input).
    self->input_->imgui_key = glfwSetKeyCallback(window, [](GLFWwindow* w, int key, int scancode, int action, int mods) {
        Input& in = Input::of(w);
        in.frame.any_event = true;
        in.explain_press();
        if (action == GLFW_PRESS && key == GLFW_KEY_UNKNOWN) in.unexplained_press = scancode;
        if (action == GLFW_PRESS) {
            in.pressed_this_frame.push_back(key);
        } else if (action == GLFW_RELEASE &&
                   std::find(in.pressed_this_frame.begin(), in.pressed_this_frame.end(), key) !=
                       in.pressed_this_frame.end()) {
            in.deferred_releases.emplace_back(key, scancode);
            return;
        }
        in.imgui_key(w, key, scancode, action, mods);
    });

    // The glyphs as coverage only, a quarter of the memory of ImGui's white RGBA form; the
    // logo's masks in the same form, so one variant of the driver's shader draws both.
    unsigned char* glyphs = nullptr;
    int atlas_width = 0, atlas_height = 0;
    ImGuiIO& io = ImGui::GetIO();
    io.Fonts->GetTexDataAsAlpha8(&glyphs, &atlas_width, &atlas_height);
    self->font_texture_ = upload_coverage_texture(glyphs, atlas_width, atlas_height);
    io.Fonts->SetTexID(texture_id(self->font_texture_));
    io.Fonts->ClearTexData();  // the glyphs live on the graphics card now
    self->logo_texture_ = upload_coverage_texture(pixels.logo_masks.data(), kHeaderLogoTextureSize, kHeaderLogoTextureSize);
    set_shell_textures({texture_id(self->logo_texture_)});
    return self;
}

DesktopWindow::~DesktopWindow() {
    set_shell_textures({});
    for (GLuint texture : {logo_texture_, font_texture_})
        if (texture) glDeleteTextures(1, &texture);
    if (backends_ready_) {
        ImGui_ImplOpenGL2_Shutdown();
        ImGui_ImplGlfw_Shutdown();
    }
    if (imgui_ready_) {
        wipe_secret_field_state();
        set_input_wipe(nullptr);
        ImGui::DestroyContext();
    }
    if (font_atlas_) IM_DELETE(font_atlas_);
    if (window_) glfwDestroyWindow(window_);
    glfwTerminate();
}

Waker& DesktopWindow::waker() { return *waker_; }

void DesktopWindow::render_frame(SessionController& app) {
    // Not the renderer's NewFrame: all it does is upload the glyphs in RGBA when it finds no
    // texture of its own.
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    const FrameInput frame = std::exchange(input_->frame, FrameInput{});
    input_->pressed_this_frame.clear();
    draw_application_frame(app, frame);
    ImGui::Render();
    int width = 0, height = 0;
    glfwGetFramebufferSize(window_, &width, &height);
    glViewport(0, 0, width, height);
    glClearColor(0x07 / 255.0f, 0x11 / 255.0f, 0x1F / 255.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL2_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window_);
    // Releases held back for this frame reach ImGui before the next one.
    for (const auto& [key, scancode] : std::exchange(input_->deferred_releases, {}))
        input_->imgui_key(window_, key, scancode, GLFW_RELEASE, 0);
}

void DesktopWindow::run(SessionController& app) {
    app.set_waker(waker_.get());
    // ImGui settles layout (auto-sized windows, hover) over a frame or two after a change.
    int frames_owed = 2;
    int settling_frames = 0;
    bool first_frame = true;
    while (!glfwWindowShouldClose(window_) && !app.quit_requested && !platform::termination_requested()) {
        render_frame(app);
        // The glyph rasteriser's and the driver's start-up buffers are freed by now.
        if (std::exchange(first_frame, false)) platform::release_free_heap();
        // Also without input: a dialog that a worker brought up is hidden on its first frame.
        // A few frames at most, should a window never settle.
        settling_frames = windows_settling() ? settling_frames + 1 : 0;
        if (settling_frames > 0 && settling_frames <= 4) frames_owed = std::max(frames_owed, 1);
        const bool had_input = input_->frame.any_event || !input_->deferred_releases.empty();
        const auto deadline = app.take_repaint_deadline();
        if (frames_owed > 0) {
            --frames_owed;
            glfwPollEvents();
        } else if (deadline) {
            const auto wait = std::chrono::duration<double>(*deadline - app.now()).count();
            if (wait > 0) glfwWaitEventsTimeout(wait);
            glfwPollEvents();
        } else {
            glfwWaitEvents();
        }
        input_->explain_press();
        if (had_input || input_->frame.any_event || input_->frame.focus_lost) frames_owed = 2;
    }
}

int run_windowed_application() {
    platform::harden_process();
    // A signal to end (logout, shutdown, kill) wakes the window, which then ends as when closed;
    // caught from the start, so one that comes while the window opens is not lost either.
    static std::atomic<Waker*> waker_for_signals{nullptr};
    platform::catch_termination_signals([] {
        if (Waker* waker = waker_for_signals.load()) waker->wake();
    });
    auto window = DesktopWindow::open(true);
    if (!window) {
        std::fprintf(stderr, "kelvara: %s\n", window.error().c_str());
        return 1;
    }
    SystemClock clock;
    SessionController app(clock, vault_locations().vault_file);
    app.unlock.key_file_picker.allow_native(true);
    app.unlock.location_picker.allow_native(true);
    app.entry_view.ssh_picker.allow_native(true);
    app.set_waker(&(*window)->waker());
    start_updates(app, build_update_config());
    // The window outlives the controller, which stops the monitor thread before the waker goes.
    app.set_session_monitor(SessionLockMonitor::start([&waker = (*window)->waker()] { waker.wake(); }));
    waker_for_signals = &(*window)->waker();
    (*window)->run(app);
    waker_for_signals = nullptr;
    // Whichever way the window ended: the vault locks and its secrets are wiped before the
    // workers, the agent's socket and the bridge's session file go with the controller.
    app.lock_session();
    return 0;
}

}  // namespace kelvara
