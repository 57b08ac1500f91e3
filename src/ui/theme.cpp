#include "ui/theme.h"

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
    c[ImGuiCol_ScrollbarGrab] = withAlpha(p.text, 0.12f);
    c[ImGuiCol_ScrollbarGrabHovered] = withAlpha(p.text, 0.22f);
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
    p.accent = a;
    p.accentHover = ImVec4(a.x + (1 - a.x) * 0.15f, a.y + (1 - a.y) * 0.15f, a.z + (1 - a.z) * 0.15f,
                           a.w + (1 - a.w) * 0.15f);
    p.onAccent = ImVec4(1, 1, 1, 1);
    p.accentSoft = ImVec4(a.x, a.y, a.z, col.softAlpha);
    p.success = rgb(76, 195, 138); p.warning = rgb(240, 167, 58);
    p.danger = rgb(232, 93, 117); p.info = rgb(78, 168, 245);
    p.input = col.input; p.inputHover = col.inputHover; p.overlay = col.overlay;
    p.dark = col.dark;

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

} // namespace mc::ui
