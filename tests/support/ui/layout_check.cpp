#include "support/ui/layout_check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <utility>

#include <imgui_internal.h>

namespace mc::test::ui {
namespace {

constexpr float kSlack = 1.5f;  // pixels of rounding forgiven everywhere

struct Box {
    float x0, y0, x1, y1;
    float w() const { return x1 - x0; }
    float h() const { return y1 - y0; }
    bool empty() const { return w() <= kSlack || h() <= kSlack; }
};

Box boxOf(ImVec2 a, ImVec2 b) { return {a.x, a.y, b.x, b.y}; }
Box boxOf(const ImVec4& r) { return {r.x, r.y, r.z, r.w}; }
Box intersect(const Box& a, const Box& b) {
    return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}
bool inside(const Box& a, const Box& outer) {
    return a.x0 >= outer.x0 - kSlack && a.y0 >= outer.y0 - kSlack && a.x1 <= outer.x1 + kSlack &&
           a.y1 <= outer.y1 + kSlack;
}

std::string fmt(const Box& b) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "[%.0f,%.0f %.0fx%.0f]", b.x0, b.y0, b.w(), b.h());
    return buf;
}

std::string name(const Widget& w) {
    std::string where = w.windows.empty() ? std::string("?") : w.windows.front().name;
    const auto slash = where.rfind('/');
    if (slash != std::string::npos) where = where.substr(slash + 1);
    return w.kind + " \"" + w.label + "\" " + fmt(boxOf(w.min, w.max)) + " in " + where;
}

Box visible(const Widget& w) {
    const Box r = boxOf(w.min, w.max);
    return w.windows.empty() ? r : intersect(r, boxOf(w.windows.front().clip));
}

// The widget can be brought into view along one axis (0: x, 1: y): going out
// from its window, it lies inside each window's own inner rectangle, or that
// window scrolls on the axis and then the window itself must be reachable the
// same way; the top-level window lies on the display.
bool reachable(const Widget& w, ImVec2 display, int axis) {
    Box target = boxOf(w.min, w.max);
    auto lo = [axis](const Box& b) { return axis ? b.y0 : b.x0; };
    auto hi = [axis](const Box& b) { return axis ? b.y1 : b.x1; };
    auto within = [&](const Box& a, const Box& outer) {
        return lo(a) >= lo(outer) - kSlack && hi(a) <= hi(outer) + kSlack;
    };
    for (const WindowLevel& level : w.windows) {
        const Box own = boxOf(level.inner);
        if (within(target, own)) continue;
        if (!(axis ? level.scrollY : level.scrollX)) return false;
        target = own;
    }
    return within(target, Box{0, 0, display.x, display.y});
}

// A text glyph as drawn: its screen quad and how many pixels of it were cut
// off at the right by the clip rectangle (fine clipping or the scissor).
struct Glyph {
    Box quad;
    float cutRight = 0;
    ImGuiID root = 0;
    std::string window;
};

std::vector<Glyph> glyphsOfFrame() {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    ImFontAtlas* atlas = g.IO.Fonts;
    const float tw = float(atlas->TexWidth), th = float(atlas->TexHeight);
    // glyphs by the texel of their top-left corner: (U0, V0) -> U1
    std::map<std::pair<int, int>, float> right;
    for (const ImFont* font : atlas->Fonts)
        for (const ImFontGlyph& gl : font->Glyphs)
            if (gl.Visible) right[{int(std::lround(gl.U0 * tw)), int(std::lround(gl.V0 * th))}] = gl.U1;
    std::vector<Glyph> out;
    for (ImGuiWindow* win : g.Windows) {
        if (!win->Active || win->Hidden || !win->DrawList) continue;
        if (win->ScrollbarX) continue;  // text may run on where the view scrolls sideways
        const ImDrawList& dl = *win->DrawList;
        for (const ImDrawCmd& cmd : dl.CmdBuffer) {
            if (cmd.UserCallback) continue;
            for (unsigned k = 0; k + 6 <= cmd.ElemCount; k += 6) {
                const ImDrawIdx* ix = dl.IdxBuffer.Data + cmd.IdxOffset + k;
                if (ix[1] != ix[0] + 1 || ix[2] != ix[0] + 2 || ix[3] != ix[0] || ix[4] != ix[0] + 2 ||
                    ix[5] != ix[0] + 3)
                    continue;
                const ImDrawVert* v = dl.VtxBuffer.Data + cmd.VtxOffset + ix[0];
                if (v[0].uv.x == v[2].uv.x) continue;  // a fill: every corner on the white texel
                const auto it = right.find({int(std::lround(v[0].uv.x * tw)), int(std::lround(v[0].uv.y * th))});
                if (it == right.end()) continue;
                Glyph gl;
                gl.quad = {v[0].pos.x, v[0].pos.y, v[2].pos.x, v[2].pos.y};
                const float du = v[2].uv.x - v[0].uv.x, fullDu = it->second - v[0].uv.x;
                if (du > 0 && fullDu > du) gl.cutRight = gl.quad.w() * (fullDu / du - 1.0f);
                if (gl.quad.x1 > cmd.ClipRect.z && gl.quad.x0 < cmd.ClipRect.z)
                    gl.cutRight = std::max(gl.cutRight, gl.quad.x1 - cmd.ClipRect.z);
                // a glyph entirely outside its clip rectangle is not seen
                if (gl.quad.x0 >= cmd.ClipRect.z || gl.quad.y0 >= cmd.ClipRect.w || gl.quad.y1 <= cmd.ClipRect.y)
                    continue;
                gl.quad = intersect(gl.quad, boxOf(cmd.ClipRect));
                gl.root = win->RootWindow ? win->RootWindow->ID : win->ID;
                gl.window = win->Name;
                out.push_back(std::move(gl));
            }
        }
    }
    return out;
}

} // namespace

std::vector<std::string> layoutFaults(const WidgetRegistry& registry, ImVec2 display) {
    std::vector<std::string> faults;
    std::set<std::string> seen;
    // one line per fault: key says what counts as the same one
    auto add = [&](std::string text, std::string key = {}) {
        if (seen.insert(key.empty() ? text : key).second) faults.push_back(std::move(text));
    };
    const std::vector<Widget>& all = registry.lastFrame();

    for (const Widget& w : all) {
        const Box r = boxOf(w.min, w.max);
        if (r.w() < 6 || r.h() < 6) {
            add("squeezed: " + name(w));
            continue;
        }
        const bool x = reachable(w, display, 0), y = reachable(w, display, 1);
        if (!x || !y)
            add(std::string("out of reach (") + (!x && !y ? "x and y" : !x ? "x" : "y") + "): " + name(w) +
                ", visible part " + fmt(boxOf(w.windows.empty() ? ImVec4() : w.windows.front().clip)));
    }

    // A child window (a card, a list) out of reach hides every widget in it:
    // ImGui skips drawing them, so they are never reported.
    for (ImGuiWindow* win : ImGui::GetCurrentContext()->Windows) {
        if (!win->Active || !(win->Flags & ImGuiWindowFlags_ChildWindow) ||
            (win->Flags & (ImGuiWindowFlags_Popup | ImGuiWindowFlags_Tooltip)) || !win->ParentWindow)
            continue;
        Widget w;
        w.kind = "window";
        w.label = win->Name;
        w.min = win->Rect().Min;
        w.max = win->Rect().Max;
        bool first = true;
        for (const ImGuiWindow* p = win->ParentWindow; p;
             p = (p->Flags & ImGuiWindowFlags_ChildWindow) ? p->ParentWindow : nullptr) {
            w.windows.push_back({p->Name, p->InnerRect.ToVec4(), (first ? p->InnerClipRect : p->InnerClipRect).ToVec4(),
                                 p->ScrollbarX, p->ScrollbarY});
            first = false;
        }
        if (w.max.x - w.min.x < 1 || w.max.y - w.min.y < 1) continue;
        const bool x = reachable(w, display, 0), y = reachable(w, display, 1);
        if (!x || !y)
            add(std::string("window out of reach (") + (!x && !y ? "x and y" : !x ? "x" : "y") + "): " + win->Name +
                " " + fmt(boxOf(w.min, w.max)));
    }

    for (std::size_t i = 0; i < all.size(); ++i) {
        const Box a = visible(all[i]);
        if (a.empty()) continue;
        for (std::size_t j = i + 1; j < all.size(); ++j) {
            if (all[j].root != all[i].root || all[j].id == all[i].id) continue;
            const Box b = visible(all[j]);
            if (b.empty()) continue;
            if (intersect(a, b).empty()) continue;
            // a list row takes clicks only where the controls on it leave room
            if ((all[i].kind == "listItem" && inside(b, a)) || (all[j].kind == "listItem" && inside(a, b))) continue;
            add("overlap: " + name(all[i]) + " and " + name(all[j]));
        }
    }

    for (const Glyph& gl : glyphsOfFrame()) {
        if (gl.cutRight > 2.0f) {
            bool inInput = false;
            for (const Widget& w : all)
                if (w.kind == "input" && w.root == gl.root && inside(gl.quad, visible(w))) inInput = true;
            if (!inInput)
                add("text cut without an ellipsis at x=" + std::to_string(int(gl.quad.x1)) + " y=" +
                        std::to_string(int(gl.quad.y0)) + " in " + gl.window,
                    "cut " + gl.window + std::to_string(int(gl.quad.y0)));
        }
        for (const Widget& w : all) {
            if (w.root != gl.root) continue;
            const Box r = visible(w);
            if (r.empty()) continue;
            const Box over = intersect(gl.quad, r);
            if (over.empty() || inside(gl.quad, r)) continue;
            add("text runs across the border of " + name(w) + " at " + fmt(gl.quad), "border " + name(w));
        }
    }
    return faults;
}

} // namespace mc::test::ui
