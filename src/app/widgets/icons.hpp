#pragma once
// The program's line icons, drawn from primitives on a 24-unit grid.
#include <imgui.h>

namespace kelvara {

enum Icon : int {
    kIconVault = 0,
    kIconSecurityCheck = 1,
    kIconGenerator = 2,
    kIconAssistant = 3,
    kIconSettings = 4,
    kIconLock = 5,
    kIconKeyFile = 6,
    kIconTerminal = 7,
    kIconCopy = 8,
    kIconFolder = 9,
    kIconPlus = 10,
    kIconEye = 11,
    kIconEyeOff = 12,
    kIconTrash = 13,
    kIconUser = 14,
    kIconSearch = 15,
    kIconClock = 16,
    kIconServer = 17,
    kIconEdit = 18,
    kIconEnter = 19,
    kIconCipher = 20,
    kIconEnd = 21,  // ends an icon list
};

// Draws icon `id` scaled into the square box at `min` with side `size`.
void draw_icon(ImDrawList* list, int id, ImVec2 min, float size, ImU32 color);

}  // namespace kelvara
