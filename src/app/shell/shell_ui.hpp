#pragma once
// The frame of every unlocked screen: navigation panel with projects, workspace header,
// content panels, the project editor and the status toast; and the whole frame's order.
#include <imgui.h>

#include "app/session/session_controller.hpp"

namespace kelvara {

// One frame of the application: rules before, the unlock page or the workspace, rules after.
void draw_application_frame(SessionController& app, const FrameInput& input);
// True after a frame in which ImGui hid a window to measure it (a window or popup with an
// automatic size on its first frame) or was still fitting a window's size: the next frame must
// follow without waiting for input, or a dialog that appeared on its own stays undrawn.
bool windows_settling();

void draw_workspace(SessionController& app);
void draw_navigation(SessionController& app);
void draw_project_editor(SessionController& app);
void draw_status_toast(SessionController& app);

// Textures drawn by the shell; 0 where there is no renderer (headless tests).
struct ShellTextures {
    ImTextureID header_logo = nullptr;  // the logo's masks (window_art.hpp)
};
void set_shell_textures(const ShellTextures& textures);
void draw_brand(float logo_size);

}  // namespace kelvara
