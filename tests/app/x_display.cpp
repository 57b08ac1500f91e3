/*
 * Runs a private Xvfb for a test and acts on single windows of the programs shown on it. The
 * constructor starts the server and learns its display number from its output; each later request
 * opens its own connection to that display, searches the window tree for a title, acts on the
 * window found and disconnects. No connection or window id is kept between calls, so a window
 * closed and opened again is simply found anew.
 */
#include "x_display.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace mc::test {
namespace {

// Depth-first search below root for a window whose WM_NAME is title.
Window findNamed(Display* dpy, Window w, const std::string& title) {
    // XFetchName allocates the name, and a window without WM_NAME gives none. The name is freed
    // before the match is acted on, so neither the return nor the descent below leaks it.
    char* wmName = nullptr;
    if (XFetchName(dpy, w, &wmName) && wmName) {
        const bool match = title == wmName;
        XFree(wmName);
        if (match) return w;
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (XQueryTree(dpy, w, &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n && !found; ++i) found = findNamed(dpy, children[i], title);
        if (children) XFree(children);
    }
    return found;
}

// Runs f on a fresh connection and returns its result. The result is also false when the display
// cannot be opened or no window has the title; f is not called then.
template <class F>
bool withWindow(const std::string& display, const std::string& title, F f) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return false;
    const Window w = findNamed(dpy, DefaultRootWindow(dpy), title);
    const bool ok = w != 0 && f(dpy, w);
    XCloseDisplay(dpy);
    return ok;
}

} // namespace

std::filesystem::path privateRuntimeDir(const std::filesystem::path& parent) {
    const auto dir = parent / "run";
    std::filesystem::create_directories(dir);
    // Set after creation, so neither the umask nor the mode of a folder already there decides the
    // result.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    return dir;
}

XServer::XServer() {
    // Xvfb writes the display number it chose to the descriptor given. Without
    // -noreset it resets when its last client leaves, and a program starting
    // just then cannot open the display.
    struct First {
        std::mutex m;
        std::string line;
    };
    // Shared with the callback, which outlives the constructor: the server may still print lines
    // after the number has been read.
    auto first = std::make_shared<First>();
    server.onLine = [first](std::string_view line) {
        std::lock_guard lock(first->m);
        // stderr shares the pipe: the number is the first line of digits only
        const bool digits = !line.empty() && line.find_first_not_of("0123456789") == std::string_view::npos;
        if (first->line.empty() && digits) first->line = std::string(line);
    };
    Process::Options opt;
    opt.exe = "Xvfb";
    opt.args = {"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"};
    if (!server.start(opt, nullptr)) return;
    // At most 400 tries 25 ms apart, about ten seconds; a server that exits ends the wait sooner.
    // Either way name stays empty and ok() is false.
    for (int i = 0; i < 400 && server.running(); ++i) {
        {
            std::lock_guard lock(first->m);
            if (!first->line.empty()) {
                name = ":" + first->line;
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

XServer::~XServer() {
    server.kill();
    server.wait();
}

bool XServer::waitForWindow(const std::string& title, int timeoutMs) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Looks at least once, even with a timeout of 0. A window that exists but is not viewable yet
    // keeps the wait going.
    do {
        const bool shown = withWindow(name, title, [](Display* dpy, Window w) {
            XWindowAttributes a{};
            return XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable;
        });
        if (shown) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

bool XServer::windowSize(const std::string& title, int& width, int& height) const {
    return withWindow(name, title, [&](Display* dpy, Window w) {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(dpy, w, &a)) return false;
        width = a.width;
        height = a.height;
        return true;
    });
}

bool XServer::requestClose(const std::string& title) const {
    return withWindow(name, title, [](Display* dpy, Window w) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
        // Format 32 makes Xlib send data.l, whose first item names the protocol. True from here
        // means the request was sent, not that the window has closed.
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(dpy, w, False, NoEventMask, &ev);
        XFlush(dpy);
        return true;
    });
}

bool XServer::setMapped(const std::string& title, bool mapped) const {
    return withWindow(name, title, [mapped](Display* dpy, Window w) {
        if (mapped) XMapWindow(dpy, w);
        else XUnmapWindow(dpy, w);
        // Waits until the server has handled the request, so a later call on a new connection sees
        // its effect.
        XSync(dpy, False);
        return true;
    });
}

bool XServer::isMapped(const std::string& title) const {
    return withWindow(name, title, [](Display* dpy, Window w) {
        XWindowAttributes a{};
        return XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable;
    });
}

} // namespace mc::test
