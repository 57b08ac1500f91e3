#include "app/frame_presenter.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>
#include <GL/glext.h>
#include <backends/imgui_impl_opengl3.h>

#include "core/log.h"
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
    PFNGLGENRENDERBUFFERSPROC genRenderbuffers = nullptr;
    PFNGLDELETERENDERBUFFERSPROC deleteRenderbuffers = nullptr;
    PFNGLBINDRENDERBUFFERPROC bindRenderbuffer = nullptr;
    PFNGLRENDERBUFFERSTORAGEPROC renderbufferStorage = nullptr;
    PFNGLFRAMEBUFFERRENDERBUFFERPROC framebufferRenderbuffer = nullptr;
    PFNGLBLITFRAMEBUFFERPROC blitFramebuffer = nullptr;

    bool load() {
        auto get = [](const char* name) { return glfwGetProcAddress(name); };
        genFramebuffers = reinterpret_cast<PFNGLGENFRAMEBUFFERSPROC>(get("glGenFramebuffers"));
        deleteFramebuffers = reinterpret_cast<PFNGLDELETEFRAMEBUFFERSPROC>(get("glDeleteFramebuffers"));
        bindFramebuffer = reinterpret_cast<PFNGLBINDFRAMEBUFFERPROC>(get("glBindFramebuffer"));
        checkFramebufferStatus = reinterpret_cast<PFNGLCHECKFRAMEBUFFERSTATUSPROC>(get("glCheckFramebufferStatus"));
        genRenderbuffers = reinterpret_cast<PFNGLGENRENDERBUFFERSPROC>(get("glGenRenderbuffers"));
        deleteRenderbuffers = reinterpret_cast<PFNGLDELETERENDERBUFFERSPROC>(get("glDeleteRenderbuffers"));
        bindRenderbuffer = reinterpret_cast<PFNGLBINDRENDERBUFFERPROC>(get("glBindRenderbuffer"));
        renderbufferStorage = reinterpret_cast<PFNGLRENDERBUFFERSTORAGEPROC>(get("glRenderbufferStorage"));
        framebufferRenderbuffer = reinterpret_cast<PFNGLFRAMEBUFFERRENDERBUFFERPROC>(get("glFramebufferRenderbuffer"));
        blitFramebuffer = reinterpret_cast<PFNGLBLITFRAMEBUFFERPROC>(get("glBlitFramebuffer"));
        return genFramebuffers && deleteFramebuffers && bindFramebuffer && checkFramebufferStatus && genRenderbuffers &&
               deleteRenderbuffers && bindRenderbuffer && renderbufferStorage && framebufferRenderbuffer &&
               blitFramebuffer;
    }
};

FramePresenter::FramePresenter(GLFWwindow* w) : window(w) {
    GLint major = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    gl = new Gl;
    if (major < 3 || !gl->load()) {
        delete gl;
        gl = nullptr;  // every frame is rendered whole
    }
}

FramePresenter::~FramePresenter() { delete gl; }

void FramePresenter::release() {
    if (gl && fbo) {
        gl->deleteFramebuffers(1, &fbo);
        gl->deleteRenderbuffers(1, &colour);
    }
    fbo = colour = 0;
    layerW = layerH = 0;
    page.forget();
}

bool FramePresenter::ensureLayer(int w, int h) {
    if (!gl) return false;
    if (fbo && layerW == w && layerH == h) return true;
    release();
    gl->genFramebuffers(1, &fbo);
    gl->genRenderbuffers(1, &colour);
    gl->bindRenderbuffer(GL_RENDERBUFFER, colour);
    gl->renderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, w, h);
    gl->bindRenderbuffer(GL_RENDERBUFFER, 0);
    gl->bindFramebuffer(GL_FRAMEBUFFER, fbo);
    gl->framebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour);
    const bool complete = gl->checkFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    gl->bindFramebuffer(GL_FRAMEBUFFER, 0);
    if (!complete) {
        log::warn("app", "Offscreen page buffer not available; frames are rendered whole");
        release();
        delete gl;
        gl = nullptr;
        return false;
    }
    layerW = w;
    layerH = h;
    return true;
}

bool FramePresenter::present(ImDrawData& frame, int overFrom, const ImVec4& clear, bool damaged,
                             const std::function<void()>& beforeSwap) {
    FrameInputs in;
    glfwGetFramebufferSize(window, &in.fbWidth, &in.fbHeight);
    in.clear = clear;
    in.textures = ui::textureGeneration();
    const int lists = frame.CmdListsCount;
    if (!screen.update(frame, 0, lists, in) && !damaged) return false;

    const double now = glfwGetTime();
    const bool layered = overFrom >= 0 && overFrom <= lists && ensureLayer(in.fbWidth, in.fbHeight);
    if (layered) {
        layerUsedAt = now;
        if (page.update(frame, 0, overFrom, in)) {
            gl->bindFramebuffer(GL_FRAMEBUFFER, fbo);
            glViewport(0, 0, in.fbWidth, in.fbHeight);
            glClearColor(clear.x, clear.y, clear.z, 1.0f);
            glClear(GL_COLOR_BUFFER_BIT);
            renderLists(frame, 0, overFrom);
        }
        gl->bindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
        gl->bindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
        gl->blitFramebuffer(0, 0, in.fbWidth, in.fbHeight, 0, 0, in.fbWidth, in.fbHeight, GL_COLOR_BUFFER_BIT,
                            GL_NEAREST);
        gl->bindFramebuffer(GL_FRAMEBUFFER, 0);
        glViewport(0, 0, in.fbWidth, in.fbHeight);
        renderLists(frame, overFrom, lists);
    } else {
        if (fbo && now - layerUsedAt > kLayerKeep) release();
        glViewport(0, 0, in.fbWidth, in.fbHeight);
        glClearColor(clear.x, clear.y, clear.z, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(&frame);
    }
    if (beforeSwap) beforeSwap();
    glfwSwapBuffers(window);
    return true;
}

} // namespace mc::app
