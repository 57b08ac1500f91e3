// The window's icon and clipboard on a real window of a private X server.

#include "platform/window.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include <stb/stb_image.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xatom.h>

#include <gtest/gtest.h>

#include "embedded/logo.h"
#include "scoped_env.h"

extern char** environ;

namespace {

TEST(WindowIcon, LogoIsA256SquareWithAlpha) {
    const auto png = mc::embedded::logo();
    int w = 0, h = 0, channels = 0;
    stbi_uc* px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png.data()), static_cast<int>(png.size()),
                                        &w, &h, &channels, 4);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(w, 256);
    EXPECT_EQ(h, 256);
    EXPECT_EQ(channels, 4);
    EXPECT_EQ(px[3], 0) << "corner is transparent";
    EXPECT_EQ(px[(128 * 256 + 128) * 4 + 3], 255) << "middle is opaque";
    stbi_image_free(px);
}

// Xvfb on a display number of its own choosing (it prints it on stdout).
class PrivateX {
public:
    PrivateX() {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        const char* argv[] = {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp",
                              nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        if (rc != 0) {
            pid_ = -1;
            ::close(out[0]);
            return;
        }
        char c = 0;
        std::string number;
        while (::read(out[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(out[0]);
        if (!number.empty()) name_ = ":" + number;
    }
    ~PrivateX() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    }
    const std::string& name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

TEST(WindowDesktop, IconAndClipboardOfARealWindow) {
    PrivateX x;
    ASSERT_FALSE(x.name().empty()) << "Xvfb did not start (package xvfb)";
    mc::test::ScopedEnv display("DISPLAY", x.name());
    ASSERT_EQ(glfwInit(), GLFW_TRUE);
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    GLFWwindow* window = glfwCreateWindow(320, 200, "Olvane Launcher", nullptr, nullptr);
    ASSERT_NE(window, nullptr);

    mc::platform::setWindowIcon(window);
    Display* dpy = glfwGetX11Display();
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    ASSERT_EQ(XGetWindowProperty(dpy, glfwGetX11Window(window), XInternAtom(dpy, "_NET_WM_ICON", False), 0, LONG_MAX,
                                 False, XA_CARDINAL, &type, &format, &count, &after, &data),
              Success);
    ASSERT_NE(data, nullptr);
    const auto* icon = reinterpret_cast<const unsigned long*>(data); // format 32 arrives as longs
    ASSERT_EQ(count, 2u + 256u * 256u);
    EXPECT_EQ(icon[0], 256u);
    EXPECT_EQ(icon[1], 256u);
    EXPECT_EQ((icon[2] >> 24) & 0xFF, 0u) << "transparent corner";
    EXPECT_EQ((icon[2 + 128 * 256 + 128] >> 24) & 0xFF, 0xFFu) << "opaque middle";
    XFree(data);

    const std::string code = "Код устройства: ABCD-1234";
    mc::platform::setClipboardText(window, code);
    const char* back = glfwGetClipboardString(window);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(back), code);

    mc::platform::setTitleBar(window, true, 0x123456); // nothing to do here, and nothing breaks
    mc::platform::setWindowIcon(nullptr);
    glfwDestroyWindow(window);
    glfwTerminate();
}

} // namespace
