#pragma once
// Puts a built frame on screen, or leaves the screen alone when the frame
// would show what is already there. While layers move over an unchanged page
// (the home page's bubbles), the page is rendered once into an offscreen
// buffer and each frame copies it and draws only the layers over it; where the
// back buffer keeps the last frame, no copy is kept: only the boxes the layers
// left and entered are rendered again. Where
// the back buffer keeps the last frame (a software renderer) and only a small
// part changed (a turning spinner), only that part is rendered again.

#include <functional>
#include <vector>

#include <imgui.h>

#include "app/draw_record.h"
#include "app/frame_damage.h"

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
    // the window was not damaged (damaged: rendered whole) nor the frame must
    // be presented (a screenshot). overFrom is the first draw list drawn over
    // the page (-1: none). beforeSwap runs with the frame in the back buffer.
    // True when presented.
    bool present(ImDrawData& frame, int overFrom, const ImVec4& clear, bool damaged, bool mustPresent,
                 const std::function<void()>& beforeSwap);
    // Frees the offscreen buffers; the GL context must still be current.
    void release();
    // The last frame presented was rendered only where it changed.
    bool lastWasPartial() const { return partial; }

private:
    struct Gl;
    // An offscreen colour buffer the size of the window.
    struct Target {
        unsigned fbo = 0, colour = 0;
        int w = 0, h = 0;
    };
    GLFWwindow* window;
    Gl* gl = nullptr;
    DrawRecord screen, page, over;
    Target layer;
    double layerUsedAt = 0;
    // The back buffer still holds the last frame after a swap.
    bool backBufferKept = false;
    // What the back buffer holds: the frame's lists and its inputs.
    FrameCopy shown;
    FrameInputs shownInputs;
    bool partial = false;
    // The back buffer holds the kept page with the layers over it drawn in overShown.
    bool layerShown = false;
    std::vector<PixelRect> overShown;

    bool ensure(Target& t, int w, int h);
    void drop(Target& t);
    void releaseLayer();
    // Renders the frame into the back buffer, only where it changed when it can.
    void renderToWindow(ImDrawData& frame, const FrameInputs& in, const ImVec4& clear, bool damaged);
    // The page with the lists from overFrom on over it, into the back buffer.
    void renderLayered(ImDrawData& frame, int overFrom, const FrameInputs& in, const ImVec4& clear, bool pageNew,
                       bool damaged);
};

} // namespace mc::app
