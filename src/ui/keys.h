#pragma once
// Named keys for ImGui 1.86, which only names navigation keys: with the GLFW
// backend io.KeysDown is indexed by GLFW key codes, so the codes name them.

namespace mc::ui::keys {

inline constexpr int Escape = 256;   // GLFW_KEY_ESCAPE
inline constexpr int Enter = 257;    // GLFW_KEY_ENTER
inline constexpr int Tab = 258;
inline constexpr int Backspace = 259;
inline constexpr int Equal = 61;     // GLFW_KEY_EQUAL
inline constexpr int Minus = 45;     // GLFW_KEY_MINUS
inline constexpr int Num0 = 48;      // GLFW_KEY_0
inline constexpr int Keypad0 = 320;  // GLFW_KEY_KP_0
inline constexpr int KeypadSubtract = 333;
inline constexpr int KeypadAdd = 334;
inline constexpr int A = 65;
inline constexpr int F = 70;

// Pressed this frame (repeat: auto-repeats count too).
bool pressed(int key, bool repeat = true);
bool down(int key);

} // namespace mc::ui::keys
