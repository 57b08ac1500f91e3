/*
 * Collects the widgets the toolkit reports while a frame is drawn and keeps the finished frame for
 * tests to look up. Reports reach the static observe, which finds its registry through one
 * file-wide pointer, set by the registry built last. They gather in the current lists until
 * endFrame swaps those into the last lists, where find and count search, so a frame cannot be
 * looked up before endFrame.
 */
#include "support/ui/widget_registry.h"

#include <cstring>

#include <imgui_internal.h>

namespace mc::test::ui {
namespace {
WidgetRegistry* g_registry = nullptr;
}

WidgetRegistry::WidgetRegistry() {
    g_registry = this;
    mc::ui::setWidgetObserver(&WidgetRegistry::observe);
}

WidgetRegistry::~WidgetRegistry() {
    // A registry built later may have taken over; destroying the older one must not unhook it.
    if (g_registry == this) {
        g_registry = nullptr;
        mc::ui::setWidgetObserver(nullptr);
    }
}

void WidgetRegistry::observe(const mc::ui::WidgetInfo& info) {
    if (!g_registry) return;
    Widget w;
    w.id = info.id;
    const char* hidden = std::strstr(info.label, "##");
    w.label = hidden ? std::string(info.label, hidden) : std::string(info.label);
    w.kind = info.kind;
    w.min = info.min;
    w.max = info.max;
    w.enabled = info.enabled;
    bool first = true;
    // Climbs only while the window is a child, so the last pass, and the final value of root,
    // belong to the top-level window.
    for (const ImGuiWindow* win = info.window; win; win = (win->Flags & ImGuiWindowFlags_ChildWindow) ? win->ParentWindow : nullptr) {
        WindowLevel level;
        level.name = win->Name;
        level.inner = win->InnerRect.ToVec4();
        level.clip = first ? info.clip : win->InnerClipRect.ToVec4();
        level.scrollX = win->ScrollbarX;
        level.scrollY = win->ScrollbarY;
        w.windows.push_back(std::move(level));
        w.root = win->RootWindow ? win->RootWindow->ID : win->ID;
        first = false;
    }
    // lines cut to a width are only text; a page's own "text" marks are looked up like controls
    if (w.kind.rfind("line", 0) == 0) {
        g_registry->currentTexts.push_back(std::move(w));
        return;
    }
    // Copied, because the next line moves the same widget into current.
    if (w.kind == "text") g_registry->currentTexts.push_back(w);
    g_registry->current.push_back(std::move(w));
}

void WidgetRegistry::beginFrame() {
    current.clear();
    currentTexts.clear();
}
void WidgetRegistry::endFrame() {
    last.swap(current);
    current.clear();
    lastTexts_.swap(currentTexts);
    currentTexts.clear();
}

std::optional<Widget> WidgetRegistry::find(const std::string& label, const std::string& kind) const {
    for (const auto& w : last)
        if (w.label == label && (kind.empty() || w.kind == kind)) return w;
    return std::nullopt;
}

int WidgetRegistry::count(const std::string& label) const {
    int n = 0;
    for (const auto& w : last) n += w.label == label;
    return n;
}

} // namespace mc::test::ui
