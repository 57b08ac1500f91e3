// The window, the event-driven frame loop, one frame, and shut-down.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>
#include <GL/glext.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui_internal.h>

#include "accounts/profile_store.h"
#include "app/app.h"
#include "app/desktop_integration.h"
#include "app/dialog_runner.h"
#include "app/frame_pacer.h"
#include "app/frame_presenter.h"
#include "app/sidebar_model.h"
#include "app/startup.h"
#include "core/base/log.h"
#include "core/base/main_thread.h"
#include "core/base/thread_rules.h"
#include "core/files/background_writer.h"
#include "core/files/paths.h"
#include "core/files/settings.h"
#include "launch/unclean_stop.h"
#include "multiplayer/p2p_mesh.h"
#include "online/telemetry.h"
#include "online/updater.h"
#include "platform/platform.h"
#include "platform/tray.h"
#include "platform/window.h"
#include "ui/font_cache.h"
#include "ui/fonts.h"
#include "ui/images.h"
#include "ui/motion.h"
#include "ui/theme.h"
#include "ui/ui_scale.h"
#include "ui/widgets.h"

namespace mc {
namespace {

constexpr int kMinWidth = 900, kMinHeight = 600;
constexpr auto kShutdownBound = std::chrono::seconds(5);

void postEmptyEvent() { glfwPostEmptyEvent(); }

bool hasTextureSwizzle() {
    GLint major = 0, minor = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    return major > 3 || (major == 3 && minor >= 3);
}

// The backend makes its font texture from the atlas converted to RGBA: four
// bytes a texel, ~25 MB made and copied on the way to the first frame. Where
// the texture can be stored as one byte a texel, the backend is handed a
// one-texel stand-in and keepFontTextureAlphaOnly stores the real one.
template <class F> void withFontStandIn(ImFontAtlas& fonts, F makeTexture) {
    if (!fonts.TexPixelsAlpha8 || fonts.TexPixelsRGBA32 || !hasTextureSwizzle()) {
        makeTexture();
        return;
    }
    static unsigned int white = 0xFFFFFFFFu;
    const int w = fonts.TexWidth, h = fonts.TexHeight;
    fonts.TexPixelsRGBA32 = &white;
    fonts.TexWidth = fonts.TexHeight = 1;
    makeTexture();
    fonts.TexPixelsRGBA32 = nullptr;
    fonts.TexWidth = w;
    fonts.TexHeight = h;
}

// The software renderer keeps textures in our memory: the font texture is
// stored as one byte a texel and read back as (1, 1, 1, coverage), which
// samples the same as the backend's RGBA (white glyphs, coverage in alpha).
void keepFontTextureAlphaOnly(ImFontAtlas& fonts) {
    if (!hasTextureSwizzle()) return;  // no texture swizzle: stays RGBA
    unsigned char* alpha = nullptr;
    int w = 0, h = 0;
    fonts.GetTexDataAsAlpha8(&alpha, &w, &h);
    if (!alpha) return;
    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    GLint unpack = 0;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &unpack);
    glBindTexture(GL_TEXTURE_2D, GLuint(reinterpret_cast<std::intptr_t>(fonts.TexID)));
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, w, h, 0, GL_RED, GL_UNSIGNED_BYTE, alpha);
    const GLint swizzle[] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
    glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
    glPixelStorei(GL_UNPACK_ALIGNMENT, unpack);
    glBindTexture(GL_TEXTURE_2D, GLuint(bound));
}

float storedZoom() { return Settings::instance().get<float>("launcher_ui_scale", 1.0f); }

// The ImGui backend's focus callback, which onWindowFocus passes events on to.
GLFWwindowfocusfun g_backendFocus = nullptr;

// How long the loop sleeps before the next frame; the input callbacks tell it.
app::FramePacer g_pacer;

void noteInput() { g_pacer.noteInput(); }

// Installed before the ImGui backend, which passes its events on to these:
// input ends the loop's wait for the next frame.
void watchInput(GLFWwindow* w) {
    glfwSetMouseButtonCallback(w, [](GLFWwindow*, int, int, int) { noteInput(); });
    glfwSetScrollCallback(w, [](GLFWwindow*, double, double) { noteInput(); });
    glfwSetKeyCallback(w, [](GLFWwindow*, int, int, int, int) { noteInput(); });
    glfwSetCharCallback(w, [](GLFWwindow*, unsigned) { noteInput(); });
    glfwSetCursorEnterCallback(w, [](GLFWwindow*, int) { noteInput(); });
    // the backend reads the pointer itself each frame: its moves come only here
    glfwSetCursorPosCallback(w, [](GLFWwindow*, double, double) { noteInput(); });
}

// The window system as the frame pacer waits on it.
class GlfwEvents final : public app::EventSource {
public:
    explicit GlfwEvents(App& app) : app(app) {}
    double now() override { return glfwGetTime(); }
    void waitEvents(double timeout) override { glfwWaitEventsTimeout(timeout); }
    void pollEvents() override { glfwPollEvents(); }
    bool stopWaiting() override {
        return app.quitRequested || glfwWindowShouldClose(app.window) || !platform::windowLost().empty();
    }

private:
    App& app;
};

} // namespace

void App::glfwErrorCallback(int code, const char* description) {
    log::error("glfw", "{} {}", code, description ? description : "");
}

void App::onContentScale(GLFWwindow*, float, float) {
    if (App* app = instance()) app->applyTheme();
}

void App::onWindowRefresh(GLFWwindow*) {
    // Owed frames only: drawing here would run a frame inside the event wait;
    // the wait ends at once, though.
    if (App* app = instance()) app->windowDamaged = true;
    noteInput();
    ui::requestFrames(3);
}

void App::onWindowFocus(GLFWwindow* w, int focused) {
    if (g_backendFocus) g_backendFocus(w, focused);
    if (App* app = instance()) app->windowDamaged = true;
    noteInput();
}

void App::onWindowClose(GLFWwindow* w) {
    // While a P2P network is active the window stays: hidden to the tray, or
    // minimised where the desktop has no tray.
    const auto& mesh = p2p::Mesh::instance();
    app::keepRunningOnClose(
        w, mesh.state(), mesh.networkName(),
        [] {
            if (App* app = instance()) {
                app::bringBack(app->window);
                platform::removeTray();
                app->requestFrames(3);
            }
        },
        [] {
            if (App* app = instance()) app->quitRequested = true;
        });
}

bool App::init(int, char**) {
    // instance() was set by the constructor; this thread becomes the UI thread.
    markMainThread();
    // Baking the fonts is CPU work only: it runs on a worker while the window
    // and the GL context are made, for the usual content scale of 1. No ImGui
    // context exists until the worker is joined, so nothing else touches ImGui.
    ImFontAtlas* atlas = IM_NEW(ImFontAtlas)();
    ui::fontcache::setDir(paths::cacheDir() / "fonts");  // a start after the first reads the baked atlas
    const float bakeScale = ui::effectiveUiScale(storedZoom(), 1.0f);
    std::thread baker([atlas, bakeScale] { ui::buildFonts(*atlas, bakeScale); });
    struct Join {
        std::thread& t;
        ImFontAtlas*& atlas;
        ~Join() {
            if (t.joinable()) t.join();
            if (atlas) IM_DELETE(atlas);  // not handed to a context: start-up failed
        }
    } joinBaker{baker, atlas};

    glfwSetErrorCallback(&App::glfwErrorCallback);
    if (!glfwInit()) {
        log::error("app", "glfwInit failed");
        return false;
    }
    glfwReady = true;

    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
    glfwWindowHint(GLFW_SAMPLES, 0);
    auto& settings = Settings::instance();
    const int width = std::max(settings.get<int>("window_w", 1180), kMinWidth);
    const int height = std::max(settings.get<int>("window_h", 720), kMinHeight);
    window = glfwCreateWindow(width, height, "Olvane Launcher", nullptr, nullptr);
    if (!window) {
        glfwDefaultWindowHints();
        glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
        window = glfwCreateWindow(width, height, "Olvane Launcher", nullptr, nullptr);
    }
    if (!window) {
        log::error("app", "Cannot create window (OpenGL 3 not available?)");
        return false;
    }
    // a display that goes away from now on ends the loop, not the process
    platform::watchWindowSystem(window, &App::onConnectionLost);
    glfwSetWindowSizeLimits(window, kMinWidth, kMinHeight, GLFW_DONT_CARE, GLFW_DONT_CARE);
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);

    setMainWakeCallback(&postEmptyEvent);
    ui::setFrameWake(&postEmptyEvent);

    IMGUI_CHECKVERSION();
    baker.join();
    ImGui::CreateContext(atlas);
    GImGui->FontAtlasOwnedByContext = true;  // freed with the context, as its own atlas would be
    atlas = nullptr;
    ImGuiIO& io = ImGui::GetIO();
    io.FontDefault = ui::fontRegular;
    io.IniFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    watchInput(window);
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    // The renderer needs OpenGL 3: the retry without hints may give an older
    // context, on which both attempts fail and the first frame would crash.
    if (!ImGui_ImplOpenGL3_Init(nullptr) && !ImGui_ImplOpenGL3_Init("#version 120")) {
        log::error("app", "Cannot create window (OpenGL 3 not available?)");
        ImGui_ImplGlfw_Shutdown();
        ImGui::DestroyContext();
        ui::setFrameWake(nullptr);
        setMainWakeCallback({});
        glfwDestroyWindow(window);
        window = nullptr;
        return false;
    }
    backendsReady = true;
    presenter = std::make_unique<app::FramePresenter>(window);

    // A window on a scaled monitor needs the fonts baked again at its scale.
    float cx = 1.0f, cy = 1.0f;
    glfwGetWindowContentScale(window, &cx, &cy);
    if (std::fabs(ui::effectiveUiScale(storedZoom(), cx) - bakeScale) > 1e-4f) loadFonts();
    applyTheme();

    glfwSetWindowContentScaleCallback(window, &App::onContentScale);
    glfwSetWindowRefreshCallback(window, &App::onWindowRefresh);
    glfwSetWindowCloseCallback(window, &App::onWindowClose);
    g_backendFocus = glfwSetWindowFocusCallback(window, &App::onWindowFocus);

    // the run's marker, flushed while the window was made, is down before any page can start a job
    unclean::settle();
    createPages(std::getenv("OLVANE_PAGE"));

    if (settings.get<bool>("window_max", false)) glfwMaximizeWindow(window);
    glfwShowWindow(window);
    lastSettingsFlush = now();
    return true;
}

void App::afterFirstFrame() {
    if (backgroundThread.joinable()) return;
    platform::setWindowIcon(window);
    updater::reportStarted();  // an update that started us ends here, not at our start
    backgroundThread = std::thread(&App::backgroundLoop, this);
}

bool App::windowGone() {
    const std::string why = platform::windowLost();
    if (why.empty()) return false;
    if (!windowLostLogged) log::warn("app", "The window went away ({}); closing", why);
    windowLostLogged = true;
    return true;
}

int App::run(int argc, char** argv) {
    if (!init(argc, argv)) return 1;
    GlfwEvents events(*this);
    for (;;) {
        platform::keepWatchingWindowSystem();
        if (quitRequested || windowGone()) break;
        const bool hidden = glfwGetWindowAttrib(window, GLFW_ICONIFIED) || !glfwGetWindowAttrib(window, GLFW_VISIBLE);
        // ImGui 1.86 has no input-event queue; input arrives through the
        // backend's callbacks during the wait and owes frames there.
        const bool owed = ui::owedFrames() > 0;
        const bool busy = ui::isAnimating() || ui::Images::instance().hasPending();
        if (hidden) {
            // Nothing drawn, no owed frame consumed, no settings flush.
            windowDamaged = true;
            afterFirstFrame();  // a window that starts hidden draws no first frame
            glfwWaitEventsTimeout(1.0);
            if (glfwWindowShouldClose(window) || windowGone()) break;
            drainMainThread();
            continue;
        }
        // Frames drawn for a reason (input, animation, work) run the ambient
        // clock; idle ticks and frames where only the bubbles move do not.
        // Whatever moves draws at a capped rate with real sleeps between
        // frames: the swap interval is not trusted to slow the loop.
        const app::FrameTurn turn =
            g_pacer.wait(events, {owed, busy, bubblesAnimating, !JobManager::instance().active().empty()}, lastFrameTime);
        const bool lively = turn.lively;
        ui::oweFrames(turn.owe);
        if (glfwWindowShouldClose(window) || windowGone()) break;
        drainMainThread();
        if (lively) ui::advanceAmbientTime(std::min(now() - lastFrameTime, 0.1));
        lastFrameTime = now();
        frame();
        afterFirstFrame();
        ui::takeOwedFrame();
        // a popup or tooltip that measured itself in this frame shows in the next
        ui::oweFrames(g_pacer.afterFrame(app::layoutSettling()));
        if (lively) {
            lastLivelyFrame = now();
            memoryToRelease = true;
        }
        // What the work freed (decoded images, answers, a page's temporaries)
        // goes back to the system once the window has been quiet a while.
        const bool quietAfterWork = memoryToRelease && now() - lastLivelyFrame > 5.0;
        if ((releaseMemoryAt > 0 && now() > releaseMemoryAt) || quietAfterWork) {
            platform::releaseFreeMemory();
            releaseMemoryAt = 0;
            memoryToRelease = false;
        }
        if (now() - lastSettingsFlush > 3.0) {
            Settings::instance().saveInBackground();
            // a profile save that failed (full disk) is written again
            ProfileStore::instance().retryInBackground();
            lastSettingsFlush = now();
        }
    }
    shutdown();
    return 0;
}

// The window's contents between NewFrame and Render: the root window with
// the sidebar, the current page and the App's own dialogs, then the bubbles.
void App::drawShell() {
    hitTestBubbles();

    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(vp->WorkPos, ImGuiCond_Always);
    ImGui::SetNextWindowSize(vp->WorkSize, ImGuiCond_Always);
    ImGui::Begin("##root", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoCollapse |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                     ImGuiWindowFlags_NoBackground);  // the clear colour is the same opaque colour: one fill less
    const ui::Palette& pal = ui::palette();

    const float sidebarWidth = ui::scaled(app::sidebar::layout(vp->WorkSize.x, vp->WorkSize.y, ui::uiScale(),
                                                               Settings::instance().get("launcher_hidden_tabs"))
                                               .width);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, pal.sidebar);
    ImGui::BeginChild("##sidebar", ImVec2(sidebarWidth, 0), false, ImGuiWindowFlags_NoScrollbar);
    drawSidebar();
    ImGui::EndChild();
    ImGui::PopStyleColor();

    const float lineX = vp->WorkPos.x + sidebarWidth;
    ImGui::GetWindowDrawList()->AddLine(ImVec2(lineX, vp->WorkPos.y), ImVec2(lineX, vp->WorkPos.y + vp->WorkSize.y),
                                        ui::colorU32(pal.border), 1.0f);

    ImGui::SameLine(0, 0);
    {
        // Six overlapping accent circles behind the page, deepest at the centre;
        // drawn under the page's window, so they reach the window's edge, under
        // its scroll bar too.
        const ImVec2 pos = ImGui::GetCursorScreenPos(), size = ImGui::GetContentRegionAvail();
        const ImVec2 centre(pos.x + 0.85f * size.x, pos.y - ui::scaled(80));
        ImDrawList* dl = ImGui::GetWindowDrawList();
        dl->PushClipRect(pos, ImVec2(pos.x + size.x, pos.y + size.y), true);
        for (int n = 6; n >= 1; --n)
            dl->AddCircleFilled(centre, ui::scaled(70.0f * float(n)), ui::colorU32(ui::withAlpha(pal.accent, 0.012f)),
                                48);
        dl->PopClipRect();
    }
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(ui::scaled(30), ui::scaled(26)));
    ImGui::BeginChild("##content", ImVec2(0, 0), false, ImGuiWindowFlags_AlwaysUseWindowPadding);
    {
        const ImVec2 pos = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
        contentRect[0] = pos;
        contentRect[1] = ImVec2(pos.x + size.x, pos.y + size.y);
    }
    pages[static_cast<std::size_t>(currentPage)]->draw(*this);
    ui::endContent();
    ImGui::EndChild();
    ImGui::PopStyleVar();

    drawGlobalModals();
    drawJobs();
    drawToasts();
    drawScaleOverlay();
    ImGui::End();
    drawBubbles();
}

void App::frame() {
    ui::Images::instance().processUploads(6);
    // Between frames: a scale change rebakes the atlas, and the renderer's
    // font texture must follow it.
    ImFontAtlas* fonts = ImGui::GetIO().Fonts;
    if (ui::rebuildFontsIfNeeded()) {
        ImGui_ImplOpenGL3_DestroyFontsTexture();
        withFontStandIn(*fonts, [] { ImGui_ImplOpenGL3_CreateFontsTexture(); });
        ui::noteTextureChange();
    }
    // the first call makes the backend's objects, the font texture among them
    withFontStandIn(*fonts, [] { ImGui_ImplOpenGL3_NewFrame(); });
    // Once the texture is on the GPU the atlas's CPU pixels (alpha, and RGBA
    // where it was needed) are dead weight; a rebuild bakes them again.
    if (fonts->TexPixelsAlpha8 || fonts->TexPixelsRGBA32) {
        keepFontTextureAlphaOnly(*fonts);
        fonts->ClearTexData();
        ui::noteTextureChange();
        // the first pages' loads settle meanwhile; their temporaries go too
        releaseMemoryAt = now() + 3.0;
    }
    ImGui_ImplGlfw_NewFrame();
    if (testHooks.beforeNewFrame) testHooks.beforeNewFrame();
    ImGui::NewFrame();
    ui::resetAnimating();
    updateUiScale();
    drawShell();

    ImGui::Render();
    ImDrawData* drawn = ImGui::GetDrawData();
    const ui::Palette& pal = ui::palette();
    // The bubbles move over a page that stays the same: the layers from theirs
    // on are drawn over the page kept from an earlier frame.
    int overFrom = -1;
    if (bubblesAnimating)
        if (const ImGuiWindow* b = ImGui::FindWindowByName("##bubbles"))
            for (int i = 0; i < drawn->CmdListsCount && overFrom < 0; ++i)
                if (drawn->CmdLists[i] == b->DrawList) overFrom = i;
    const bool damaged = std::exchange(windowDamaged, false);
    const bool mustPresent = testHooks.mustPresent && testHooks.mustPresent();
    if (presenter->present(*drawn, overFrom, pal.bg, damaged, mustPresent, testHooks.beforeSwap)) {
        framesPresented.fetch_add(1);
        if (presenter->lastWasPartial()) framesPartial.fetch_add(1);
    }
    framesDrawn.fetch_add(1);
    if (testHooks.afterFrame) testHooks.afterFrame();
}

void App::closeServices() {
    Settings::instance().save();
    stopBackground.store(true);
    app::dialogs::closeAll();
    platform::removeTray();
    p2p::Mesh::instance().disconnect();
    backend::sendTelemetryPing("offline");
    if (backgroundThread.joinable()) backgroundThread.join();

    // Jobs end (cancelled) and post their completions, which still find the pages.
    if (!JobManager::instance().shutdown(kShutdownBound)) log::warn("app", "Jobs still running at exit");
    drainMainThread();
    ProfileStore::instance().retryInBackground();
    if (!BackgroundWriter::instance().flush(kShutdownBound)) log::warn("app", "Saves still pending at exit");
}

void App::onConnectionLost() {
    // Nothing here touches the window system: no wake-up through it either.
    ui::setFrameWake(nullptr);
    setMainWakeCallback({});
    if (App* app = instance()) {
        app->windowGone();
        app->closeServices();
    }
    app::finishRun(0);
    log::closeFile();
    // What is left (the window, the GL context, the X connection) goes with
    // the process; every thread of ours has been joined.
    std::_Exit(0);
}

void App::shutdown() {
    auto& settings = Settings::instance();
    // a window that went away has no size to keep: the calls would read nothing
    const bool gone = windowGone();
    if (window && !gone) {
        const bool maximised = glfwGetWindowAttrib(window, GLFW_MAXIMIZED) != 0;
        if (!maximised && !glfwGetWindowAttrib(window, GLFW_ICONIFIED)) {
            int w = 0, h = 0;
            glfwGetWindowSize(window, &w, &h);
            settings.set<int>("window_w", w);
            settings.set<int>("window_h", h);
        }
        settings.set<bool>("window_max", maximised);
    }
    if (window && !gone) glfwHideWindow(window);
    closeServices();

    ui::setFrameWake(nullptr);
    setMainWakeCallback({});
    if (presenter) presenter->release();
    presenter.reset();
    if (backendsReady) {
        ImGui_ImplOpenGL3_Shutdown();
        ImGui_ImplGlfw_Shutdown();
        ImGui::DestroyContext();
        backendsReady = false;
    }
    if (window) glfwDestroyWindow(window);
    window = nullptr;
    glfwTerminate();
    glfwReady = false;
}

} // namespace mc
