#include "support/ui/layout_check.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include <imgui_internal.h>

#include "ui/theme.h"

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

// What the frame drew, in drawing order: fills and textured triangles (images,
// baked lines) as triangles, text as glyph quads. A glyph remembers how many
// triangles came before it, so what it is drawn on can be worked out.
struct Tri {
    ImVec2 p[3];
    ImVec4 c[3];
    Box bbox, clip;
    bool textured = false;
};

// A text glyph as drawn: its screen quad and how many pixels of it were cut
// off at the right by the clip rectangle (fine clipping or the scissor).
struct Glyph {
    Box quad;
    float cutRight = 0;
    ImGuiID root = 0;
    std::string window;
    ImVec4 colour;
    bool icon = false;         // a symbol of the icon font: judged as a control
    std::size_t before = 0;    // triangles drawn before it
    std::size_t list = 0;      // draw list index, and the glyph's place in it
    std::size_t index = 0;
};

ImVec4 colourOf(ImU32 c) { return ImGui::ColorConvertU32ToFloat4(c); }

constexpr float kCell = 32;
// a cell or texel (x, y) as one hashable key
std::uint64_t keyOf(int x, int y) { return std::uint64_t(std::uint32_t(x)) << 32 | std::uint32_t(y); }

// Whether a triangle covers a point, as a rasteriser decides it: positions
// snapped to 1/256 px and compared exactly, a point on an edge taken by the
// top-left rule, so that one on the seam two triangles of a fill share is
// covered once, never twice or not at all. Gives the point's weights.
struct Fixed {
    std::int64_t x, y;
};
Fixed fixedOf(ImVec2 p) { return {std::llround(double(p.x) * 256), std::llround(double(p.y) * 256)}; }
std::int64_t edgeOf(Fixed a, Fixed b, Fixed p) { return (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x); }
// with y down and the corners turning as edgeOf(a, b, c) > 0: a top edge runs right, a left edge up
bool topLeft(Fixed a, Fixed b) { return (a.y == b.y && b.x > a.x) || b.y < a.y; }

std::optional<std::array<float, 3>> cover(const Tri& t, ImVec2 pt) {
    Fixed v[3] = {fixedOf(t.p[0]), fixedOf(t.p[1]), fixedOf(t.p[2])};
    int order[3] = {0, 1, 2};
    std::int64_t area = edgeOf(v[0], v[1], v[2]);
    if (area == 0) return std::nullopt;
    if (area < 0) {
        std::swap(v[1], v[2]);
        std::swap(order[1], order[2]);
        area = -area;
    }
    const Fixed p = fixedOf(pt);
    std::int64_t e[3];  // e[k]: the edge facing corner k
    for (int k = 0; k < 3; ++k) {
        const Fixed a = v[(k + 1) % 3], b = v[(k + 2) % 3];
        e[k] = edgeOf(a, b, p);
        if (e[k] < 0 || (e[k] == 0 && !topLeft(a, b))) return std::nullopt;
    }
    std::array<float, 3> l{};
    for (int k = 0; k < 3; ++k) l[std::size_t(order[k])] = float(double(e[k]) / double(area));
    return l;
}

struct Scene {
    std::vector<Tri> tris;
    std::vector<Glyph> glyphs;
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> grid;  // cell -> triangles, in order
    ImVec4 clear;

    void index(std::size_t i) {
        const Box b = intersect(tris[i].bbox, tris[i].clip);
        if (b.w() <= 0 || b.h() <= 0) return;
        for (int cy = int(std::floor(b.y0 / kCell)); cy <= int(std::floor(b.y1 / kCell)); ++cy)
            for (int cx = int(std::floor(b.x0 / kCell)); cx <= int(std::floor(b.x1 / kCell)); ++cx)
                grid[keyOf(cx, cy)].push_back(i);
    }

    // The colour at a point after the first `limit` triangles, leaving out those
    // `skip` names; empty where an image or a baked line decides it.
    template <class Skip>
    std::optional<ImVec4> sample(ImVec2 pt, std::size_t limit, Skip skip) const {
        ImVec4 out = clear;
        bool unknown = false;
        const auto it = grid.find(keyOf(int(std::floor(pt.x / kCell)), int(std::floor(pt.y / kCell))));
        if (it == grid.end()) return out;
        for (std::size_t i : it->second) {
            if (i >= limit) break;
            const Tri& t = tris[i];
            if (pt.x < t.clip.x0 || pt.x >= t.clip.x1 || pt.y < t.clip.y0 || pt.y >= t.clip.y1) continue;
            if (pt.x < t.bbox.x0 || pt.x > t.bbox.x1 || pt.y < t.bbox.y0 || pt.y > t.bbox.y1) continue;
            const auto w = cover(t, pt);
            if (!w) continue;
            const auto [l0, l1, l2] = *w;
            if (skip(i)) continue;
            const ImVec4 col(l0 * t.c[0].x + l1 * t.c[1].x + l2 * t.c[2].x, l0 * t.c[0].y + l1 * t.c[1].y + l2 * t.c[2].y,
                             l0 * t.c[0].z + l1 * t.c[1].z + l2 * t.c[2].z, l0 * t.c[0].w + l1 * t.c[1].w + l2 * t.c[2].w);
            if (t.textured) {
                if (col.w > 0.05f) unknown = true;
                continue;
            }
            out = mc::ui::over(col, out);
            if (col.w > 0.99f) unknown = false;
        }
        if (unknown) return std::nullopt;
        return out;
    }
    std::optional<ImVec4> sample(ImVec2 pt, std::size_t limit) const {
        return sample(pt, limit, [](std::size_t) { return false; });
    }
};

Scene sceneOfFrame() {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    ImFontAtlas* atlas = g.IO.Fonts;
    const float tw = float(atlas->TexWidth), th = float(atlas->TexHeight);
    // glyphs by the texel of their top-left corner: (U0, V0) -> U1 and whether it is an icon;
    // tens of thousands of glyphs, so built again only when the atlas changed
    static std::unordered_map<std::uint64_t, std::pair<float, bool>> right;
    static std::uint64_t rightOf = 0;
    std::uint64_t print = 1469598103934665603ull;
    auto mix = [&print](std::uint64_t v) { print = (print ^ v) * 1099511628211ull; };
    mix(std::uint64_t(atlas->TexWidth) << 32 | std::uint32_t(atlas->TexHeight));
    for (const ImFont* font : atlas->Fonts)
        for (const ImFontGlyph& gl : font->Glyphs) {
            std::uint32_t u0, v0, u1;
            std::memcpy(&u0, &gl.U0, 4);
            std::memcpy(&v0, &gl.V0, 4);
            std::memcpy(&u1, &gl.U1, 4);
            mix(std::uint64_t(u0) << 32 | v0);
            mix(std::uint64_t(u1) << 32 | gl.Codepoint << 1 | gl.Visible);
        }
    if (print != rightOf) {
        right.clear();
        for (const ImFont* font : atlas->Fonts)
            for (const ImFontGlyph& gl : font->Glyphs)
                if (gl.Visible)
                    right[keyOf(int(std::lround(gl.U0 * tw)), int(std::lround(gl.V0 * th)))] = {
                        gl.U1, gl.Codepoint >= 0xE000};
        rightOf = print;
    }
    std::map<const ImDrawList*, ImGuiWindow*> owner;
    for (ImGuiWindow* win : g.Windows)
        if (win->Active && !win->Hidden && win->DrawList) owner[win->DrawList] = win;
    const ImVec2 white = atlas->TexUvWhitePixel;
    auto isWhite = [&](const ImDrawVert& v) {
        return std::fabs(v.uv.x - white.x) < 1e-6f && std::fabs(v.uv.y - white.y) < 1e-6f;
    };
    // thin outlines come from the atlas's baked lines, which only soften their
    // edges: the vertex colour is the line's colour
    Box lines{1e9f, 1e9f, -1e9f, -1e9f};
    for (const ImVec4& l : atlas->TexUvLines)
        lines = {std::min(lines.x0, l.x), std::min(lines.y0, l.y), std::max(lines.x1, l.z), std::max(lines.y1, l.w)};
    auto isLine = [&](const ImDrawVert& v) {
        return (atlas->Flags & ImFontAtlasFlags_NoBakedLines) == 0 && v.uv.x >= lines.x0 - 1e-6f &&
               v.uv.x <= lines.x1 + 1e-6f && v.uv.y >= lines.y0 - 1e-6f && v.uv.y <= lines.y1 + 1e-6f;
    };

    Scene scene;
    scene.clear = g.Style.Colors[ImGuiCol_WindowBg];
    scene.clear.w = 1;
    const ImDrawData* data = ImGui::GetDrawData();
    if (!data || !data->Valid) return scene;
    for (int n = 0; n < data->CmdListsCount; ++n) {
        const ImDrawList& dl = *data->CmdLists[n];
        const auto own = owner.find(&dl);
        ImGuiWindow* win = own == owner.end() ? nullptr : own->second;
        std::size_t inList = 0;
        for (const ImDrawCmd& cmd : dl.CmdBuffer) {
            if (cmd.UserCallback) continue;
            const Box clip = boxOf(cmd.ClipRect);
            for (unsigned k = 0; k + 3 <= cmd.ElemCount;) {
                const ImDrawIdx* ix = dl.IdxBuffer.Data + cmd.IdxOffset + k;
                const ImDrawVert* base = dl.VtxBuffer.Data + cmd.VtxOffset;
                const bool quad = k + 6 <= cmd.ElemCount && ix[1] == ix[0] + 1 && ix[2] == ix[0] + 2 &&
                                  ix[3] == ix[0] && ix[4] == ix[0] + 2 && ix[5] == ix[0] + 3;
                if (quad && !isWhite(base[ix[0]])) {
                    const ImDrawVert* v = base + ix[0];
                    const auto it = right.find(keyOf(int(std::lround(v[0].uv.x * tw)), int(std::lround(v[0].uv.y * th))));
                    if (it != right.end() && win) {
                        Glyph gl;
                        gl.quad = {v[0].pos.x, v[0].pos.y, v[2].pos.x, v[2].pos.y};
                        const float du = v[2].uv.x - v[0].uv.x, fullDu = it->second.first - v[0].uv.x;
                        if (du > 0 && fullDu > du) gl.cutRight = gl.quad.w() * (fullDu / du - 1.0f);
                        if (gl.quad.x1 > clip.x1 && gl.quad.x0 < clip.x1)
                            gl.cutRight = std::max(gl.cutRight, gl.quad.x1 - clip.x1);
                        k += 6;
                        // a glyph entirely outside its clip rectangle is not seen
                        if (gl.quad.x0 >= clip.x1 || gl.quad.y0 >= clip.y1 || gl.quad.y1 <= clip.y0) continue;
                        gl.quad = intersect(gl.quad, clip);
                        gl.root = win->RootWindow ? win->RootWindow->ID : win->ID;
                        gl.window = win->Name;
                        gl.colour = colourOf(v[0].col);
                        gl.icon = it->second.second;
                        gl.before = scene.tris.size();
                        gl.list = std::size_t(n);
                        gl.index = inList++;
                        // text may run on where the view scrolls sideways
                        if (win->ScrollbarX) gl.cutRight = 0;
                        scene.glyphs.push_back(std::move(gl));
                        continue;
                    }
                }
                Tri t;
                bool textured = false;
                for (int c = 0; c < 3; ++c) {
                    const ImDrawVert& v = base[ix[c]];
                    t.p[c] = v.pos;
                    t.c[c] = colourOf(v.col);
                    textured = textured || (!isWhite(v) && !isLine(v));
                }
                t.textured = textured;
                t.bbox = {std::min({t.p[0].x, t.p[1].x, t.p[2].x}), std::min({t.p[0].y, t.p[1].y, t.p[2].y}),
                          std::max({t.p[0].x, t.p[1].x, t.p[2].x}), std::max({t.p[0].y, t.p[1].y, t.p[2].y})};
                t.clip = clip;
                scene.tris.push_back(t);
                scene.index(scene.tris.size() - 1);
                k += 3;
            }
        }
    }
    return scene;
}

std::string hex(const ImVec4& c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "#%06X", unsigned(mc::ui::rgb24(c)));
    return buf;
}

std::string ratioText(float r) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.2f:1", double(r));
    return buf;
}

// Contrast of a control drawn inside `shape`: the colour at each point with
// everything drawn, against the colour there without the triangles that lie
// inside the shape (child windows share their parent's draw list, so the
// shape alone tells the control's own). The best point counts.
std::optional<float> controlContrast(const Scene& scene, const Box& shape, const std::vector<ImVec2>& points) {
    auto own = [&](std::size_t i) { return inside(scene.tris[i].bbox, shape); };
    std::optional<float> best;
    for (ImVec2 pt : points) {
        const auto with = scene.sample(pt, scene.tris.size());
        const auto without = scene.sample(pt, scene.tris.size(), own);
        if (!with || !without) continue;
        const float r = mc::ui::contrastRatio(*with, *without);
        if (!best || r > *best) best = r;
    }
    return best;
}

bool isNav(const Widget& w) { return w.kind == "nav" || w.kind == "nav-active"; }

} // namespace

std::vector<std::string> layoutFaults(const WidgetRegistry& registry, ImVec2 display, const CheckOptions& options) {
    std::vector<std::string> faults;
    std::set<std::string> seen;
    // one line per fault: key says what counts as the same one
    auto add = [&](std::string text, std::string key = {}) {
        if (seen.insert(key.empty() ? text : key).second) faults.push_back(std::move(text));
    };
    const std::vector<Widget>& all = registry.lastFrame();
    ImGuiContext& g = *ImGui::GetCurrentContext();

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

    // The sidebar is not a list to scroll: the highlighted entry is always in
    // view, and at the default size every entry is.
    bool anyNav = false, anyActive = false;
    for (const Widget& w : all) {
        if (!isNav(w)) continue;
        anyNav = true;
        const bool active = w.kind == "nav-active";
        anyActive = anyActive || active;
        if (!active && !options.sidebarInView) continue;
        const Box r = boxOf(w.min, w.max);
        const Box shown = intersect(intersect(r, w.windows.empty() ? r : boxOf(w.windows.front().clip)),
                                    Box{0, 0, display.x, display.y});
        if (!inside(r, shown))
            add(std::string(active ? "highlighted sidebar entry" : "sidebar entry") + " out of view: " + name(w) +
                ", visible part " + fmt(shown));
    }
    if (anyNav && !anyActive) add("no sidebar entry is highlighted");

    // A window of its own (a panel, a popup, a dialog, a tooltip) stays on the display.
    for (ImGuiWindow* win : g.Windows) {
        if (!win->Active || win->Hidden || (win->Flags & ImGuiWindowFlags_ChildWindow)) continue;
        const Box r = boxOf(win->Rect().Min, win->Rect().Max);
        if (r.w() < 1 || r.h() < 1) continue;
        if (!inside(r, Box{0, 0, display.x, display.y}))
            add(std::string("window leaves the display: ") + win->Name + " " + fmt(r));
    }

    // A child window (a card, a list) out of reach hides every widget in it:
    // ImGui skips drawing them, so they are never reported.
    for (ImGuiWindow* win : g.Windows) {
        if (!win->Active || !(win->Flags & ImGuiWindowFlags_ChildWindow) ||
            (win->Flags & (ImGuiWindowFlags_Popup | ImGuiWindowFlags_Tooltip)) || !win->ParentWindow)
            continue;
        Widget w;
        w.kind = "window";
        w.label = win->Name;
        w.min = win->Rect().Min;
        w.max = win->Rect().Max;
        for (const ImGuiWindow* p = win->ParentWindow; p;
             p = (p->Flags & ImGuiWindowFlags_ChildWindow) ? p->ParentWindow : nullptr)
            w.windows.push_back({p->Name, p->InnerRect.ToVec4(), p->InnerClipRect.ToVec4(), p->ScrollbarX, p->ScrollbarY});
        if (w.max.x - w.min.x < 1 || w.max.y - w.min.y < 1) continue;
        const bool x = reachable(w, display, 0), y = reachable(w, display, 1);
        if (!x || !y)
            add(std::string("window out of reach (") + (!x && !y ? "x and y" : !x ? "x" : "y") + "): " + win->Name +
                " " + fmt(boxOf(w.min, w.max)));
        // A list that scrolls shows at least one whole row: its rows are the
        // bands where the widgets and lines drawn in it overlap in height, and
        // the least of them must fit. A page of sections scrolls as a page: the
        // widgets in its cards are their own windows' rows, and what holds less
        // than two such bands, such as a page of two columns, is no list.
        if (win->ScrollMax.y <= 0) continue;
        std::vector<std::pair<float, float>> spans;
        for (const auto* list : {&all, &registry.lastTexts()})
            for (const Widget& item : *list)
                if (!item.windows.empty() && item.windows.front().name == win->Name)
                    spans.emplace_back(item.min.y, item.max.y);
        std::sort(spans.begin(), spans.end());
        float row = 0;
        for (std::size_t i = 0; i < spans.size();) {
            float top = spans[i].first, bottom = spans[i].second;
            for (++i; i < spans.size() && spans[i].first < bottom - kSlack; ++i) bottom = std::max(bottom, spans[i].second);
            row = row > 0 ? std::min(row, bottom - top) : bottom - top;
        }
        const float shown = win->InnerRect.GetHeight();
        if (row > 0 && win->ContentSize.y >= 2 * row - kSlack && shown + kSlack < row) {
            char buf[64];
            std::snprintf(buf, sizeof buf, " shows %.0f px of a %.0f px row", double(shown), double(row));
            std::string list = win->Name;
            list = list.substr(list.rfind('/') == std::string::npos ? 0 : list.rfind('/') + 1);
            add("list without a whole row: " + list + " " + fmt(boxOf(w.min, w.max)) + buf);
        }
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

    // A line of text laid out under a control: it is drawn beneath the button,
    // or would be once it is long enough.
    static const std::set<std::string> kControls{"button", "iconButton", "toggle", "checkbox", "pill", "menu",
                                                 "segment", "slider", "input", "link"};
    for (const Widget& t : registry.lastTexts()) {
        if (t.kind.rfind("line", 0) != 0 || t.label.empty()) continue;
        const Box line = visible(t);
        if (line.empty()) continue;
        for (const Widget& w : all)
            if (w.root == t.root && kControls.count(w.kind) && !intersect(line, visible(w)).empty())
                add("text under " + name(w) + ": " + name(t), "under " + name(w));
    }

    // A name cut to a width that leaves nothing of it (a few letters at most).
    for (const Widget& t : registry.lastTexts()) {
        const Box r = boxOf(t.min, t.max);
        if (t.label.empty() || visible(t).empty()) continue;
        if (r.w() < 1 || (t.kind == "line-cut" && r.w() < 3 * r.h()))
            add("text cut to nothing: " + name(t));
    }

    const Scene scene = sceneOfFrame();
    const std::vector<Glyph>& glyphs = scene.glyphs;
    for (const Glyph& gl : glyphs) {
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

    // Text over text: glyphs of one top-level window that cover each other,
    // other than neighbours of one line.
    {
        std::unordered_map<std::uint64_t, std::vector<std::size_t>> cells;
        for (std::size_t i = 0; i < glyphs.size(); ++i) {
            const Box& q = glyphs[i].quad;
            if (q.empty()) continue;
            cells[keyOf(int(std::floor((q.x0 + q.x1) / 2 / kCell)), int(std::floor((q.y0 + q.y1) / 2 / kCell)))].push_back(i);
        }
        for (std::size_t i = 0; i < glyphs.size(); ++i) {
            const Glyph& a = glyphs[i];
            if (a.quad.empty()) continue;
            const int cx = int(std::floor((a.quad.x0 + a.quad.x1) / 2 / kCell));
            const int cy = int(std::floor((a.quad.y0 + a.quad.y1) / 2 / kCell));
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const auto it = cells.find(keyOf(cx + dx, cy + dy));
                    if (it == cells.end()) continue;
                    for (std::size_t j : it->second) {
                        if (j <= i) continue;
                        const Glyph& b = glyphs[j];
                        if (b.root != a.root) continue;
                        if (b.list == a.list && (b.index == a.index + 1 || a.index == b.index + 1)) continue;
                        const Box o = intersect(a.quad, b.quad);
                        if (o.w() <= 0 || o.h() <= 0) continue;
                        const float smaller = std::min(a.quad.w() * a.quad.h(), b.quad.w() * b.quad.h());
                        if (o.w() * o.h() < 0.3f * smaller) continue;
                        add("text drawn over text at " + fmt(a.quad) + " and " + fmt(b.quad) + " in " + a.window +
                                (a.window == b.window ? std::string() : " / " + b.window),
                            "over " + a.window + b.window + std::to_string(int(a.quad.y0 / 8)));
                    }
                }
        }
    }

    // Contrast: each glyph against what was drawn under it before it.
    for (const Glyph& gl : glyphs) {
        if (gl.colour.w < 0.05f || gl.quad.empty()) continue;
        // a disabled control's label is faded, yet reads by the control floor
        bool disabled = false;
        for (const Widget& w : all)
            if (!w.enabled && w.root == gl.root && inside(gl.quad, boxOf(w.min, w.max))) disabled = true;
        const auto bg = scene.sample(ImVec2((gl.quad.x0 + gl.quad.x1) / 2, (gl.quad.y0 + gl.quad.y1) / 2), gl.before);
        if (!bg) continue;
        const float ratio = mc::ui::contrastRatio(mc::ui::over(gl.colour, *bg), *bg);
        // text on an accent fill is white unless white is under 3:1 there: the floor the palette promises
        auto same = [](const ImVec4& a, const ImVec4& b) {
            return std::abs(a.x - b.x) + std::abs(a.y - b.y) + std::abs(a.z - b.z) < 3.0f / 255;
        };
        const mc::ui::Palette& pal = mc::ui::palette();
        const bool onAccentFill =
            same(gl.colour, pal.onAccent) && (same(*bg, pal.accent) || same(*bg, pal.accentHover));
        // the dim level marks placeholders (an input's hint, an empty list's glyph) and disabled text
        const bool dimMark = same(gl.colour, pal.textDim);
        const float need =
            gl.icon || onAccentFill || dimMark || disabled ? mc::ui::kControlContrast : mc::ui::kTextContrast;
        if (ratio < need - 0.05f)
            add(std::string("low contrast ") + ratioText(ratio) + " (needs " + ratioText(need) + ") of " +
                    (disabled ? "disabled " : "") + (gl.icon ? "an icon " : "text ") + hex(gl.colour) + " on " +
                    hex(*bg) + " at " + fmt(gl.quad) + " in " + gl.window,
                "contrast " + gl.window + hex(gl.colour));  // one line per colour: a gradient is one fault
    }

    // Controls: a scroll bar's grab against its track, a checkbox's box against what it sits on.
    // windows under an open modal lie behind its dimming: no one scrolls them then
    ImGuiWindow* const modal = ImGui::GetTopMostPopupModal();
    for (ImGuiWindow* win : g.Windows) {
        if (!win->Active || win->Hidden || !win->ScrollbarY) continue;
        if (modal && win->RootWindow != modal->RootWindow) continue;
        const ImRect track = ImGui::GetWindowScrollbarRect(win, ImGuiAxis_Y);
        const Box shape{track.Min.x - 1, track.Min.y - 1, track.Max.x + 1, track.Max.y + 1};
        Box grab{1e9f, 1e9f, -1e9f, -1e9f};
        for (const Tri& t : scene.tris)
            if (inside(t.bbox, shape)) {
                grab = {std::min(grab.x0, t.bbox.x0), std::min(grab.y0, t.bbox.y0), std::max(grab.x1, t.bbox.x1),
                        std::max(grab.y1, t.bbox.y1)};
            }
        if (grab.x1 <= grab.x0) continue;
        // the grab where the toolkit puts it: the middle of everything drawn in the
        // track can miss it (a short grab at one end, a glyph's quad at the other)
        const float trackH = track.GetHeight();
        const float contents = win->ContentSize.y + win->WindowPadding.y * 2;
        const float grabH = std::clamp(trackH * win->InnerRect.GetHeight() / std::max(contents, 1.0f),
                                       g.Style.GrabMinSize, trackH);
        const float along = win->ScrollMax.y > 0 ? win->Scroll.y / win->ScrollMax.y : 0.0f;
        // judged by the part of the grab in view: a list reaching past its parent's edge is cut there
        const float top = track.Min.y + along * (trackH - grabH);
        const float y0 = std::max(top, win->OuterRectClipped.Min.y), y1 = std::min(top + grabH, win->OuterRectClipped.Max.y);
        if (y1 - y0 < 4) continue;
        const float mx = (track.Min.x + track.Max.x) / 2, my = (y0 + y1) / 2;
        const auto ratio = controlContrast(scene, shape, {ImVec2(mx, my)});
        if (ratio && *ratio < mc::ui::kControlContrast - 0.05f)
            add("low contrast " + ratioText(*ratio) + " (needs " + ratioText(mc::ui::kControlContrast) +
                    ") of the scroll bar of " + win->Name + " " + fmt(grab),
                "scrollbar " + std::string(win->Name));
    }
    for (const Widget& w : all) {
        if (w.kind != "checkbox" || w.windows.empty()) continue;
        const float side = w.max.y - w.min.y;
        const Box box{w.min.x - 1, w.min.y - 1, w.min.x + side + 1, w.max.y + 1};
        // a box half scrolled out of its list is judged by the part in view
        const Box seen = intersect(boxOf(w.min, w.max), boxOf(w.windows.front().clip));
        if (seen.h() < 4) continue;
        const float my = (seen.y0 + seen.y1) / 2;
        const auto ratio = controlContrast(scene, box,
                                           {ImVec2(w.min.x + 0.5f, my), ImVec2(w.min.x + 1.5f, my), ImVec2(w.min.x + 3, my)});
        if (ratio && *ratio < mc::ui::kControlContrast - 0.05f)
            add("low contrast " + ratioText(*ratio) + " (needs " + ratioText(mc::ui::kControlContrast) + ") of " +
                    name(w),
                "checkbox " + w.windows.front().name);
    }
    return faults;
}

} // namespace mc::test::ui

