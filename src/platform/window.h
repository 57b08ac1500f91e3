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

// The window system going away under the window: the X connection lost (the
// server ended, a logout) or the window destroyed by another client. Xlib's
// own handlers end the process from inside the call that noticed; these
// record it instead, so that the loop ends as after a close and the program
// shuts down in order. Xlib calls on a lost connection then return at once.
// Made after the window, on the thread that runs the window; nothing outside
// X11. connectionLost runs when that thread's own call finds the connection
// gone: inside Xlib, whose calls would spin on it from then on, so it must
// close what needs no window and end the process, never return. A connection
// found gone by another thread's call (a wake-up) is only recorded.
void watchWindowSystem(GLFWwindow* window, void (*connectionLost)() = nullptr);
// Once per loop turn: GLFW puts Xlib's default error handler back after some
// of its own calls.
void keepWatchingWindowSystem();
// Why the window went away (English, for the log); empty while it is there.
std::string windowLost();

} // namespace mc::platform
