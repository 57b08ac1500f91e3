#pragma once
// A headless ImGui for widget tests: a context with the real font atlas built,
// frames driven without GL, and input given the way 1.86 takes it (io.MousePos,
// io.MouseDown, io.KeysDown and typed characters set across frames).
//
//     mc::test::ui::Harness h;
//     auto draw = [&] { if (mc::ui::button("Удалить")) ++clicks; };
//     h.frame(draw);
//     h.clickLabel("Удалить", draw);

#include <chrono>
#include <functional>
#include <string>

#include <imgui.h>

#include "support/ui/widget_registry.h"

namespace mc::test::ui {

// Starts a frame (after io is set) and runs draw inside a full-screen root
// window with the given padding; ends with ImGui::Render().
void renderRootFrame(WidgetRegistry& registry, ImVec2 padding, const std::function<void()>& draw);

class Harness {
public:
    using Draw = std::function<void()>;

    explicit Harness(float scale = 1.0f, const std::string& theme = "dark", const std::string& accent = "violet");
    ~Harness();
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    // One frame: draw runs inside a full-screen root window.
    void frame(const Draw& draw);
    void frames(int n, const Draw& draw);
    // Frames, with the UI queue drained before each, until until() holds after
    // one; false when it still does not after bound. A test waits for the
    // event it checks this way, never for a count of frames after work that
    // runs elsewhere.
    bool framesUntil(const std::function<bool()>& until, const Draw& draw,
                     std::chrono::milliseconds bound = std::chrono::seconds(30));
    // Seconds each frame reports as DeltaTime (default 1/60).
    float dt = 1.0f / 60.0f;
    ImVec2 displaySize{1280, 800};
    // Frames without the root window: draw makes its own windows (the App's shell).
    bool bare = false;

    // Input, each over the frames it needs (drawn with draw).
    void moveTo(ImVec2 pos, const Draw& draw);
    // ctrl: Ctrl held over the press (a slider's Ctrl+click).
    void click(ImVec2 pos, const Draw& draw, bool ctrl = false);
    // Clicks the centre of the widget labelled so in the last frame; false when absent.
    bool clickLabel(const std::string& label, const Draw& draw);
    void mouseDown(const Draw& draw);
    void mouseUp(const Draw& draw);
    void type(const std::string& utf8, const Draw& draw);
    // Presses and releases a key (a GLFW key code, see ui/keys.h); mods held meanwhile.
    void key(int key, const Draw& draw, bool ctrl = false, bool alt = false, bool shift = false);
    void scroll(float wheelY, const Draw& draw, bool ctrl = false);

    const WidgetRegistry& widgets() const { return registry; }
    ImDrawData* drawData() const;
    ImGuiContext* context() const { return ctx; }
    int frameCount() const { return count; }

private:
    ImGuiContext* ctx = nullptr;
    ImGuiContext* previous = nullptr;
    bool ownsFontCache = false;
    WidgetRegistry registry;
    int count = 0;
};

} // namespace mc::test::ui
