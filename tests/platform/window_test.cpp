// The window's icon and clipboard on a real window of a private X server.

#include "platform/window.h"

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
#include "support/scoped_env.h"
#include "support/x_server.h"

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

// A hidden window without a GL context on a private X server.
class WindowDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x.ok()) << x.error();
        ASSERT_EQ(glfwInit(), GLFW_TRUE);
        glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
        glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
        window = glfwCreateWindow(320, 200, "Olvane Launcher", nullptr, nullptr);
        ASSERT_NE(window, nullptr);
    }
    void TearDown() override { glfwTerminate(); }

    mc::test::XServer x{800, 600};
    mc::test::ScopedEnv display{"DISPLAY", x.display()};
    GLFWwindow* window = nullptr;
};

// Only the window's end ends the program: an error about a window that is
// still there (focusing it just after another client unmapped it answers
// BadMatch) leaves it be; one about a destroyed window is noticed.
TEST_F(WindowDesktop, OnlyADestroyedWindowCountsAsGone) {
    mc::platform::watchWindowSystem(window, nullptr);
    Display* dpy = glfwGetX11Display();
    const Window w = glfwGetX11Window(window);

    glfwShowWindow(window);
    ASSERT_TRUE(x.setMapped("Olvane Launcher", false));
    XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
    XSync(dpy, False);
    EXPECT_EQ(mc::platform::windowLost(), "");

    ASSERT_TRUE(x.destroyWindow("Olvane Launcher"));
    XRaiseWindow(dpy, w);
    XSync(dpy, False);
    EXPECT_NE(mc::platform::windowLost(), "");
}

TEST_F(WindowDesktop, IconAndClipboardOfARealWindow) {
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
}

} // namespace
