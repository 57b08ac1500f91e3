#pragma once
// Where widgets report themselves for tests: each interactive widget, on the
// frame it is drawn, tells the installed observer its id, its label (or
// tooltip), its rectangle and whether it is enabled. Nothing is installed in
// the program, so the report costs one pointer test.

#include <imgui.h>

struct ImGuiWindow;

namespace mc::ui {

struct WidgetInfo {
    ImGuiID id = 0;
    const char* label = "";  // shown text (before "##"), or the tooltip of an icon button
    ImVec2 min, max;         // screen rectangle
    bool enabled = true;
    const char* kind = "";   // "button", "toggle", "input", ...
    const ImGuiWindow* window = nullptr;  // the window it is drawn in
    ImVec4 clip;                          // the clip rectangle it is drawn with
};

using WidgetObserver = void (*)(const WidgetInfo&);
void setWidgetObserver(WidgetObserver observer);
void reportWidget(const WidgetInfo& info);
// Reports the last ImGui item with a label.
void reportLastItem(const char* label, const char* kind, bool enabled = true);

} // namespace mc::ui
