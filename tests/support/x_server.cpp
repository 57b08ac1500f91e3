/*
 * Starts a private Xvfb for tests and inspects or steers the windows that programs show on it. The
 * constructor tries startOnce up to three times; a successful try has read the display number from
 * a pipe, checked that the display leads to the spawned process and set name. The window methods
 * then go through withWindow, which opens a fresh connection, finds the window by title and runs
 * one small function on it. The process belongs to this object: stop ends and reaps it, also
 * between failed tries.
 */
#include "support/x_server.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace mc::test {
namespace {

// Depth-first search below root for a window whose WM_NAME is title.
Window findNamed(Display* dpy, Window w, const std::string& title) {
    // XFetchName allocates the string, so it is copied into a comparison first and freed before
    // returning.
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
        // Stops at the first match, so with equal titles the window met first wins. A result of 0
        // means none was found.
        for (unsigned i = 0; i < n && !found; ++i) found = findNamed(dpy, children[i], title);
        if (children) XFree(children);
    }
    return found;
}

// Returns false alike when the display cannot be opened, no window has the title, or f fails. The
// window handle is only for use inside f, while the connection is open.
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
    // Replaces the permissions rather than adding to them, so a directory that already existed
    // also ends up open to its owner alone.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    return dir;
}

XServer::XServer(int width, int height) {
    // A server that reports a number but cannot be reached there (it died, or
    // a client would land on another server) is replaced, a few times at most.
    for (int attempt = 0; attempt < 3 && name.empty(); ++attempt) {
        // A failed try may leave a running process behind, so it is stopped before the next one
        // overwrites pid. After the last failure name stays empty and why holds the reason.
        if (!startOnce(width, height)) stop();
    }
}

bool XServer::startOnce(int width, int height) {
    int out[2];
    // Close-on-exec keeps both ends out of the child, except the copy made below as its descriptor
    // 1. The parent closes its write end after the spawn, so the read sees the end when Xvfb
    // exits.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        why = "pipe failed";
        return false;
    }
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    // Xvfb writes the number it chose to the descriptor given, after it
    // listens. -noreset: otherwise it resets when its last client leaves, and
    // a program starting just then cannot open the display.
    const char* argv[] = {"Xvfb", "-displayfd", "1", "-screen", "0", screen.c_str(), "-nolisten", "tcp", "-noreset",
                          nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A child inherits blocked and ignored signals through exec. Clearing both lets the SIGTERM
    // from stop() work whatever the test program has set.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGTERM, SIGINT, SIGPIPE, SIGHUP}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Returns the error number itself instead of setting errno, and looks Xvfb up in PATH.
    const int rc = ::posix_spawnp(&pid, argv[0], &fa, &attr, const_cast<char**>(argv), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
        pid = -1;
        ::close(out[0]);
        why = "Xvfb could not be started (package xvfb)";
        return false;
    }

    // The number, bounded: a loaded machine may take a while to start it.
    std::string number;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool line = false;
    while (!line && std::chrono::steady_clock::now() < end) {
        pollfd p{out[0], POLLIN, 0};
        // Short waits, so the overall deadline is checked about ten times a second.
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[32];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;  // it ended
        // The number may arrive in parts: "1" and then "2\n" give "12", so display ":12". Only the
        // newline proves it complete; without one the try fails below.
        for (ssize_t i = 0; i < n && !line; ++i) {
            if (buf[i] == '\n') line = true;
            else number += buf[i];
        }
    }
    ::close(out[0]);
    if (!line || number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
        why = "Xvfb reported no display number";
        return false;
    }

    // The client's own way in (the same sockets the program will use) must
    // lead to this server: the peer of the connection is our Xvfb.
    const std::string display = ":" + number;
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) {
        why = "Xvfb reported " + display + " but it cannot be opened";
        return false;
    }
    ucred peer{};
    socklen_t len = sizeof peer;
    // The kernel reports which process is behind the local socket, and exec keeps the pid that
    // posix_spawnp returned, so equal pids mean our own server.
    const bool ours =
        ::getsockopt(ConnectionNumber(dpy), SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.pid == pid;
    XCloseDisplay(dpy);
    if (!ours) {
        why = display + " leads to another X server";
        return false;
    }
    // Set only after all checks, because a non-empty name ends the constructor's loop.
    name = display;
    why.clear();
    return true;
}

void XServer::stop() {
    // Needed before kill: a pid of 0 or -1 would signal a whole process group or every process we
    // may signal.
    if (pid <= 0) return;
    // SIGTERM lets it remove its socket file; killed outright it leaves a
    // stale /tmp/.X11-unix/X<n> behind.
    ::kill(pid, SIGTERM);
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    pid_t r = 0;
    // Polls without blocking for up to 5 seconds; r stays 0 while the process still runs.
    while ((r = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (r == 0) {
        ::kill(pid, SIGKILL);
        // SIGKILL cannot be ignored, so a blocking wait is fine here; it is repeated when a signal
        // interrupts it.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }
    // Makes a second stop() do nothing, so a reused pid is never signalled.
    pid = -1;
}

XServer::~XServer() { stop(); }

bool XServer::alive() const {
    if (pid <= 0) return false;
    // Zeroed first: with WNOHANG, waitid also succeeds when nothing has exited, and si_pid still
    // being 0 is what tells the two cases apart.
    siginfo_t info{};
    // WNOWAIT: stop() still reaps it.
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// Looks at least once, even with a timeout of 0. Without a program only the window or the timeout
// ends the wait.
bool XServer::waitForWindow(const std::string& title, int timeoutMs, const Process* program) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    do {
        // Read before looking, so a window shown just before the exit still counts.
        const bool ended = program && !program->running();
        const bool shown = withWindow(name, title, [](Display* dpy, Window w) {
            XWindowAttributes a{};
            // IsViewable needs every ancestor to be mapped as well, so a window that merely exists
            // does not count as shown.
            return XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable;
        });
        if (shown) return true;
        if (ended) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

// width and height are written only on success.
bool XServer::windowSize(const std::string& title, int& width, int& height) const {
    return withWindow(name, title, [&](Display* dpy, Window w) {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(dpy, w, &a)) return false;
        width = a.width;
        height = a.height;
        return true;
    });
}

// Asks politely, as a window manager's close button would. True means the message was sent, not
// that the window has closed.
bool XServer::requestClose(const std::string& title) const {
    return withWindow(name, title, [](Display* dpy, Window w) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
        ev.xclient.data.l[1] = CurrentTime;
        // With an empty event mask the event goes to the client that created the window.
        XSendEvent(dpy, w, False, NoEventMask, &ev);
        XFlush(dpy);
        return true;
    });
}

bool XServer::setMapped(const std::string& title, bool mapped) const {
    return withWindow(name, title, [mapped](Display* dpy, Window w) {
        if (mapped) XMapWindow(dpy, w);
        else XUnmapWindow(dpy, w);
        // Waits until the server has handled the request, so a later query over another connection
        // sees the new state.
        XSync(dpy, False);
        return true;
    });
}

bool XServer::destroyWindow(const std::string& title) const {
    return withWindow(name, title, [](Display* dpy, Window w) {
        // Removes the window from outside; unlike requestClose, the program is not asked first.
        XDestroyWindow(dpy, w);
        XSync(dpy, False);
        return true;
    });
}

// False also when no window has the title or the display cannot be opened.
bool XServer::isMapped(const std::string& title) const {
    return withWindow(name, title, [](Display* dpy, Window w) {
        XWindowAttributes a{};
        return XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable;
    });
}

} // namespace mc::test
