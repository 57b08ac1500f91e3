// The App's window and the desktop: icon, clipboard, caption.

#include "platform/window.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <stb/stb_image.h> // implementation lives in libstb

#include <X11/Xlib.h>
#include <dlfcn.h>

#include <atomic>
#include <thread>

#include "embedded/logo.h"

namespace mc::platform {

void setTitleBar(GLFWwindow*, bool, int) {}

void setWindowIcon(GLFWwindow* window) {
    if (!window) return;
    const auto png = embedded::logo();
    int w = 0, h = 0, channels = 0;
    stbi_uc* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png.data()),
                                            static_cast<int>(png.size()), &w, &h, &channels, 4);
    if (!pixels) return;
    const GLFWimage image{w, h, pixels};
    glfwSetWindowIcon(window, 1, &image);
    stbi_image_free(pixels);
}

void setClipboardText(GLFWwindow* window, const std::string& text) {
    glfwSetClipboardString(window, text.c_str());
}

namespace {

// Xlib's handlers take no context: what they record lives here, for the one
// window of the process.
struct WindowSystemWatch {
    std::atomic<unsigned long> window{0};
    // 0: there; -1: the connection lost; else the X error about the window
    std::atomic<int> lost{0};
    std::atomic<std::thread::id> windowThread{};
    std::atomic<void (*)()> connectionLost{nullptr};
    std::atomic<bool> closing{false};  // connectionLost runs: a nested call that fails again only returns
};

WindowSystemWatch& watch() {
    static WindowSystemWatch w;
    return w;
}

// Only an error saying our window no longer exists means it is gone. Others
// about it are no reason to end: focusing a window that was just unmapped
// answers BadMatch, and the window is still there to be shown again.
int onXError(Display*, XErrorEvent* e) {
    const bool gone = e && (e->error_code == BadWindow || e->error_code == BadDrawable);
    if (gone && e->resourceid != 0 && e->resourceid == watch().window.load()) {
        int none = 0;
        watch().lost.compare_exchange_strong(none, e->error_code);
    }
    return 0;
}

int onXIoError(Display*) {
    watch().lost.store(-1);
    return 0;  // then the exit handler below
}

void onXIoErrorExit(Display*, void*) {
    watch().lost.store(-1);
    if (std::this_thread::get_id() != watch().windowThread.load()) return;  // a small request: it returns
    void (*lost)() = watch().connectionLost.load();
    if (!lost || watch().closing.exchange(true)) return;
    lost();  // does not return
}

// GLFW's X11 accessors, found at run time: a GLFW built for Wayland only has none.
template <class F> F glfwNative(const char* name) { return reinterpret_cast<F>(::dlsym(RTLD_DEFAULT, name)); }

} // namespace

void watchWindowSystem(GLFWwindow* window, void (*connectionLost)()) {
    if (!window) return;
    const auto display = glfwNative<Display* (*)()>("glfwGetX11Display");
    const auto x11Window = glfwNative<unsigned long (*)(GLFWwindow*)>("glfwGetX11Window");
    Display* dpy = display ? display() : nullptr;
    if (!dpy || !x11Window) return;
    watch().window.store(x11Window(window));
    watch().windowThread.store(std::this_thread::get_id());
    watch().connectionLost.store(connectionLost);
    ::XSetErrorHandler(&onXError);
    ::XSetIOErrorHandler(&onXIoError);
    ::XSetIOErrorExitHandler(dpy, &onXIoErrorExit, nullptr);
}

void keepWatchingWindowSystem() {
    if (watch().window.load() != 0) ::XSetErrorHandler(&onXError);
}

std::string windowLost() {
    const int lost = watch().lost.load();
    if (lost == 0) return {};
    if (lost < 0) return "the connection to the X server was lost";
    return "X error " + std::to_string(lost) + " about the window: it was destroyed from outside";
}

} // namespace mc::platform
