#include "ui/theme.h"

#include <algorithm>
#include <cmath>

#include "ui/fonts.h"
#include "ui/motion.h"

namespace mc::ui {
namespace {

Palette g_palette{};  // all zero, dark, until the first applyTheme

ImVec4 rgb(float r, float g, float b, float a = 1.0f) { return {r / 255.0f, g / 255.0f, b / 255.0f, a}; }

struct Column {
    ImVec4 bg, sidebar, card, cardHover, cardActive, border, borderStrong, text, textMuted, textDim;
    ImVec4 input, inputHover, overlay;
    float softAlpha;
    bool dark;
};

Column column(const std::string& theme) {
    if (theme == "light")
        return {rgb(244, 245, 249), rgb(255, 255, 255), rgb(255, 255, 255), rgb(247, 247, 252), rgb(238, 238, 248),
                rgb(0, 0, 0, 0.08f), rgb(0, 0, 0, 0.16f), rgb(28, 29, 38), rgb(93, 97, 117), rgb(140, 144, 163),
                rgb(238, 240, 245), rgb(230, 232, 240), rgb(16, 18, 26, 0.45f), 0.12f, false};
    if (theme == "midnight")
        return {rgb(11, 16, 32), rgb(14, 20, 40), rgb(19, 26, 51), rgb(24, 33, 63), rgb(29, 40, 75),
                rgb(255, 255, 255, 0.06f), rgb(255, 255, 255, 0.12f), rgb(230, 233, 245), rgb(141, 150, 184),
                rgb(95, 104, 138), rgb(10, 15, 31), rgb(16, 23, 49), rgb(0, 0, 0, 0.55f), 0.16f, true};
    if (theme == "graphite")
        return {rgb(22, 22, 22), rgb(27, 27, 27), rgb(33, 33, 33), rgb(40, 40, 40), rgb(47, 47, 47),
                rgb(255, 255, 255, 0.06f), rgb(255, 255, 255, 0.12f), rgb(236, 236, 236), rgb(154, 154, 154),
                rgb(108, 108, 108), rgb(18, 18, 18), rgb(26, 26, 26), rgb(0, 0, 0, 0.55f), 0.16f, true};
    return {rgb(17, 19, 24), rgb(13, 14, 20), rgb(22, 24, 34), rgb(28, 30, 43), rgb(34, 37, 54),
            rgb(255, 255, 255, 0.07f), rgb(255, 255, 255, 0.13f), rgb(232, 230, 227), rgb(139, 143, 163),
            rgb(95, 99, 120), rgb(12, 13, 18), rgb(18, 19, 26), rgb(0, 0, 0, 0.55f), 0.16f, true};
}

// The first colour on the way from c toward `toward` that reaches the ratio
// against every surface (the table's colours are kept where they already do).
ImVec4 readable(const ImVec4& c, const ImVec4& toward, const std::vector<ImVec4>& surfaces, float ratio) {
    for (int step = 0; step <= 50; ++step) {
        const ImVec4 v = lerpColor(c, toward, float(step) / 50);
        if (std::all_of(surfaces.begin(), surfaces.end(), [&](const ImVec4& s) { return contrastRatio(v, s) >= ratio; }))
            return v;
    }
    return toward;
}

// The least alpha of c that stands out from every surface by the ratio.
float visibleAlpha(const ImVec4& c, const std::vector<ImVec4>& surfaces, float from, float ratio) {
    for (float a = from; a < 1.0f; a += 0.02f)
        if (std::all_of(surfaces.begin(), surfaces.end(),
                        [&](const ImVec4& s) { return contrastRatio(over(withAlpha(c, a), s), s) >= ratio; }))
            return a;
    return 1.0f;
}

// A small margin over the floors: colours are stored in 8 bits per channel.
constexpr float kMargin = 0.1f;

void writeStyleColours(ImGuiStyle& s, const Palette& p) {
    const ImVec4 clear(0, 0, 0, 0);
    ImVec4* c = s.Colors;
    c[ImGuiCol_Text] = p.text;
    c[ImGuiCol_TextDisabled] = p.textDim;
    c[ImGuiCol_WindowBg] = p.bg;
    c[ImGuiCol_ChildBg] = clear;
    c[ImGuiCol_PopupBg] = p.card;
    c[ImGuiCol_Border] = p.border;
    c[ImGuiCol_BorderShadow] = clear;
    c[ImGuiCol_FrameBg] = p.input;
    c[ImGuiCol_FrameBgHovered] = c[ImGuiCol_FrameBgActive] = p.inputHover;
    c[ImGuiCol_TitleBg] = c[ImGuiCol_TitleBgActive] = c[ImGuiCol_MenuBarBg] = p.sidebar;
    c[ImGuiCol_ScrollbarBg] = clear;
    // the grab must be seen on every surface a scrolled list sits on
    c[ImGuiCol_ScrollbarGrab] = scrollbarGrab(p, {p.bg, p.sidebar, p.card, p.cardHover});
    c[ImGuiCol_ScrollbarGrabHovered] = withAlpha(p.text, std::min(c[ImGuiCol_ScrollbarGrab].w + 0.1f, 1.0f));
    c[ImGuiCol_ScrollbarGrabActive] = withAlpha(p.accent, 0.6f);
    c[ImGuiCol_CheckMark] = c[ImGuiCol_SliderGrab] = p.accent;
    c[ImGuiCol_SliderGrabActive] = p.accentHover;
    c[ImGuiCol_Button] = p.cardHover;
    c[ImGuiCol_ButtonHovered] = c[ImGuiCol_ButtonActive] = p.cardActive;
    c[ImGuiCol_Header] = p.accentSoft;
    c[ImGuiCol_HeaderHovered] = withAlpha(p.accent, 0.22f);
    c[ImGuiCol_HeaderActive] = withAlpha(p.accent, 0.3f);
    c[ImGuiCol_Separator] = p.border;
    c[ImGuiCol_SeparatorHovered] = c[ImGuiCol_SeparatorActive] = p.accent;
    c[ImGuiCol_ResizeGrip] = c[ImGuiCol_ResizeGripHovered] = c[ImGuiCol_ResizeGripActive] = clear;
    c[ImGuiCol_TabHovered] = p.cardActive;
    c[ImGuiCol_Tab] = p.card;
    c[ImGuiCol_TabActive] = p.accentSoft;  // 1.86's name for the selected tab
    c[ImGuiCol_PlotLines] = c[ImGuiCol_PlotHistogram] = p.accent;
    c[ImGuiCol_TableHeaderBg] = p.card;
    c[ImGuiCol_TableBorderStrong] = c[ImGuiCol_TableBorderLight] = p.border;
    c[ImGuiCol_TableRowBg] = clear;
    c[ImGuiCol_TableRowBgAlt] = withAlpha(p.text, 0.02f);
    c[ImGuiCol_TextSelectedBg] = withAlpha(p.accent, 0.35f);
    c[ImGuiCol_DragDropTarget] = p.accent;
    c[ImGuiCol_NavHighlight] = p.accent;  // the navigation cursor in 1.86
    c[ImGuiCol_ModalWindowDimBg] = p.overlay;
    // Colours newer ImGui versions add (checkbox fill, input cursor, link text, tab
    // overlines, tree lines, unsaved marker) do not exist in 1.86 and are skipped.
}

} // namespace

ImVec4 scrollbarGrab(const Palette& p, const std::vector<ImVec4>& under) {
    return withAlpha(p.text, visibleAlpha(p.text, under, 0.12f, kControlContrast + kMargin));
}

const std::vector<ThemeInfo>& themes() {
    static const std::vector<ThemeInfo> table{
        {"dark", "Тёмная"}, {"midnight", "Полночь"}, {"graphite", "Графит"}, {"light", "Светлая"}};
    return table;
}

const std::vector<AccentInfo>& accents() {
    static const std::vector<AccentInfo> table{
        {"violet", "Фиолетовый", rgb(124, 108, 240)}, {"blue", "Синий", rgb(59, 130, 246)},
        {"cyan", "Бирюзовый", rgb(6, 182, 212)},      {"green", "Зелёный", rgb(34, 197, 94)},
        {"amber", "Янтарный", rgb(245, 158, 11)},     {"rose", "Розовый", rgb(236, 72, 153)},
        {"red", "Красный", rgb(239, 68, 68)}};
    return table;
}

const Palette& palette() { return g_palette; }

void applyTheme(const std::string& theme, const std::string& accent, float scale) {
    const Column col = column(theme);
    ImVec4 a = accents().front().colour;
    for (const auto& info : accents())
        if (info.id == accent) { a = info.colour; break; }

    Palette& p = g_palette;
    p.bg = col.bg; p.sidebar = col.sidebar; p.card = col.card; p.cardHover = col.cardHover;
    p.cardActive = col.cardActive; p.border = col.border; p.borderStrong = col.borderStrong;
    p.text = col.text; p.textMuted = col.textMuted; p.textDim = col.textDim;
    p.input = col.input; p.inputHover = col.inputHover; p.overlay = col.overlay;
    p.dark = col.dark;
    // Fills are the chosen accent itself, as the settings' swatch shows it.
    p.accent = a;
    p.accentHover = lerpColor(a, ImVec4(1, 1, 1, 1), 0.15f);
    p.accentSoft = ImVec4(a.x, a.y, a.z, col.softAlpha);
    // white on an accent fill, unless white cannot be read there at all
    p.onAccent = contrastRatio(ImVec4(1, 1, 1, 1), a) >= kControlContrast ? ImVec4(1, 1, 1, 1) : rgb(16, 18, 26);

    // Text drawn in a colour reaches the contrast floor on every surface it
    // sits on, so the colours used as text are moved apart from the fills:
    // a light theme darkens them, a dark one lightens them, only as far as needed.
    const std::vector<ImVec4> surfaces = textSurfaces(p);
    const ImVec4 away = p.dark ? ImVec4(1, 1, 1, 1) : ImVec4(0, 0, 0, 1);
    const float floor = kTextContrast + kMargin;
    // accent text also sits on the accent's own tints (a hovered or selected row, a chip)
    const std::vector<ImVec4> plain{p.bg, p.sidebar, p.card, p.cardHover, p.cardActive, p.input, p.inputHover};
    std::vector<ImVec4> tinted = surfaces;
    tinted.resize(surfaces.size() + plain.size());
    p.accentText = away;
    for (int step = 0; step <= 50; ++step) {
        const ImVec4 v = lerpColor(a, away, float(step) / 50);
        for (std::size_t i = 0; i < plain.size(); ++i)
            tinted[surfaces.size() + i] = over(withAlpha(v, 0.22f), plain[i]);
        if (std::all_of(tinted.begin(), tinted.end(), [&](const ImVec4& s) { return contrastRatio(v, s) >= floor; })) {
            p.accentText = v;
            break;
        }
    }
    // status colours also sit on a hovered or pressed row's accent tint
    std::vector<ImVec4> rows = surfaces;
    for (const ImVec4& s : plain) rows.push_back(over(withAlpha(p.accent, 0.3f), s));
    p.success = readable(rgb(76, 195, 138), away, rows, floor);
    p.warning = readable(rgb(240, 167, 58), away, rows, floor);
    p.danger = readable(rgb(232, 93, 117), away, rows, floor);
    p.info = readable(rgb(78, 168, 245), away, rows, floor);
    // Secondary and tertiary text keep the table's levels where they read
    // (muted as text, dim as the mark of what is disabled), and stay apart
    // from each other and from the main text.
    auto level = [&](const ImVec4& table, float ratio) {
        const bool reads = std::all_of(surfaces.begin(), surfaces.end(),
                                       [&](const ImVec4& s) { return contrastRatio(table, s) >= ratio; });
        return reads ? table : readable(table, p.text, surfaces, ratio + kMargin);
    };
    p.textMuted = level(p.textMuted, kTextContrast);
    p.textDim = level(p.textDim, kControlContrast);
    p.controlEdge = readable(over(p.border, p.card), p.text, {p.card, p.cardHover, over(p.accentSoft, p.card)},
                             kControlContrast + kMargin);

    ImGuiStyle& s = ImGui::GetStyle();
    s = ImGuiStyle();  // ImGui's defaults with the dark preset's colours
    s.DisabledAlpha = 0.45f;
    s.WindowPadding = ImVec2(0, 0);
    s.WindowRounding = 0;
    s.WindowBorderSize = 0;
    s.WindowTitleAlign = ImVec2(0.5f, 0.5f);
    s.ChildRounding = 12;
    s.ChildBorderSize = 0;
    s.PopupRounding = 10;
    s.PopupBorderSize = 1;
    s.FramePadding = ImVec2(12, 8);
    s.FrameRounding = 8;
    s.FrameBorderSize = 0;
    s.ItemSpacing = ImVec2(10, 10);
    s.ItemInnerSpacing = ImVec2(8, 6);
    s.ScrollbarSize = 10;
    s.ScrollbarRounding = 8;
    s.GrabMinSize = 12;
    s.GrabRounding = 8;
    s.TabRounding = 8;
    s.SelectableTextAlign = ImVec2(0, 0.5f);
    s.AntiAliasedLines = s.AntiAliasedFill = true;
    writeStyleColours(s, p);
    s.ScaleAllSizes(scale);
    setUiScale(scale);
    requestFontScale(scale);
}

ImU32 colorU32(const ImVec4& c, float alphaFactor) {
    return ImGui::ColorConvertFloat4ToU32(ImVec4(c.x, c.y, c.z, c.w * alphaFactor));
}

ImVec4 lerpColor(const ImVec4& a, const ImVec4& b, float t) {
    return ImVec4(a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t, a.w + (b.w - a.w) * t);
}

ImVec4 withAlpha(const ImVec4& c, float alpha) { return ImVec4(c.x, c.y, c.z, alpha); }

int rgb24(const ImVec4& c) {
    return (int(c.x * 255) << 16) | (int(c.y * 255) << 8) | int(c.z * 255);
}

ImVec4 over(const ImVec4& fg, const ImVec4& bg) {
    const float a = fg.w, out = a + bg.w * (1 - a);
    if (out <= 0) return ImVec4(0, 0, 0, 0);
    auto mix = [&](float f, float b) { return (f * a + b * bg.w * (1 - a)) / out; };
    return ImVec4(mix(fg.x, bg.x), mix(fg.y, bg.y), mix(fg.z, bg.z), out);
}

float contrastRatio(const ImVec4& a, const ImVec4& b) {
    auto channel = [](float c) {
        c = std::clamp(c, 0.0f, 1.0f);
        return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
    };
    auto lum = [&](const ImVec4& c) { return 0.2126f * channel(c.x) + 0.7152f * channel(c.y) + 0.0722f * channel(c.z); };
    const float la = lum(a), lb = lum(b);
    return (std::max(la, lb) + 0.05f) / (std::min(la, lb) + 0.05f);
}

namespace {
std::vector<ImVec4> g_scopedSurfaces;  // the UI thread's, like the palette
} // namespace

SurfaceScope::SurfaceScope(std::vector<ImVec4> under) : saved_(std::move(g_scopedSurfaces)) {
    g_scopedSurfaces = std::move(under);
}
SurfaceScope::~SurfaceScope() { g_scopedSurfaces = std::move(saved_); }

ImVec4 disabledLabel(const ImVec4& wanted, const ImVec4& fill) {
    const Palette& p = palette();
    std::vector<ImVec4> own;
    const std::vector<ImVec4>& surfaces = g_scopedSurfaces.empty() ? (own = textSurfaces(p)) : g_scopedSurfaces;
    const ImVec4 ink = p.dark ? ImVec4(1, 1, 1, 1) : ImVec4(0, 0, 0, 1);
    const ImVec4 from(wanted.x, wanted.y, wanted.z, 1);
    for (int step = 0; step <= 20; ++step) {
        const ImVec4 c = lerpColor(from, ink, float(step) / 20);
        bool reads = true;
        // every surface text may sit on: a hero card or a soft accent too
        for (const ImVec4& s : surfaces)
            if (contrastRatio(c, over(fill, s)) < kControlContrast + kMargin) reads = false;
        if (reads) return c;
    }
    return ink;
}

std::vector<ImVec4> textSurfaces(const Palette& p) {
    std::vector<ImVec4> out{p.bg, p.sidebar, p.card, p.cardHover, p.cardActive, p.input, p.inputHover};
    for (const ImVec4& s : {p.bg, p.sidebar, p.card}) out.push_back(over(p.accentSoft, s));
    return out;
}

} // namespace mc::ui
