/*
 * Passes key codes straight to ImGui's own key state queries.
 */
#include "ui/keys.h"

#include <imgui.h>

namespace mc::ui::keys {

bool pressed(int key, bool repeat) { return ImGui::IsKeyPressed(key, repeat); }
bool down(int key) { return ImGui::IsKeyDown(key); }

} // namespace mc::ui::keys
