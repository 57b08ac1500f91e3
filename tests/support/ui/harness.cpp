/*
 * Drives ImGui without a window or GL: each input method writes to the context's io and then draws
 * one or more frames, so widgets see the change as they would from a real backend. Every frame
 * goes through frame(), which fills in size and time, draws between the registry's beginFrame and
 * endFrame, and counts it. clickLabel reads widget positions back from the registry, so the widget
 * must have been drawn in an earlier frame. The font atlas is shared by the whole process, while
 * the context belongs to one harness.
 */
#include "support/ui/harness.h"

#include <memory>
#include <optional>
#include <thread>

#include "core/base/main_thread.h"
#include "support/build_paths.h"
#include "ui/font_cache.h"

#include "ui/fonts.h"
#include "ui/keys.h"
#include "ui/motion.h"
#include "ui/theme.h"

namespace mc::test::ui {
namespace {

// One atlas for every harness of the process: baking takes a while.
ImFontAtlas& sharedAtlas(float scale) {
    static std::unique_ptr<ImFontAtlas> atlas;
    if (!atlas) atlas = std::make_unique<ImFontAtlas>();
    // The atlas holds one scale at a time: a harness at 1.5 after one at 1.0 rebuilds the same
    // object, and a harness still alive at 1.0 then shares the new build.
    if (mc::ui::bakedFontScale() != scale || !atlas->IsBuilt()) mc::ui::buildFonts(*atlas, scale);
    return *atlas;
}

} // namespace

Harness::Harness(float scale, const std::string& theme, const std::string& accent) {
    // Kept so the destructor can make it current again. Nested harnesses must end in reverse
    // order, or one would restore a context already destroyed.
    previous = ImGui::GetCurrentContext();
    // baked once for every test program of the build, not in each test again
    if (mc::ui::fontcache::dir().empty()) {
        mc::ui::fontcache::setDir(mc::test::bakedFontsDir());
        // Only the harness that found the folder unset clears it again; one nested inside leaves
        // it alone.
        ownsFontCache = true;
    }
    ImFontAtlas& atlas = sharedAtlas(scale);
    // A context given an atlas does not own it, so DestroyContext leaves the shared one in place.
    ctx = ImGui::CreateContext(&atlas);
    ImGui::SetCurrentContext(ctx);
    ImGuiIO& io = ImGui::GetIO();
    // A null name turns off imgui.ini, so window positions do not carry over from one run to the
    // next.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.FontDefault = mc::ui::fontRegular;
    // the GLFW backend's key map: io.KeysDown is indexed by GLFW key codes
    io.KeyMap[ImGuiKey_Tab] = 258;
    io.KeyMap[ImGuiKey_LeftArrow] = 263;
    io.KeyMap[ImGuiKey_RightArrow] = 262;
    io.KeyMap[ImGuiKey_UpArrow] = 265;
    io.KeyMap[ImGuiKey_DownArrow] = 264;
    io.KeyMap[ImGuiKey_PageUp] = 266;
    io.KeyMap[ImGuiKey_PageDown] = 267;
    io.KeyMap[ImGuiKey_Home] = 268;
    io.KeyMap[ImGuiKey_End] = 269;
    io.KeyMap[ImGuiKey_Insert] = 260;
    io.KeyMap[ImGuiKey_Delete] = 261;
    io.KeyMap[ImGuiKey_Backspace] = 259;
    io.KeyMap[ImGuiKey_Space] = 32;
    io.KeyMap[ImGuiKey_Enter] = 257;
    io.KeyMap[ImGuiKey_Escape] = 256;
    io.KeyMap[ImGuiKey_KeyPadEnter] = 335;
    // The letters ImGui's text fields use with Ctrl: select all, copy, paste, cut, redo and undo.
    io.KeyMap[ImGuiKey_A] = 65;
    io.KeyMap[ImGuiKey_C] = 67;
    io.KeyMap[ImGuiKey_V] = 86;
    io.KeyMap[ImGuiKey_X] = 88;
    io.KeyMap[ImGuiKey_Y] = 89;
    io.KeyMap[ImGuiKey_Z] = 90;
    // ImGui's value for no mouse, so nothing is hovered until the first moveTo.
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    mc::ui::applyTheme(theme, accent, scale);
    mc::ui::setReducedMotion(false);
}

Harness::~Harness() {
    ImGui::DestroyContext(ctx);
    ImGui::SetCurrentContext(previous);
    if (ownsFontCache) mc::ui::fontcache::setDir({});
}

void renderRootFrame(WidgetRegistry& registry, ImVec2 padding, const std::function<void()>& draw) {
    registry.beginFrame();
    ImGui::NewFrame();
    mc::ui::resetAnimating();
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(vp->WorkPos);
    ImGui::SetNextWindowSize(vp->WorkSize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
    ImGui::Begin("##root", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    // Begin has already taken the padding; popping it here keeps it from reaching windows that
    // draw opens.
    ImGui::PopStyleVar();
    if (draw) draw();
    ImGui::End();
    ImGui::Render();
}

void Harness::frame(const Draw& draw) {
    // Another harness may have been current since the last call, so each entry point selects its
    // own context before touching io.
    ImGui::SetCurrentContext(ctx);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = displaySize;
    io.DeltaTime = dt;
    if (bare) {
        registry.beginFrame();
        ImGui::NewFrame();
        mc::ui::resetAnimating();
        if (draw) draw();
        ImGui::Render();
    } else {
        renderRootFrame(registry, ImVec2(mc::ui::scaled(24), mc::ui::scaled(24)), draw);
    }
    registry.endFrame();
    // A wheel step counts for one frame only.
    io.MouseWheel = 0;
    ++count;
}

void Harness::frames(int n, const Draw& draw) {
    for (int i = 0; i < n; ++i) frame(draw);
}

bool Harness::framesUntil(const std::function<bool()>& until, const Draw& draw, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        // Drained first, so what the queue delivers is already visible in this frame. The
        // condition is tested before the clock, so at least one frame is drawn whatever the bound.
        drainMainThread();
        frame(draw);
        if (until()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void Harness::moveTo(ImVec2 pos, const Draw& draw) {
    ImGui::SetCurrentContext(ctx);
    ImGui::GetIO().MousePos = pos;
    frame(draw);
}

void Harness::mouseDown(const Draw& draw) {
    ImGui::SetCurrentContext(ctx);
    ImGui::GetIO().MouseDown[0] = true;
    frame(draw);
}

void Harness::mouseUp(const Draw& draw) {
    ImGui::SetCurrentContext(ctx);
    ImGui::GetIO().MouseDown[0] = false;
    frame(draw);
}

void Harness::click(ImVec2 pos, const Draw& draw, bool ctrl) {
    moveTo(pos, draw);
    // Set after moveTo, which has made this context current. Press and release need a frame each,
    // because ImGui compares the button's state between frames.
    ImGui::GetIO().KeyCtrl = ctrl;
    mouseDown(draw);
    mouseUp(draw);
    ImGui::GetIO().KeyCtrl = false;
}

bool Harness::clickLabel(const std::string& label, const Draw& draw) {
    auto w = registry.find(label);
    if (!w) return false;
    // The layout may move between frames (a result arriving, a dialog settling
    // on its new size): aim again until the widget stays under the pointer.
    for (int tries = 0; tries < 8; ++tries) {
        // If the widget's centre was at x 100 and this frame draws it at 140, the next try aims at
        // 140; once its rectangle stays the same, the press follows. The search goes by id, so
        // another widget with the same label is not picked up. If the widget vanishes, or eight
        // tries run out, the click still goes to the last position aimed at.
        moveTo(w->centre(), draw);
        std::optional<Widget> now;
        for (const Widget& x : registry.lastFrame())
            if (x.id == w->id) now = x;
        if (!now || (now->min.x == w->min.x && now->min.y == w->min.y && now->max.x == w->max.x &&
                     now->max.y == w->max.y))
            break;
        w = now;
    }
    mouseDown(draw);
    mouseUp(draw);
    return true;
}

void Harness::type(const std::string& utf8, const Draw& draw) {
    ImGui::SetCurrentContext(ctx);
    // The characters are queued for the next frame only, so a text field must already have focus,
    // for example from a click.
    ImGui::GetIO().AddInputCharactersUTF8(utf8.c_str());
    frame(draw);
}

void Harness::key(int key, const Draw& draw, bool ctrl, bool alt, bool shift) {
    ImGui::SetCurrentContext(ctx);
    ImGuiIO& io = ImGui::GetIO();
    io.KeyCtrl = ctrl;
    io.KeyAlt = alt;
    io.KeyShift = shift;
    io.KeysDown[key] = true;
    frame(draw);
    // The frame with the key up lets a second press of the same key count as new rather than held.
    // The modifiers stay down until after it.
    io.KeysDown[key] = false;
    frame(draw);
    io.KeyCtrl = io.KeyAlt = io.KeyShift = false;
}

void Harness::scroll(float wheelY, const Draw& draw, bool ctrl) {
    ImGui::SetCurrentContext(ctx);
    ImGuiIO& io = ImGui::GetIO();
    io.KeyCtrl = ctrl;
    // ImGui scrolls the window under the pointer, so place it with moveTo first.
    io.MouseWheel = wheelY;
    frame(draw);
    io.KeyCtrl = false;
}

// Reads the current context, and the data is valid only until the next NewFrame.
ImDrawData* Harness::drawData() const { return ImGui::GetDrawData(); }

} // namespace mc::test::ui
