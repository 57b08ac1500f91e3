// bench_startup: starts a GUI program on the X display of $DISPLAY and
// reports the seconds from its start to the first frame it presented (the
// first time a pixel of its window is not black), optionally its idle CPU use
// and resident memory, then closes it as a window manager would.
//
//   bench_startup first TITLE PROGRAM [ARGS...]   -> "first 0.123"
//   bench_startup idle SECONDS TITLE PROGRAM ...  -> "first 0.123 cpu 0.4 rss 61.2"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using Clock = std::chrono::steady_clock;

// Searches depth first, the window itself before its children, and returns 0 when no title matches
// exactly. The recursion matters because a window manager may put the program's window inside a
// frame of its own.
Window findNamed(Display* dpy, Window w, const char* title) {
    char* name = nullptr;
    if (XFetchName(dpy, w, &name) && name) {
        const bool match = std::strcmp(name, title) == 0;
        XFree(name);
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

// Xlib's default handler ends the process on a protocol error. With this one the failed call just
// reports failure and the polling goes on.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

// Seconds of CPU (user + system) the process has used.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field is the program name in parentheses and may itself hold spaces or brackets,
    // so parsing starts after the last ')'. The first field read here is therefore number 3, and
    // 14 and 15 are the user and system ticks.
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

double rssMb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_startup first TITLE PROGRAM... | idle SECONDS TITLE PROGRAM...\n");
        return 2;
    }
    const bool idle = std::strcmp(argv[1], "idle") == 0;
    const double idleSeconds = idle ? std::atof(argv[2]) : 0;
    // The idle form has one more argument before the title: the title is argv[3] there and argv[2]
    // otherwise. The program's arguments run on to argv's closing null, as execvp needs.
    const int at = idle ? 3 : 2;
    const char* title = argv[at];
    char** program = argv + at + 1;

    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "bench_startup: no X display\n");
        return 1;
    }
    XSetErrorHandler(ignoreErrors);  // the window may go away between calls

    // Taken before the fork, so process creation and loading count towards the first frame.
    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        execvp(program[0], program);
        // Reached only if execvp fails. _exit keeps the child from running exit handlers and
        // flushing stdio buffers copied from the parent.
        _exit(127);
    }
    double first = -1;
    Window win = 0;
    while (Clock::now() - t0 < std::chrono::seconds(60)) {
        if (!win) win = findNamed(dpy, DefaultRootWindow(dpy), title);
        if (win) {
            XWindowAttributes a{};
            // XGetImage fails on a window that is not viewable, so the map state is checked first.
            if (XGetWindowAttributes(dpy, win, &a) && a.map_state == IsViewable) {
                // Only the centre pixel is fetched, which keeps each poll cheap.
                if (XImage* img = XGetImage(dpy, win, a.width / 2, a.height / 2, 1, 1, AllPlanes, ZPixmap)) {
                    const unsigned long px = XGetPixel(img, 0, 0);
                    XDestroyImage(img);
                    if (px != 0) {
                        first = std::chrono::duration<double>(Clock::now() - t0).count();
                        break;
                    }
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (first < 0) {
        std::fprintf(stderr, "bench_startup: no frame within 60 s\n");
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return 1;
    }
    std::printf("first %.4f", first);
    if (idle) {
        std::this_thread::sleep_for(std::chrono::seconds(3));  // start-up frames and saves settle
        const double c0 = cpuSeconds(pid);
        std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
        const double used = cpuSeconds(pid) - c0;
        // Percent of one core: 0.04 s used over 10 idle seconds prints 0.40.
        std::printf(" cpu %.2f rss %.1f", 100.0 * used / idleSeconds, rssMb(pid));
    }
    std::printf("\n");

    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = win;
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    // This message asks the program to close itself, so its normal shutdown runs instead of a
    // kill.
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    XSendEvent(dpy, win, False, NoEventMask, &ev);
    // Xlib queues requests, and the loop below makes no X call that would send them.
    XFlush(dpy);
    int status = 0;
    // Polls for about 10 s; the last round kills and reaps a program that is still running.
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (i == 199) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    }
    XCloseDisplay(dpy);
    return 0;
}
