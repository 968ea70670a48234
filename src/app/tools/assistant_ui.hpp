#pragma once
// The assistant screen: the chat in the central panel, the input in the bottom panel
// "chat_input"; and the assistant section of the settings screen (settings_ai.cpp).
namespace kelvara {

class SessionController;

void draw_assistant_chat(SessionController& app);
void draw_assistant_input(SessionController& app);
void draw_assistant_section(SessionController& app);

}  // namespace kelvara
