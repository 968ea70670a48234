# The desktop program: screens and session controller (kelvara_ui) on Dear ImGui, GLFW and
# OpenGL 3, and the executable `kelvara`.
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
pkg_check_modules(GLFW REQUIRED IMPORTED_TARGET glfw3)
pkg_check_modules(FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)
find_package(OpenGL REQUIRED)

# Debian ships ImGui's platform and renderer backends as example sources only.
set(IMGUI_BACKEND_DIR /usr/share/doc/libimgui-dev/examples/backends)
add_library(imgui_backends STATIC ${IMGUI_BACKEND_DIR}/imgui_impl_glfw.cpp ${IMGUI_BACKEND_DIR}/imgui_impl_opengl3.cpp)
target_include_directories(imgui_backends PUBLIC /usr/include/imgui/backends)
target_link_libraries(imgui_backends PUBLIC PkgConfig::IMGUI PkgConfig::GLFW OpenGL::GL ${CMAKE_DL_LIBS})
# Foreign code: our warnings and sanitizers are not theirs (its GL loader indexes one past its table).
target_compile_options(imgui_backends PRIVATE -w -fno-sanitize=all)

file(GLOB KELVARA_UI_SOURCES CONFIGURE_DEPENDS src/app/*.cpp src/platform/desktop/*.cpp)
add_library(kelvara_ui STATIC ${KELVARA_UI_SOURCES})
target_link_libraries(kelvara_ui PUBLIC kelvara_core imgui_backends PkgConfig::FONTCONFIG)

add_executable(kelvara src/bin/kelvara.cpp)
target_link_libraries(kelvara PRIVATE kelvara_ui)

# QR code of the authenticator set-up link.
pkg_check_modules(QRCODEGEN REQUIRED IMPORTED_TARGET qrcodegencpp)
target_link_libraries(kelvara_ui PUBLIC PkgConfig::QRCODEGEN)
