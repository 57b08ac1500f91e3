#pragma once
// Themes, accents and the palette: the single source of colour of the UI.

#include <string>
#include <vector>

#include <imgui.h>

namespace mc::ui {

struct ThemeInfo {
    std::string id;
    std::string label;
};

struct AccentInfo {
    std::string id;
    std::string label;
    ImVec4 colour;
};

struct Palette {
    ImVec4 bg, sidebar, card, cardHover, cardActive, border, borderStrong;
    ImVec4 text, textMuted, textDim;
    ImVec4 accent, accentHover, onAccent, accentSoft;
    ImVec4 success, warning, danger, info;
    ImVec4 input, inputHover, overlay;
    ImVec4 controlEdge;  // the outline of a small control (a checkbox) on any surface
    // Text and glyphs drawn in the accent (links, icons, selected pills): the
    // chosen accent moved just far enough to read on every surface and on its
    // own tints. Fills keep `accent` itself.
    ImVec4 accentText;
    bool dark = true;
};

const std::vector<ThemeInfo>& themes();
const std::vector<AccentInfo>& accents();
const Palette& palette();

// Rebuilds the palette and the ImGui style of the current context from scratch
// (so scales never compound) and asks for fonts baked at the new scale.
void applyTheme(const std::string& theme, const std::string& accent, float scale);

ImU32 colorU32(const ImVec4& c, float alphaFactor = 1.0f);
ImVec4 lerpColor(const ImVec4& a, const ImVec4& b, float t);
ImVec4 withAlpha(const ImVec4& c, float alpha);
int rgb24(const ImVec4& c);

// fg laid over bg by fg's alpha; the result is opaque when bg is.
ImVec4 over(const ImVec4& fg, const ImVec4& bg);
// The contrast ratio of two opaque colours (1 to 21), as the WCAG defines it.
float contrastRatio(const ImVec4& a, const ImVec4& b);

// Every surface text sits on in the current palette, opaque.
std::vector<ImVec4> textSurfaces(const Palette& p);
// A scroll bar grab that stands out by the control floor from every surface in `under`.
ImVec4 scrollbarGrab(const Palette& p, const std::vector<ImVec4>& under);
// The label of a disabled control: `wanted` (opaque) moved toward the theme's
// ink just far enough to read by the control floor on `fill` (its alpha as
// drawn) over each surface a control sits on.
ImVec4 disabledLabel(const ImVec4& wanted, const ImVec4& fill);
// Controls drawn while one lives sit on `under` (a banner's own colours)
// instead of the palette's surfaces; their disabled labels read there.
class SurfaceScope {
public:
    explicit SurfaceScope(std::vector<ImVec4> under);
    ~SurfaceScope();
    SurfaceScope(const SurfaceScope&) = delete;
    SurfaceScope& operator=(const SurfaceScope&) = delete;

private:
    std::vector<ImVec4> saved_;
};
// Contrast floors: text, and controls and scroll bars against what they sit on.
inline constexpr float kTextContrast = 4.5f;
inline constexpr float kControlContrast = 3.0f;

} // namespace mc::ui
