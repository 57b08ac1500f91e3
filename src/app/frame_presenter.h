#pragma once
// Puts a built frame on screen, or leaves the screen alone when the frame
// would show what is already there. While layers move over an unchanged page
// (the home page's bubbles), the page is rendered once into an offscreen
// buffer and each frame copies it and draws only the layers over it.

#include <functional>

#include <imgui.h>

#include "app/draw_record.h"

struct GLFWwindow;

namespace mc::app {

class FramePresenter {
public:
    // The window's GL context is current; the ImGui renderer is made.
    explicit FramePresenter(GLFWwindow* window);
    ~FramePresenter();
    FramePresenter(const FramePresenter&) = delete;
    FramePresenter& operator=(const FramePresenter&) = delete;

    // Renders and presents the frame unless it equals the one on screen and
    // the window was not damaged. overFrom is the first draw list drawn over
    // the page (-1: none, the frame is rendered whole). beforeSwap runs with
    // the frame in the back buffer. True when presented.
    bool present(ImDrawData& frame, int overFrom, const ImVec4& clear, bool damaged,
                 const std::function<void()>& beforeSwap);
    // Frees the offscreen buffer; the GL context must still be current.
    void release();

private:
    struct Gl;
    GLFWwindow* window;
    Gl* gl = nullptr;
    DrawRecord screen, page;
    unsigned fbo = 0, colour = 0;
    int layerW = 0, layerH = 0;
    double layerUsedAt = 0;

    bool ensureLayer(int w, int h);
};

} // namespace mc::app
