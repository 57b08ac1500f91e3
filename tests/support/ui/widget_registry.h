#pragma once
// The widgets drawn in the last frame, as the toolkit reported them, so tests
// find "Удалить" by its label and click it.

#include <optional>
#include <string>
#include <vector>

#include <imgui.h>

#include "ui/widget_probe.h"

namespace mc::test::ui {

// A window the widget sits in, innermost first, as it was when the widget was drawn.
struct WindowLevel {
    std::string name;
    ImVec4 inner;     // the window's inner rectangle (not clipped by its parents)
    ImVec4 clip;      // its visible part; for the innermost level the widget's own clip rectangle
    bool scrollX = false, scrollY = false;  // shows a scroll bar on that axis
};

struct Widget {
    ImGuiID id = 0;
    std::string label;  // shown text: the part before "##"
    std::string kind;
    ImVec2 min, max;
    bool enabled = true;
    std::vector<WindowLevel> windows;  // innermost first, up to its top-level window or popup
    ImGuiID root = 0;                  // that top-level window
    ImVec2 centre() const { return ImVec2((min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f); }
    ImVec2 size() const { return ImVec2(max.x - min.x, max.y - min.y); }
};

class WidgetRegistry {
public:
    // Installs itself as the toolkit's widget observer while alive.
    WidgetRegistry();
    ~WidgetRegistry();
    WidgetRegistry(const WidgetRegistry&) = delete;
    WidgetRegistry& operator=(const WidgetRegistry&) = delete;

    void beginFrame();  // the frame being drawn starts empty
    void endFrame();    // it becomes the last frame
    const std::vector<Widget>& lastFrame() const { return last; }
    // Lines of text cut to a width, kept apart from the controls: kind "line", or
    // "line-cut" when the text did not fit; and the pages' own "text" marks.
    const std::vector<Widget>& lastTexts() const { return lastTexts_; }
    // First widget of the last frame with that shown label (and kind, when given).
    std::optional<Widget> find(const std::string& label, const std::string& kind = {}) const;
    int count(const std::string& label) const;

private:
    static void observe(const mc::ui::WidgetInfo& info);
    std::vector<Widget> current, last, currentTexts, lastTexts_;
};

} // namespace mc::test::ui

