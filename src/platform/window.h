#pragma once
// What the App asks of the desktop for its one window.

#include <string>

struct GLFWwindow;

namespace mc::platform {

// Caption colour, dark mode and round corners of the native title bar. The
// window manager draws the caption here and has no such knobs: nothing.
void setTitleBar(GLFWwindow* window, bool dark, int rgb);
// The program logo as the window's icon; an undecodable logo leaves the default.
void setWindowIcon(GLFWwindow* window);
// Puts UTF-8 text on the system clipboard.
void setClipboardText(GLFWwindow* window, const std::string& text);

} // namespace mc::platform
