#include "app/frame_presenter.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>
#include <GL/glext.h>
#include <cstring>
#include <optional>
#include <vector>
#include <backends/imgui_impl_opengl3.h>

#include "core/base/log.h"
#include "ui/images.h"

namespace mc::app {

namespace {

// Seconds without layered frames after which the offscreen buffer is freed.
constexpr double kLayerKeep = 5.0;

// The draw lists [from, to) as a frame of their own.
void renderLists(const ImDrawData& frame, int from, int to) {
    ImDrawData part = frame;
    part.CmdLists = frame.CmdLists + from;
    part.CmdListsCount = to - from;
    part.TotalVtxCount = part.TotalIdxCount = 0;
    for (int i = 0; i < part.CmdListsCount; ++i) {
        part.TotalVtxCount += part.CmdLists[i]->VtxBuffer.Size;
        part.TotalIdxCount += part.CmdLists[i]->IdxBuffer.Size;
    }
    ImGui_ImplOpenGL3_RenderDrawData(&part);
}

} // namespace

// OpenGL 3.0 framebuffer objects, loaded from the context.
struct FramePresenter::Gl {
    PFNGLGENFRAMEBUFFERSPROC genFramebuffers = nullptr;
    PFNGLDELETEFRAMEBUFFERSPROC deleteFramebuffers = nullptr;
    PFNGLBINDFRAMEBUFFERPROC bindFramebuffer = nullptr;
    PFNGLCHECKFRAMEBUFFERSTATUSPROC checkFramebufferStatus = nullptr;
    PFNGLFRAMEBUFFERTEXTURE2DPROC framebufferTexture2D = nullptr;
    PFNGLBLITFRAMEBUFFERPROC blitFramebuffer = nullptr;

    bool load() {
        auto get = [](const char* name) { return glfwGetProcAddress(name); };
        genFramebuffers = reinterpret_cast<PFNGLGENFRAMEBUFFERSPROC>(get("glGenFramebuffers"));
        deleteFramebuffers = reinterpret_cast<PFNGLDELETEFRAMEBUFFERSPROC>(get("glDeleteFramebuffers"));
        bindFramebuffer = reinterpret_cast<PFNGLBINDFRAMEBUFFERPROC>(get("glBindFramebuffer"));
        checkFramebufferStatus = reinterpret_cast<PFNGLCHECKFRAMEBUFFERSTATUSPROC>(get("glCheckFramebufferStatus"));
        framebufferTexture2D = reinterpret_cast<PFNGLFRAMEBUFFERTEXTURE2DPROC>(get("glFramebufferTexture2D"));
        blitFramebuffer = reinterpret_cast<PFNGLBLITFRAMEBUFFERPROC>(get("glBlitFramebuffer"));
        return genFramebuffers && deleteFramebuffers && bindFramebuffer && checkFramebufferStatus &&
               framebufferTexture2D && blitFramebuffer;
    }
};

FramePresenter::FramePresenter(GLFWwindow* w) : window(w) {
    // Mesa's software renderers present by copying the back buffer to the
    // window and keep it as it was: the next frame may render only what changed.
    const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    backBufferKept = renderer && (std::strstr(renderer, "llvmpipe") || std::strstr(renderer, "softpipe"));
    GLint major = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    gl = new Gl;
    if (major < 3 || !gl->load()) {
        delete gl;
        gl = nullptr;  // every frame is rendered whole
    }
}

FramePresenter::~FramePresenter() { delete gl; }

void FramePresenter::drop(Target& t) {
    if (gl && t.fbo) {
        gl->deleteFramebuffers(1, &t.fbo);
        glDeleteTextures(1, &t.colour);
    }
    t = Target{};
}

void FramePresenter::releaseLayer() {
    drop(layer);
    page.forget();
    layerShown = false;
}

void FramePresenter::release() {
    releaseLayer();
    shown.forget();
}

bool FramePresenter::ensure(Target& t, int w, int h) {
    if (!gl) return false;
    if (t.fbo && t.w == w && t.h == h) return true;
    drop(t);
    gl->genFramebuffers(1, &t.fbo);
    // Stored in the window's own byte order (BGRA), the copy to the window
    // needs no conversion: a software renderer copies rows instead of drawing
    // a textured quad over the whole window.
    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    glGenTextures(1, &t.colour);
    glBindTexture(GL_TEXTURE_2D, t.colour);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, GLuint(bound));
    gl->bindFramebuffer(GL_FRAMEBUFFER, t.fbo);
    gl->framebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, t.colour, 0);
    const bool complete = gl->checkFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    gl->bindFramebuffer(GL_FRAMEBUFFER, 0);
    if (!complete) {
        log::warn("app", "Offscreen buffer not available; frames are rendered whole");
        release();
        delete gl;
        gl = nullptr;
        return false;
    }
    t.w = w;
    t.h = h;
    return true;
}

void FramePresenter::renderToWindow(ImDrawData& frame, const FrameInputs& in, const ImVec4& clear, bool damaged) {
    const int w = in.fbWidth, h = in.fbHeight;
    std::optional<PixelRect> changed;
    if (!damaged && backBufferKept && shownInputs.fbWidth == w && shownInputs.fbHeight == h &&
        shownInputs.textures == in.textures && std::memcmp(&shownInputs.clear, &in.clear, sizeof in.clear) == 0 &&
        frame.DisplaySize.x == float(w) && frame.DisplaySize.y == float(h))
        changed = shown.damage(frame);
    // past half the window a whole render costs about the same
    partial = changed && changed->area() * 2 < long(w) * long(h);
    glViewport(0, 0, w, h);
    glClearColor(clear.x, clear.y, clear.z, 1.0f);
    if (partial) {
        if (!changed->empty()) {
            glEnable(GL_SCISSOR_TEST);
            glScissor(changed->x0, h - changed->y1, changed->x1 - changed->x0, changed->y1 - changed->y0);
            glClear(GL_COLOR_BUFFER_BIT);
            glDisable(GL_SCISSOR_TEST);
            const std::vector<ImVec4> clips = clipFrameTo(frame, *changed);
            ImGui_ImplOpenGL3_RenderDrawData(&frame);
            restoreClips(frame, clips);
        }
    } else {
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(&frame);
    }
    shown.keep(frame);
    shownInputs = in;
}

void FramePresenter::renderLayered(ImDrawData& frame, int overFrom, const FrameInputs& in, const ImVec4& clear,
                                   bool pageNew, bool damaged) {
    const int w = in.fbWidth, h = in.fbHeight, lists = frame.CmdListsCount;
    // Where the back buffer still holds the page with the layers of the last
    // frame over it, only their old and new boxes change.
    std::optional<std::vector<PixelRect>> now = coverage(frame, overFrom, lists);
    std::vector<PixelRect> areas;
    bool boxes = backBufferKept && layerShown && !pageNew && !damaged && now && frame.DisplaySize.x == float(w) &&
                 frame.DisplaySize.y == float(h);
    if (boxes) {
        areas = overShown;
        areas.insert(areas.end(), now->begin(), now->end());
        mergeTouching(areas);
        long area = 0;
        for (const PixelRect& r : areas) area += r.area();
        boxes = area * 2 < long(w) * long(h);  // past half the window a whole render costs about the same
    }
    glViewport(0, 0, w, h);
    glClearColor(clear.x, clear.y, clear.z, 1.0f);
    if (backBufferKept) {
        // No kept copy of the page: the boxes are rendered again from the
        // frame, page and layers, each command cut to them.
        if (boxes) {
            glEnable(GL_SCISSOR_TEST);
            for (const PixelRect& r : areas) {
                glScissor(r.x0, h - r.y1, r.x1 - r.x0, r.y1 - r.y0);
                glClear(GL_COLOR_BUFFER_BIT);
            }
            glDisable(GL_SCISSOR_TEST);
            for (const PixelRect& r : areas) {
                const std::vector<ImVec4> clips = clipFrameTo(frame, r);
                ImGui_ImplOpenGL3_RenderDrawData(&frame);
                restoreClips(frame, clips);
            }
        } else {
            glClear(GL_COLOR_BUFFER_BIT);
            ImGui_ImplOpenGL3_RenderDrawData(&frame);
        }
    } else {
        if (pageNew) {
            gl->bindFramebuffer(GL_FRAMEBUFFER, layer.fbo);
            glClear(GL_COLOR_BUFFER_BIT);
            renderLists(frame, 0, overFrom);
        }
        gl->bindFramebuffer(GL_READ_FRAMEBUFFER, layer.fbo);
        gl->bindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
        gl->blitFramebuffer(0, 0, w, h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        gl->bindFramebuffer(GL_FRAMEBUFFER, 0);
        renderLists(frame, overFrom, lists);
    }
    partial = boxes;
    layerShown = now.has_value();
    overShown = now ? std::move(*now) : std::vector<PixelRect>{};
}

bool FramePresenter::present(ImDrawData& frame, int overFrom, const ImVec4& clear, bool damaged, bool mustPresent,
                             const std::function<void()>& beforeSwap) {
    FrameInputs in;
    glfwGetFramebufferSize(window, &in.fbWidth, &in.fbHeight);
    in.clear = clear;
    in.textures = ui::textureGeneration();
    const int lists = frame.CmdListsCount;
    const double now = glfwGetTime();
    partial = false;
    // where the back buffer is kept, the page needs no copy of its own
    const bool layered =
        overFrom >= 0 && overFrom <= lists && (backBufferKept || ensure(layer, in.fbWidth, in.fbHeight));
    if (layered) {
        // the page and the layers over it are told apart: the page is hashed once a frame
        const bool pageNew = page.update(frame, 0, overFrom, in);
        const bool overNew = over.update(frame, overFrom, lists, in);
        if (!pageNew && !overNew && layerShown && !damaged && !mustPresent) return false;
        layerUsedAt = now;
        shown.forget();  // the back buffer holds the page and the bubbles over it
        screen.forget();
        renderLayered(frame, overFrom, in, clear, pageNew, damaged);
    } else {
        over.forget();
        if (!screen.update(frame, 0, lists, in) && !damaged && !mustPresent) return false;
        layerShown = false;
        if (layer.fbo && now - layerUsedAt > kLayerKeep) releaseLayer();
        renderToWindow(frame, in, clear, damaged);
    }
    if (beforeSwap) beforeSwap();
    glfwSwapBuffers(window);
    return true;
}

} // namespace mc::app
