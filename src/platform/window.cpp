// The App's window and the desktop: icon, clipboard, caption.

#include "platform/window.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <stb/stb_image.h> // implementation lives in libstb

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

} // namespace mc::platform
