// The window close while a P2P network runs (tray or minimise), and a second
// copy of the real program bringing the first one back.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "app/desktop_integration.h"
#include "core/files/files.h"
#include "core/files/process.h"
#include "core/files/settings.h"
#include "platform/tray.h"
#include "support/build_paths.h"
#include "support/fake_portal.h"
#include "support/fake_tray_host.h"
#include "support/test_env.h"
#include "support/x_server.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Also used to find the real program's window on the X server, so it has to equal the title the
// program gives its window.
constexpr const char* kTitle = "Olvane Launcher";

// Listens on the root window for the request a client sends to have a window
// minimised (ICCCM WM_CHANGE_STATE, IconicState), as a window manager would.
class IconifyWatch {
public:
    // XSync returns once the server has handled the event selection, so a request sent after
    // construction is not missed. If the display cannot be opened, dpy stays null and seen()
    // answers false.
    explicit IconifyWatch(const std::string& display) : dpy(XOpenDisplay(display.c_str())) {
        if (dpy) {
            XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
            XSync(dpy, False);
        }
    }
    ~IconifyWatch() {
        if (dpy) XCloseDisplay(dpy);
    }
    // Takes events off the queue up to and including the first match. A later call therefore needs
    // a fresh request, while requests queued behind the match stay for it. XPending is asked first
    // because XNextEvent would block on an empty queue and overrun the timeout.
    bool seen(std::chrono::milliseconds timeout) {
        if (!dpy) return false;
        const Atom changeState = XInternAtom(dpy, "WM_CHANGE_STATE", False);
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            while (XPending(dpy)) {
                XEvent ev;
                XNextEvent(dpy, &ev);
                if (ev.type == ClientMessage && ev.xclient.message_type == changeState &&
                    ev.xclient.data.l[0] == IconicState)
                    return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

private:
    Display* dpy;
};

// A GLFW window on the private X server, without a GL context.
struct TestWindow {
    GLFWwindow* w = nullptr;
    // DISPLAY has to be set before glfwInit, which connects to the server it names. When GLFW
    // fails to start, w stays null, so tests assert on it before using the window.
    explicit TestWindow(const std::string& display) {
        ::setenv("DISPLAY", display.c_str(), 1);
        if (!glfwInit()) return;
        glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
        w = glfwCreateWindow(900, 600, kTitle, nullptr, nullptr);
        glfwPollEvents();
    }
    // The tray goes first, while the window still exists, and glfwTerminate comes last because
    // destroying a window needs a running GLFW. Tests declare the XServer before the TestWindow,
    // so reverse destruction keeps the server up until this has finished.
    ~TestWindow() {
        mc::platform::removeTray();
        if (w) glfwDestroyWindow(w);
        glfwTerminate();
    }
    bool visible() {
        // Handles pending window events first, so that a show or hide just requested is taken into
        // account.
        glfwPollEvents();
        return glfwGetWindowAttrib(w, GLFW_VISIBLE) != 0;
    }
};

// The callback holds its own reference to the count, so it stays valid if it is kept after the
// Counter is gone. The count is atomic, so a callback may run on another thread than the check.
struct Counter {
    std::shared_ptr<std::atomic<int>> n = std::make_shared<std::atomic<int>>(0);
    std::function<void()> action() {
        return [n = n] { ++*n; };
    }
};

} // namespace

TEST(DesktopIntegration, CloseWithoutANetworkLetsTheWindowClose) {
    // Both calls pass a null window and empty callbacks, so the answer must be reached without
    // using them. Here mesh state 0 alone decides.
    EXPECT_FALSE(mc::app::keepRunningOnClose(nullptr, 0, "", {}, {}));
    // with a network, but the user chose that closing closes
    mc::Settings::instance().set<bool>("close_to_tray_lan", false);
    EXPECT_FALSE(mc::app::keepRunningOnClose(nullptr, 2, "Друзья", {}, {}));
    // Settings is shared by the whole process, and the tests below expect a close to keep the
    // launcher running.
    mc::Settings::instance().set<bool>("close_to_tray_lan", true);
}

TEST(DesktopIntegration, CloseWhileTheMeshRunsWithoutATrayMinimises) {
    mc::test::XServer x;
    ASSERT_TRUE(x.ok()) << x.error();
    mc::test::SessionBus bus;  // a session bus with no StatusNotifier host, as under Xvfb
    TestWindow win(x.display());
    ASSERT_NE(win.w, nullptr);
    glfwShowWindow(win.w);
    ASSERT_TRUE(win.visible());
    // Created before the first close request, since it sees only what is sent after it has
    // subscribed.
    IconifyWatch watch(x.display());

    for (int meshState : {1, 2}) {  // connecting, connected
        // Sets the flag GLFW raises when the user closes the window. keepRunningOnClose has to
        // clear it again, or a main loop that tests the flag would still end. It is raised anew on
        // each pass because the previous one cleared it.
        glfwSetWindowShouldClose(win.w, GLFW_TRUE);
        Counter open, quit;
        EXPECT_TRUE(mc::app::keepRunningOnClose(win.w, meshState, "Друзья", open.action(), quit.action()));
        EXPECT_FALSE(glfwWindowShouldClose(win.w));
        EXPECT_TRUE(win.visible()) << "a hidden window without a tray could not be reached again";
        // Each pass needs its own minimise request: seen() has already consumed the one from state
        // 1 when state 2 is checked.
        EXPECT_TRUE(watch.seen(5s));
        EXPECT_FALSE(mc::platform::trayShown());
    }
}

TEST(DesktopIntegration, CloseWhileTheMeshRunsHidesToTheTrayWhoseMenuReachesTheApp) {
    mc::test::XServer x;
    ASSERT_TRUE(x.ok()) << x.error();
    mc::test::SessionBus bus;
    // The host must be on the bus before the close. The same call without one, in the test above,
    // minimises the window instead of hiding it.
    mc::test::FakeTrayHost host;
    TestWindow win(x.display());
    ASSERT_NE(win.w, nullptr);
    glfwShowWindow(win.w);
    ASSERT_TRUE(win.visible());

    glfwSetWindowShouldClose(win.w, GLFW_TRUE);
    Counter open, quit;
    ASSERT_TRUE(mc::app::keepRunningOnClose(win.w, 2, "Друзья", open.action(), quit.action()));
    EXPECT_FALSE(glfwWindowShouldClose(win.w));
    EXPECT_FALSE(win.visible());

    const std::string item = host.waitForItem();
    ASSERT_FALSE(item.empty());
    EXPECT_EQ(host.tooltip(item), "Olvane Launcher (LAN: Друзья)");
    mc::test::FakeTrayHost::Notification note;
    ASSERT_TRUE(host.waitForNotification(note));
    EXPECT_EQ(note.summary, "Olvane Launcher");
    EXPECT_EQ(note.body, "Лаунчер работает в фоне для поддержания LAN-сети.");

    // The menu's choices arrive on the UI thread's queue.
    const auto menu = host.menu(item);
    // Fatal on purpose: the code below indexes entries 0 and 2.
    ASSERT_EQ(menu.size(), 3u);
    ASSERT_EQ(menu[2].label, "Выйти (отключить LAN)");
    // Quit is clicked before Open, so the last check, that quit is still 1, also shows that Open
    // did not trigger it.
    host.clickMenu(item, menu[2].id);
    EXPECT_TRUE(mc::test::drainMainUntil([&] { return *quit.n == 1; }));
    ASSERT_EQ(menu[0].label, "Открыть лаунчер");
    host.clickMenu(item, menu[0].id);
    EXPECT_TRUE(mc::test::drainMainUntil([&] { return *open.n == 1; }));
    EXPECT_EQ(*quit.n, 1);
}

// While a game runs the window hides to the tray where the desktop shows
// one, and is only minimised where it does not: never out of reach.
TEST(DesktopIntegration, HidingWhilePlayingUsesTheTrayOnlyWhereThereIsOne) {
    mc::test::XServer x;
    ASSERT_TRUE(x.ok()) << x.error();
    mc::test::SessionBus bus;
    TestWindow win(x.display());
    ASSERT_NE(win.w, nullptr);
    glfwShowWindow(win.w);
    ASSERT_TRUE(win.visible());
    {
        IconifyWatch watch(x.display());
        Counter open, quit;
        EXPECT_FALSE(mc::platform::trayAvailable());
        EXPECT_FALSE(mc::app::hideWhilePlaying(win.w, open.action(), quit.action()));
        EXPECT_TRUE(win.visible());
        EXPECT_TRUE(watch.seen(5s));
        EXPECT_FALSE(mc::platform::trayShown());
    }
    // Undoes the minimise, so the second half starts from a window that is on screen.
    mc::app::bringBack(win.w);

    // This host joins the bus after trayAvailable() has already answered false, so the answer has
    // to be worked out anew rather than remembered from the first call.
    mc::test::FakeTrayHost host;
    EXPECT_TRUE(mc::platform::trayAvailable());
    Counter open, quit;
    ASSERT_TRUE(mc::app::hideWhilePlaying(win.w, open.action(), quit.action()));
    EXPECT_FALSE(win.visible());
    const std::string item = host.waitForItem();
    ASSERT_FALSE(item.empty());
    EXPECT_EQ(host.tooltip(item), "Olvane Launcher — идёт игра");
    const auto menu = host.menu(item);
    ASSERT_FALSE(menu.empty());
    ASSERT_EQ(menu[0].label, "Открыть лаунчер");
    host.clickMenu(item, menu[0].id);
    EXPECT_TRUE(mc::test::drainMainUntil([&] { return *open.n == 1; }));
    EXPECT_EQ(*quit.n, 0);
}

TEST(DesktopIntegration, SecondCopyBringsTheFirstWindowBack) {
    mc::test::XServer x;
    ASSERT_TRUE(x.ok()) << x.error();
    mc::test::TempDir tmp;
    // Both copies get this folder as OLVANE_HOME; sharing it is what makes them two copies of one
    // launcher, with one log.
    const fs::path home = tmp / "data";
    // what each copy prints, shown when it does not end as it should
    struct Output {
        std::mutex mutex;
        std::string text;
    };
    auto start = [&](mc::Process& p, const std::shared_ptr<Output>& out) {
        mc::Process::Options opt;
        opt.exe = mc::test::olvaneBinary();
        opt.envAdd = {{"OLVANE_HOME", home.string()}, {"DISPLAY", x.display()}, {"ASAN_OPTIONS", "detect_leaks=0"}};
        for (auto& kv : mc::test::offlineEnv()) opt.envAdd.push_back(kv);
        // Without WAYLAND_DISPLAY the program cannot pick the developer's Wayland session and
        // opens its window on the private X server, where the test looks for it.
        opt.envRemove = {"OLVANE_PAGE", "WAYLAND_DISPLAY"};
        // The handler owns a share of the output, and the mutex lets a line be appended while
        // printed() copies the text.
        p.onLine = [out](std::string_view line) {
            std::lock_guard lock(out->mutex);
            out->text.append(line).push_back('\n');
        };
        std::string err;
        EXPECT_TRUE(p.start(opt, &err)) << err;
    };
    auto printed = [](const std::shared_ptr<Output>& out) {
        std::lock_guard lock(out->mutex);
        return out->text;
    };
    // a copy that does not end is a failure with its output, never a hung test
    auto ends = [&](mc::Process& p, const std::shared_ptr<Output>& out, const char* which) {
        const auto until = std::chrono::steady_clock::now() + 120s;
        while (p.running() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
        if (!p.running()) return true;
        p.kill();
        p.wait();
        // ADD_FAILURE lets the lambda go on to return false; a fatal gtest assertion compiles only
        // in a function returning void.
        ADD_FAILURE() << which << " copy did not end; it printed:\n" << printed(out);
        return false;
    };
    const auto firstOut = std::make_shared<Output>(), secondOut = std::make_shared<Output>();
    mc::Process first;
    start(first, firstOut);
    ASSERT_TRUE(x.waitForWindow(kTitle, 60000, &first));
    ASSERT_TRUE(x.setMapped(kTitle, false));  // hidden, as in the tray
    ASSERT_FALSE(x.isMapped(kTitle));
    ASSERT_TRUE(first.running()) << "the first copy ended while hidden; it printed:\n" << printed(firstOut);

    mc::Process second;
    start(second, secondOut);
    const bool secondEnded = ends(second, secondOut, "second");
    if (!secondEnded || second.exitCode() != 0) {
        // FAIL leaves the test at once, so the first copy, still running hidden, is ended here
        // beforehand.
        first.kill();
        first.wait();
        FAIL() << "second copy: exit " << second.exitCode() << "; the first copy printed:\n" << printed(firstOut);
    }
    // The first copy maps its window in its own process and time, so the second one's exit does
    // not mean the window is up yet.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!x.isMapped(kTitle) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(x.isMapped(kTitle));

    ASSERT_TRUE(x.requestClose(kTitle));
    if (ends(first, firstOut, "first")) {
        EXPECT_EQ(first.exitCode(), 0);
    }
    // Read after both copies have ended, so the closing Exit 0 line can be there. A log that
    // cannot be read becomes an empty string and fails the searches below.
    const auto log = mc::util::readFile(home / "launcher_logs" / "launcher.log").value_or("");
    EXPECT_NE(log.find("[INFO] [app] Another instance is running\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[INFO] [app] Another copy asked to show the window\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[INFO] [app] Exit 0\n"), std::string::npos) << log;
}
