/*
 * Decides where the launcher's window goes when it is closed, when a game starts, or when a second
 * copy asks for it. Both hiding functions try the tray first and fall back to minimising. Actions
 * that arrive from the tray or the single-instance handler are posted to the main thread, where
 * the window may be touched.
 */
#include "app/desktop_integration.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "app/app.h"
#include "core/base/log.h"
#include "core/base/main_thread.h"
#include "core/files/settings.h"
#include "platform/single_instance.h"
#include "platform/tray.h"

namespace mc::app {

void bringBack(GLFWwindow* window) {
    if (!window) return;
    glfwShowWindow(window);
    glfwRestoreWindow(window);
    // Last, since GLFW expects a window to be visible and not minimised before it is focused.
    glfwFocusWindow(window);
}

void installSingleInstanceHandlers() {
    platform::setSingleInstanceHandlers(
        {[] {
             log::info("app", "Another copy asked to show the window");
             postToMain([] {
                 if (App* app = App::instance()) {
                     bringBack(app->window);
                     app->requestFrames(3);
                 }
             });
         },
         [](const std::string& why) { log::warn("app", "Single instance: {}", why); }});
}

bool keepRunningOnClose(GLFWwindow* window, int meshState, const std::string& networkName,
                        std::function<void()> open, std::function<void()> quit) {
    // the setting "Не выходить при закрытии, пока подключена сеть" off: closing closes
    if (meshState == 0 || !Settings::instance().get<bool>("close_to_tray_lan", true)) return false;
    // GLFW sets this flag when the user asks to close; clearing it up front cancels the close for
    // both outcomes below.
    glfwSetWindowShouldClose(window, GLFW_FALSE);
    // The tray calls these on its own thread.
    auto onOpen = [open = std::move(open)] { postToMain(open); };
    auto onExit = [quit = std::move(quit)] { postToMain(quit); };
    if (platform::showTray({}, "Olvane Launcher (LAN: " + networkName + ")", onOpen, onExit)) {
        // Hidden only once the tray icon is there to bring it back.
        glfwHideWindow(window);
        platform::showTrayBalloon("Olvane Launcher", "Лаунчер работает в фоне для поддержания LAN-сети.");
        return true;
    }
    // No tray host: a hidden window could never be reached again.
    log::info("app", "No tray on this desktop: the window is minimised while the LAN network runs");
    glfwIconifyWindow(window);
    // Still true without a tray, as the close was cancelled; hideWhilePlaying returns false here
    // because its result tells whether the tray was used.
    return true;
}

bool hideWhilePlaying(GLFWwindow* window, std::function<void()> open, std::function<void()> quit) {
    auto onOpen = [open = std::move(open)] { postToMain(open); };
    auto onExit = [quit = std::move(quit)] { postToMain(quit); };
    if (platform::showTray({}, "Olvane Launcher — идёт игра", onOpen, onExit)) {
        glfwHideWindow(window);
        return true;
    }
    log::info("app", "No tray on this desktop: the window is minimised while the game runs");
    glfwIconifyWindow(window);
    return false;
}

} // namespace mc::app
