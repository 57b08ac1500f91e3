/*
 * Passes descriptions of drawn widgets to a single observer shared by the whole process; a null
 * observer turns reporting off. reportWidget forwards a record its caller filled in, while
 * reportLastItem builds one from ImGui's last item, so it must run before another item is
 * submitted.
 */
#include "ui/widget_probe.h"

#include <imgui_internal.h>

namespace mc::ui {
namespace {
WidgetObserver g_observer = nullptr;
}

void setWidgetObserver(WidgetObserver observer) { g_observer = observer; }

void reportWidget(const WidgetInfo& info) {
    if (!g_observer) return;
    WidgetInfo w = info;
    // A caller that names its window must also set clip, since both are filled in only when window
    // is null.
    if (!w.window) {
        const ImGuiWindow* window = ImGui::GetCurrentContext()->CurrentWindow;
        w.window = window;
        if (window) w.clip = window->ClipRect.ToVec4();
    }
    g_observer(w);
}

void reportLastItem(const char* label, const char* kind, bool enabled) {
    if (!g_observer) return;
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    // a window scrolled wholly out of view lays nothing out: the last item is stale
    if (g.CurrentWindow && g.CurrentWindow->SkipItems) return;
    WidgetInfo w;
    w.id = g.LastItemData.ID;
    w.label = label ? label : "";
    w.min = g.LastItemData.Rect.Min;
    w.max = g.LastItemData.Rect.Max;
    w.enabled = enabled;
    w.kind = kind;
    w.window = g.CurrentWindow;
    if (g.CurrentWindow) w.clip = g.CurrentWindow->ClipRect.ToVec4();
    g_observer(w);
}

} // namespace mc::ui
