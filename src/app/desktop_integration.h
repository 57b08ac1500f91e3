#pragma once
// The App's side of the desktop: a second copy's "show", and the window close
// that keeps the launcher running while a P2P network is active.

#include <functional>
#include <string>

struct GLFWwindow;

namespace mc::app {

// Shows, restores and focuses the window.
void bringBack(GLFWwindow* window);

// Routes the single-instance lock's requests: "show" is logged and brings the
// App's window back on the UI thread; refused requests are logged.
void installSingleInstanceHandlers();

// What the window close does: false when the window may close (no network, or
// the setting "close_to_tray_lan" is off).
// Otherwise the close is cancelled and the window hides to the tray, whose
// open and exit actions run open and quit on the UI thread; without a tray it
// is minimised instead, so it can always be found again.
bool keepRunningOnClose(GLFWwindow* window, int meshState, const std::string& networkName,
                        std::function<void()> open, std::function<void()> quit);

// The window while a game runs ("mc_hide_on_launch"): hidden to the tray,
// whose open and exit actions run open and quit on the UI thread; without a
// tray minimised instead. True when it went to the tray.
bool hideWhilePlaying(GLFWwindow* window, std::function<void()> open, std::function<void()> quit);

} // namespace mc::app
