// Start-up and shut-down of the real program in a fresh data folder.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <tuple>
#include <utility>

#include <pwd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <atomic>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "core/files/files.h"
#include "core/files/process.h"
#include "support/build_paths.h"
#include "support/x_server.h"
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include "support/fake_portal.h"
#include "support/fake_tray_host.h"
#include "support/full_disk.h"
#include "support/test_env.h"

namespace fs = std::filesystem;

namespace {

int runOlvane(const fs::path& home, const std::string& args = {}) {
    std::string cmd = "OLVANE_HOME='" + home.string() + "' '" + mc::test::olvaneBinary() + "' " + args;
    int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

} // namespace

namespace {

constexpr const char* kTitle = "Olvane Launcher";

// The real program on the display, in the data folder home, with its output kept.
struct Running {
    mc::Process process;
    std::shared_ptr<std::string> output = std::make_shared<std::string>();
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::string text() const {
        std::lock_guard lock(*mutex);
        return *output;
    }
};

std::unique_ptr<Running> startOlvane(const fs::path& home, const std::string& display, const fs::path& runtime) {
    auto r = std::make_unique<Running>();
    r->process.onLine = [out = r->output, m = r->mutex](std::string_view line) {
        std::lock_guard lock(*m);
        out->append(line).append("\n");
    };
    mc::Process::Options opt;
    opt.exe = mc::test::olvaneBinary();
    // Mesa keeps a few allocations until exit; they are not the program's leaks.
    opt.envAdd = {{"OLVANE_HOME", home.string()},
                  {"DISPLAY", display},
                  {"XDG_RUNTIME_DIR", runtime.string()},
                  {"ASAN_OPTIONS", "detect_leaks=0"}};
    for (auto& kv : mc::test::offlineEnv()) opt.envAdd.push_back(kv);
    opt.envRemove = {"OLVANE_PAGE", "WAYLAND_DISPLAY"};
    std::string err;
    EXPECT_TRUE(r->process.start(opt, &err)) << err;
    return r;
}

} // namespace

TEST(Startup, WindowOpensClosesAndKeepsPreviousLogAndGeometry) {
    mc::test::XServer x;
    ASSERT_TRUE(x.ok()) << x.error();
    mc::test::TempDir tmp;
    fs::path home = tmp / "data dir";  // a space and a folder that does not exist yet
    const fs::path run = mc::test::privateRuntimeDir(tmp.path());
    {
        auto app = startOlvane(home, x.display(), run);
        ASSERT_TRUE(x.waitForWindow(kTitle, 60000, &app->process))
            << app->text() << (x.alive() ? "" : "(the X server has ended)");
        int w = 0, h = 0;
        ASSERT_TRUE(x.windowSize(kTitle, w, h));
        EXPECT_EQ(w, 1180);
        EXPECT_EQ(h, 720);
        ASSERT_TRUE(x.requestClose(kTitle));
        EXPECT_EQ(app->process.wait(), 0) << app->text();
    }

    auto log = mc::util::readFile(home / "launcher_logs" / "launcher.log");
    ASSERT_TRUE(log);
    std::regex start(R"(\[\d\d:\d\d:\d\d\] \[INFO\] \[app\] Olvane Launcher 2\.0\.0 starting, data dir )" +
                     home.string());
    EXPECT_TRUE(std::regex_search(*log, start)) << *log;
    EXPECT_NE(log->find("[INFO] [app] Exit 0\n"), std::string::npos) << *log;
    EXPECT_FALSE(fs::exists(home / "launcher_logs" / "launcher.log.old"));
    auto settings = nlohmann::json::parse(mc::util::readFile(home / "launcher_settings.json").value_or("{}"));
    EXPECT_EQ(settings.value("window_w", 0), 1180);
    EXPECT_EQ(settings.value("window_h", 0), 720);
    EXPECT_EQ(settings.value("window_max", true), false);

    // A stored size below the minimum opens at the minimum.
    settings["window_w"] = 640;
    settings["window_h"] = 480;
    mc::test::writeTextFile(home / "launcher_settings.json", settings.dump());
    {
        auto app = startOlvane(home, x.display(), run);
        ASSERT_TRUE(x.waitForWindow(kTitle, 60000, &app->process))
            << app->text() << (x.alive() ? "" : "(the X server has ended)");
        int w = 0, h = 0;
        ASSERT_TRUE(x.windowSize(kTitle, w, h));
        EXPECT_EQ(w, 900);
        EXPECT_EQ(h, 600);
        ASSERT_TRUE(x.requestClose(kTitle));
        EXPECT_EQ(app->process.wait(), 0) << app->text();
    }
    auto old = mc::util::readFile(home / "launcher_logs" / "launcher.log.old");
    ASSERT_TRUE(old);
    EXPECT_EQ(*old, *log);
    EXPECT_EQ(fs::status(home / "launcher_settings.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

// SIGTERM (a logout) and SIGINT end the program as closing its window does:
// the window's size is saved, "Exit 0" logged.
TEST(Startup, TerminationSignalsCloseLikeTheWindow) {
    mc::test::XServer x;
    ASSERT_TRUE(x.ok()) << x.error();
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        mc::test::TempDir tmp;
        const fs::path home = tmp / "data";
        // below the minimum: the window opens larger, and only the shut-down writes that size
        mc::test::writeTextFile(home / "launcher_settings.json", R"({"window_w": 640, "window_h": 480})");
        auto app = startOlvane(home, x.display(), mc::test::privateRuntimeDir(tmp.path()));
        ASSERT_TRUE(x.waitForWindow(kTitle, 60000, &app->process)) << app->text();
        ASSERT_EQ(::kill(static_cast<pid_t>(app->process.pid()), sig), 0);
        EXPECT_EQ(app->process.wait(), 0) << app->text();
        const auto settings =
            nlohmann::json::parse(mc::util::readFile(home / "launcher_settings.json").value_or("{}"));
        EXPECT_EQ(settings.value("window_w", 0), 900);
        EXPECT_EQ(settings.value("window_h", 0), 600);
        const std::string log = mc::util::readFile(home / "launcher_logs" / "launcher.log").value_or("");
        EXPECT_NE(log.find("Signal " + std::to_string(sig) + " received, closing"), std::string::npos) << log;
        EXPECT_NE(log.find("[INFO] [app] Exit 0\n"), std::string::npos) << log;
    }
}

// The window system going away under the window (the X server ends, or
// another client destroys the window) ends the program as a close does: the
// loop ends, threads are joined, the settings written, "Exit 0" logged; no
// exit from inside Xlib, no size read from a window that is not there.
TEST(Startup, AWindowSystemThatGoesAwayEndsLikeAClose) {
    for (const bool serverEnds : {true, false}) {
        SCOPED_TRACE(serverEnds ? "the X server ends" : "another client destroys the window");
        mc::test::XServer x;
        ASSERT_TRUE(x.ok()) << x.error();
        mc::test::TempDir tmp;
        const fs::path home = tmp / "data";
        mc::test::writeTextFile(home / "launcher_settings.json", R"({"window_w": 1000, "window_h": 700})");
        auto app = startOlvane(home, x.display(), mc::test::privateRuntimeDir(tmp.path()));
        ASSERT_TRUE(x.waitForWindow(kTitle, 60000, &app->process)) << app->text();
        if (serverEnds) x.end();
        else ASSERT_TRUE(x.destroyWindow(kTitle));
        EXPECT_EQ(app->process.wait(), 0) << app->text();
        const std::string log = mc::util::readFile(home / "launcher_logs" / "launcher.log").value_or("");
        EXPECT_NE(log.find("[WARN] [app] The window went away ("), std::string::npos) << log;
        EXPECT_NE(log.find("[INFO] [app] Exit 0\n"), std::string::npos) << log;
        const auto settings =
            nlohmann::json::parse(mc::util::readFile(home / "launcher_settings.json").value_or("{}"));
        EXPECT_EQ(settings.value("window_w", 0), 1000);
        EXPECT_EQ(settings.value("window_h", 0), 700);
    }
}

// Without a display the program says why in its log and on stderr, in
// English and in Russian, and ends with 1.
TEST(Startup, NoDisplayLogsWhyAndExitsOne) {
    mc::test::TempDir tmp;
    fs::path home = tmp / "nodisplay";
    const fs::path err = tmp / "stderr.txt";
    std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR='" +
                      mc::test::privateRuntimeDir(tmp.path()).string() + "' OLVANE_HOME='" + home.string() +
                      "' '" + mc::test::olvaneBinary() + "' 2>'" + err.string() + "'";
    int st = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
    auto log = mc::util::readFile(home / "launcher_logs" / "launcher.log").value_or("");
    EXPECT_NE(log.find("[ERROR] [app] glfwInit failed\n"), std::string::npos) << log;
    const auto said = mc::util::readFile(err).value_or("");
    EXPECT_NE(said.find("[ERROR] [app] glfwInit failed\n"), std::string::npos) << said;
    EXPECT_NE(said.find("Olvane Launcher: не удалось открыть окно лаунчера: нет графического дисплея "
                        "(не заданы DISPLAY и WAYLAND_DISPLAY)\n"),
              std::string::npos)
        << said;
    EXPECT_NE(log.find("[INFO] [app] Exit 1\n"), std::string::npos) << log;
    EXPECT_TRUE(fs::exists(home / "launcher_settings.json"));

    // started from a menu, nobody reads stderr: the desktop is told too
    mc::test::SessionBus bus;
    mc::test::FakeTrayHost desktop(false);
    st = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
    mc::test::FakeTrayHost::Notification note;
    ASSERT_TRUE(desktop.waitForNotification(note, 1, std::chrono::seconds(20)));
    EXPECT_EQ(note.summary, "Olvane Launcher");
    EXPECT_EQ(note.body, "Не удалось открыть окно лаунчера: нет графического дисплея или OpenGL 3");
}

// A second copy, started while the first runs, adds its start line and
// "Another instance is running" to the first copy's live log (never moving it
// aside) and ends with 0; the first copy runs on.
TEST(Startup, SecondCopyLeavesTheRunningOneAlone) {
    mc::test::XServer x;
    ASSERT_TRUE(x.ok()) << x.error();
    mc::test::TempDir tmp;
    const fs::path home = tmp / "home";
    const fs::path run = mc::test::privateRuntimeDir(tmp.path());
    auto first = startOlvane(home, x.display(), run);
    ASSERT_TRUE(x.waitForWindow(kTitle, 60000, &first->process))
        << first->text() << (x.alive() ? "" : "(the X server has ended)");

    auto second = startOlvane(home, x.display(), run);
    EXPECT_EQ(second->process.wait(), 0) << second->text();
    EXPECT_FALSE(fs::exists(home / "launcher_logs" / "launcher.log.old"));
    auto log = mc::util::readFile(home / "launcher_logs" / "launcher.log").value_or("");
    EXPECT_NE(log.find("[INFO] [app] Another instance is running\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Exit"), std::string::npos) << log;
    EXPECT_TRUE(first->process.running());

    ASSERT_TRUE(x.requestClose(kTitle));
    EXPECT_EQ(first->process.wait(), 0) << first->text();
    log = mc::util::readFile(home / "launcher_logs" / "launcher.log").value_or("");
    EXPECT_NE(log.find("[INFO] [app] Exit 0\n"), std::string::npos) << log;
    // Released at exit: the next start is the running copy again.
    auto third = startOlvane(home, x.display(), run);
    ASSERT_TRUE(x.waitForWindow(kTitle, 60000, &third->process))
        << third->text() << (x.alive() ? "" : "(the X server has ended)");
    ASSERT_TRUE(x.requestClose(kTitle));
    EXPECT_EQ(third->process.wait(), 0) << third->text();
}

// A second copy from another session (another runtime folder) defers to the
// one running on the same data folder: it asks it to show its window through
// the socket the lock names, or, where it cannot reach it, says in Russian
// which process runs. Neither writes the running copy's files.
TEST(Startup, ASecondCopyFromAnotherSessionDefersToTheDataFolder) {
    mc::test::XServer x;
    ASSERT_TRUE(x.ok()) << x.error();
    mc::test::TempDir tmp;
    const fs::path home = tmp / "home";
    fs::create_directories(tmp / "a");
    fs::create_directories(tmp / "b");
    const fs::path runA = mc::test::privateRuntimeDir(tmp / "a"), runB = mc::test::privateRuntimeDir(tmp / "b");
    auto first = startOlvane(home, x.display(), runA);
    ASSERT_TRUE(x.waitForWindow(kTitle, 60000, &first->process))
        << first->text() << (x.alive() ? "" : "(the X server has ended)");
    const std::string settingsBefore = mc::util::readFile(home / "launcher_settings.json").value_or("");

    auto second = startOlvane(home, x.display(), runB);
    EXPECT_EQ(second->process.wait(), 0) << second->text();
    std::string log = mc::util::readFile(home / "launcher_logs" / "launcher.log").value_or("");
    EXPECT_NE(log.find("[INFO] [app] Another instance is running\n"), std::string::npos) << log;
    EXPECT_NE(log.find("It is process " + std::to_string(first->process.pid())), std::string::npos) << log;

    // the running copy's socket out of this session's reach
    fs::path socket;
    for (const auto& e : fs::directory_iterator(runA))
        if (e.path().extension() == ".sock") socket = e.path();
    ASSERT_FALSE(socket.empty());
    fs::rename(socket, runA / "away");
    auto third = std::make_unique<Running>();
    third->process.onLine = [out = third->output, m = third->mutex](std::string_view line) {
        std::lock_guard lock(*m);
        out->append(line).append("\n");
    };
    mc::Process::Options opt;
    opt.exe = mc::test::olvaneBinary();
    opt.envAdd = {{"OLVANE_HOME", home.string()},
                  {"DISPLAY", x.display()},
                  {"XDG_RUNTIME_DIR", runB.string()},
                  {"ASAN_OPTIONS", "detect_leaks=0"},
                  // no notification service: the text goes to the dialog stand-in, which answers at once
                  {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp / "no-bus").string()},
                  {"OLVANE_TEST_DIALOG_LOG", (tmp / "dialogs.txt").string()}};
    for (auto& kv : mc::test::offlineEnv()) opt.envAdd.push_back(kv);
    ASSERT_TRUE(third->process.start(opt, nullptr));
    EXPECT_EQ(third->process.wait(), 0) << third->text();
    const std::string said = third->text();
    EXPECT_NE(said.find("Лаунчер уже запущен с этой папкой данных (процесс " + std::to_string(first->process.pid())),
              std::string::npos)
        << said;
    const auto dialogs = mc::util::readFile(tmp / "dialogs.txt").value_or("");
    EXPECT_NE(dialogs.find("Лаунчер уже запущен"), std::string::npos) << dialogs;
    fs::rename(runA / "away", socket);

    EXPECT_TRUE(first->process.running());
    EXPECT_EQ(mc::util::readFile(home / "launcher_settings.json").value_or(""), settingsBefore);
    ASSERT_TRUE(x.requestClose(kTitle));
    EXPECT_EQ(first->process.wait(), 0) << first->text();
}

// A version the updater started, which cannot take over (another copy runs
// on its data folder, or the folder is refused), ends with the code that says
// so, says nothing on the updater's pipe and opens no window of its own.
TEST(Startup, UnderTheUpdaterAVersionThatCannotTakeOverSaysSo) {
    mc::test::XServer x;
    ASSERT_TRUE(x.ok()) << x.error();
    struct Case {
        const char* name;
        int code;
    };
    const Case cases[] = {{"another copy runs", 75}, {"a file as the data folder", 76}, {"a folder others may write", 76}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mc::test::TempDir tmp;
        const fs::path run = mc::test::privateRuntimeDir(tmp.path());
        std::string data = "OLVANE_HOME='" + (tmp / "home").string() + "'";
        std::optional<mc::Process> holder;
        if (c.code == 75) {
            fs::create_directories(tmp / "home");
            holder.emplace();
            mc::Process::Options o;
            o.exe = mc::test::instanceProbeBinary();
            o.args = {"--data", (tmp / "home").string(), "hold"};
            o.envAdd = {{"XDG_RUNTIME_DIR", run.string()}};
            auto primary = std::make_shared<std::atomic<bool>>(false);
            holder->onLine = [primary](std::string_view line) {
                if (line == "primary") *primary = true;
            };
            ASSERT_TRUE(holder->start(o, nullptr));
            for (int i = 0; i < 1200 && !*primary; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ASSERT_TRUE(*primary);
        } else if (std::string(c.name).starts_with("a file")) {
            mc::test::writeTextFile(tmp / "home", "x");
        } else {
            fs::create_directory(tmp / ".olvanelauncher");
            ASSERT_EQ(::chmod((tmp / ".olvanelauncher").c_str(), 0777), 0);
            data = "HOME='" + tmp.path().string() + "' OLVANE_HOME=";
        }
        const fs::path fifo = tmp / "ready";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const int ready = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(ready, 0);
        struct stat st {};
        ASSERT_EQ(::fstat(ready, &st), 0);
        const std::string cmd = "env -u OLVANE_HOME -u WAYLAND_DISPLAY " + data + " DISPLAY=" + x.display() +
                                " XDG_RUNTIME_DIR='" + run.string() + "' ASAN_OPTIONS=detect_leaks=0" +
                                " OLVANE_UPDATE_READY_FD=3:" + std::to_string(st.st_ino) + " timeout 120 '" +
                                mc::test::olvaneBinary() + "' 3<>'" + fifo.string() + "' >/dev/null 2>&1";
        const int status = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.code);
        char byte = 0;
        EXPECT_EQ(::read(ready, &byte, 1), -1) << "said it works";
        ::close(ready);
        if (c.code == 76) {
            EXPECT_FALSE(fs::exists(tmp / ".olvanelauncher" / "launcher_settings.json"));
        }
        if (holder) {
            holder->kill();
            holder->wait();
        }
    }
}

// A display whose OpenGL stops at 2.1: the window or the renderer cannot be
// had, which the log says; the program ends with 1 instead of crashing.
TEST(Startup, NoOpenGl3LogsWhyAndExitsOne) {
    mc::test::XServer x;
    ASSERT_TRUE(x.ok()) << x.error();
    mc::test::TempDir tmp;
    const fs::path home = tmp / "home";
    auto app = std::make_unique<Running>();
    mc::Process::Options opt;
    opt.exe = mc::test::olvaneBinary();
    opt.envAdd = {{"OLVANE_HOME", home.string()},
                  {"DISPLAY", x.display()},
                  {"XDG_RUNTIME_DIR", mc::test::privateRuntimeDir(tmp.path()).string()},
                  {"MESA_GL_VERSION_OVERRIDE", "2.1"},
                  {"ASAN_OPTIONS", "detect_leaks=0"},
                  // no notification service: the error goes to the dialog program
                  {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp / "no-bus").string()},
                  {"OLVANE_TEST_DIALOG_LOG", (tmp / "dialogs.txt").string()}};
    for (auto& kv : mc::test::offlineEnv()) opt.envAdd.push_back(kv);
    ASSERT_TRUE(app->process.start(opt, nullptr));
    EXPECT_EQ(app->process.wait(), 1);
    // the user was told, through the stand-in that answers at once
    const auto dialogs = mc::util::readFile(tmp / "dialogs.txt").value_or("");
    EXPECT_NE(dialogs.find("--error"), std::string::npos) << dialogs;
    const auto log = mc::util::readFile(home / "launcher_logs" / "launcher.log").value_or("");
    EXPECT_NE(log.find("[ERROR] [app] Cannot create window (OpenGL 3 not available?)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[INFO] [app] Exit 1\n"), std::string::npos) << log;
}

// A default data folder others may write (0777, or a shared group's 2775)
// stops the start with a window that says why and the chmod that mends it,
// never a bare exit; closing it ends the program with 1, nothing written.
TEST(Startup, RefusedDefaultFolderOpensAWindowThatSaysWhatToDo) {
    mc::test::XServer x;
    ASSERT_TRUE(x.ok()) << x.error();
    struct Case {
        const char* label;
        mode_t mode;
        gid_t group;
    } cases[] = {{"0777", 0777, gid_t(-1)}, {"2775, a shared group", 02775, 65534}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.group != gid_t(-1) && ::geteuid() != 0) continue;
        mc::test::TempDir tmp;
        const fs::path folder = tmp / ".olvanelauncher";
        fs::create_directory(folder);
        ASSERT_EQ(::chown(folder.c_str(), uid_t(-1), c.group), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        auto app = std::make_unique<Running>();
        app->process.onLine = [out = app->output, m = app->mutex](std::string_view line) {
            std::lock_guard lock(*m);
            out->append(line).append("\n");
        };
        mc::Process::Options opt;
        opt.exe = mc::test::olvaneBinary();
        opt.envAdd = {{"HOME", tmp.path().string()},
                      {"DISPLAY", x.display()},
                      {"XDG_RUNTIME_DIR", mc::test::privateRuntimeDir(tmp.path()).string()},
                      {"ASAN_OPTIONS", "detect_leaks=0"}};
        for (auto& kv : mc::test::offlineEnv()) opt.envAdd.push_back(kv);
        opt.envRemove = {"OLVANE_HOME", "OLVANE_PAGE", "WAYLAND_DISPLAY"};
        ASSERT_TRUE(app->process.start(opt, nullptr));
        ASSERT_TRUE(x.waitForWindow(kTitle, 60000, &app->process)) << app->text();
        ASSERT_TRUE(x.requestClose(kTitle));
        EXPECT_EQ(app->process.wait(), 1) << app->text();
        const std::string said = app->text();
        EXPECT_NE(said.find("chmod go-w '" + folder.string() + "'"), std::string::npos) << said;
        EXPECT_TRUE(fs::is_empty(folder));
    }
}

// A data folder that takes no writes opens the start's window, which says
// why (a read-only disk, not just "cannot write"); closing it ends with 1.
TEST(Startup, AReadOnlyDataFolderOpensAWindowThatSaysWhy) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a read-only mount";
    mc::test::XServer x;
    ASSERT_TRUE(x.ok()) << x.error();
    mc::test::TempDir tmp;
    const fs::path folder = tmp / "data";
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    mc::test::ReadOnlyFolder readOnly(folder);
    if (!readOnly.ok()) GTEST_SKIP() << readOnly.why();
    auto app = std::make_unique<Running>();
    app->process.onLine = [out = app->output, m = app->mutex](std::string_view line) {
        std::lock_guard lock(*m);
        out->append(line).append("\n");
    };
    mc::Process::Options opt;
    opt.exe = mc::test::olvaneBinary();
    opt.envAdd = {{"HOME", tmp.path().string()},
                  {"OLVANE_HOME", folder.string()},
                  {"DISPLAY", x.display()},
                  {"XDG_RUNTIME_DIR", mc::test::privateRuntimeDir(tmp.path()).string()},
                  {"ASAN_OPTIONS", "detect_leaks=0"}};
    for (auto& kv : mc::test::offlineEnv()) opt.envAdd.push_back(kv);
    opt.envRemove = {"OLVANE_PAGE", "WAYLAND_DISPLAY"};
    ASSERT_TRUE(app->process.start(opt, nullptr));
    ASSERT_TRUE(x.waitForWindow(kTitle, 60000, &app->process)) << app->text();
    ASSERT_TRUE(x.requestClose(kTitle));
    EXPECT_EQ(app->process.wait(), 1) << app->text();
    EXPECT_NE(app->text().find("не удалось запустить лаунчер: диск с папкой данных доступен только для чтения"),
              std::string::npos)
        << app->text();
}

TEST(Startup, InstallerHookArgumentExitsSilently) {
    mc::test::TempDir tmp;
    fs::path home = tmp / "hook";
    EXPECT_EQ(runOlvane(home, "--veloapp-install 1.0"), 0);
    EXPECT_FALSE(fs::exists(home));
}

namespace {

// Runs a shell script (the program is $OLVANE); exit code and stderr.
std::pair<int, std::string> runScript(const fs::path& tmp, const std::string& script) {
    const fs::path err = tmp / "stderr.txt";
    std::string cmd = "OLVANE='" + mc::test::olvaneBinary() + "' sh -c '" + script + "' 2>'" + err.string() + "'";
    int st = std::system(cmd.c_str());
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, mc::util::readFile(err).value_or("")};
}

bool canMount() {
    return ::geteuid() == 0 && std::system("unshare -m sh -c 'mount -t tmpfs tmpfs /mnt' >/dev/null 2>&1") == 0;
}

} // namespace

// An unusable data folder stops the start with a message and exit code 1.
TEST(Startup, UnusableDataFolderExitsOneWithAMessage) {
    mc::test::TempDir tmp;
    mc::test::writeTextFile(tmp / "a file", "x");
    auto [code, err] = runScript(tmp.path(), "OLVANE_HOME=\"" + (tmp / "a file").string() + "\" \"$OLVANE\"");
    EXPECT_EQ(code, 1);
    EXPECT_NE(err.find("папка данных недоступна"), std::string::npos) << err;

    if (!canMount()) GTEST_SKIP() << "needs root and mount namespaces for a read-only and a full folder";
    const fs::path mnt = tmp / "mnt";
    fs::create_directories(mnt);
    const std::string m = "\"" + mnt.string() + "\"";
    // Read-only: the folder is there, nothing can be written.
    std::tie(code, err) = runScript(
        tmp.path(), "unshare -m sh -c \"mount -t tmpfs -o size=1m tmpfs " + m + " && mkdir " + m +
                        "/data && mount -o remount,ro " + m + " && OLVANE_HOME=" + m + "/data \\$OLVANE\"");
    EXPECT_EQ(code, 1);
    EXPECT_NE(err.find("не удалось запустить лаунчер: диск с папкой данных доступен только для чтения ("),
              std::string::npos)
        << err;
    // Full disk: files can be created but not written.
    std::tie(code, err) = runScript(
        tmp.path(), "unshare -m sh -c \"mount -t tmpfs -o size=256k tmpfs " + m + " && mkdir -p " + m +
                        "/data/launcher_logs && (dd if=/dev/zero of=" + m +
                        "/fill bs=4k 2>/dev/null; true) && OLVANE_HOME=" + m + "/data \\$OLVANE\"");
    EXPECT_EQ(code, 1);
    // the Russian reason first, the system's detail after it
    const std::size_t russian = err.find("не удалось запустить лаунчер: на диске с папкой данных нет места (");
    EXPECT_NE(russian, std::string::npos) << err;
    EXPECT_LT(russian, err.find("No space left")) << err;
}

// Without HOME and a passwd entry the program says so and stops; it never
// falls back to a shared folder such as /tmp.
TEST(Startup, NoHomeExitsOne) {
    if (::geteuid() != 0 || std::system("command -v setpriv >/dev/null") != 0)
        GTEST_SKIP() << "needs root and setpriv to run as a user without a passwd entry";
    if (::getpwuid(54321) != nullptr) GTEST_SKIP() << "uid 54321 has a passwd entry";
    mc::test::TempDir tmp;
    ::chmod(tmp.path().c_str(), 0777);
    const bool tmpHadOne = fs::exists("/tmp/.olvanelauncher");
    auto [code, err] = runScript(tmp.path(), "env -u HOME -u OLVANE_HOME setpriv --reuid=54321 --regid=54321 "
                                             "--clear-groups \"$OLVANE\"");
    EXPECT_EQ(code, 1);
    EXPECT_NE(err.find("папка данных недоступна"), std::string::npos) << err;
    if (!tmpHadOne) {
        EXPECT_FALSE(fs::exists("/tmp/.olvanelauncher"));
    }
}
