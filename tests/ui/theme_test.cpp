#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "support/ui/harness.h"
#include "ui/motion.h"
#include "ui/theme.h"

namespace {

using mc::ui::palette;

ImVec4 rgb(float r, float g, float b, float a = 1) { return {r / 255, g / 255, b / 255, a}; }

void expectColour(const ImVec4& got, const ImVec4& want) {
    EXPECT_NEAR(got.x, want.x, 1e-5);
    EXPECT_NEAR(got.y, want.y, 1e-5);
    EXPECT_NEAR(got.z, want.z, 1e-5);
    EXPECT_NEAR(got.w, want.w, 1e-5);
}

TEST(Theme, TablesInOrder) {
    ASSERT_EQ(mc::ui::themes().size(), 4u);
    EXPECT_EQ(mc::ui::themes()[0].id, "dark");
    EXPECT_EQ(mc::ui::themes()[3].label, "Светлая");
    ASSERT_EQ(mc::ui::accents().size(), 7u);
    EXPECT_EQ(mc::ui::accents()[0].id, "violet");
    EXPECT_EQ(mc::ui::accents()[4].label, "Янтарный");
    expectColour(mc::ui::accents()[6].colour, rgb(239, 68, 68));
}

TEST(Theme, PaletteColumnsAndFallbacks) {
    mc::test::ui::Harness h;
    struct Case {
        const char* theme;
        ImVec4 bg, border, overlay;
        bool dark;
    };
    const Case cases[] = {
        {"dark", rgb(17, 19, 24), rgb(255, 255, 255, 0.07f), rgb(0, 0, 0, 0.55f), true},
        {"midnight", rgb(11, 16, 32), rgb(255, 255, 255, 0.06f), rgb(0, 0, 0, 0.55f), true},
        {"graphite", rgb(22, 22, 22), rgb(255, 255, 255, 0.06f), rgb(0, 0, 0, 0.55f), true},
        {"light", rgb(244, 245, 249), rgb(0, 0, 0, 0.08f), rgb(16, 18, 26, 0.45f), false},
        // exact, case-sensitive ids; anything else is the dark column
        {"Dark", rgb(17, 19, 24), rgb(255, 255, 255, 0.07f), rgb(0, 0, 0, 0.55f), true},
        {"LIGHT", rgb(17, 19, 24), rgb(255, 255, 255, 0.07f), rgb(0, 0, 0, 0.55f), true},
        {"", rgb(17, 19, 24), rgb(255, 255, 255, 0.07f), rgb(0, 0, 0, 0.55f), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.theme);
        mc::ui::applyTheme(c.theme, "violet", 1.0f);
        expectColour(palette().bg, c.bg);
        expectColour(palette().border, c.border);
        expectColour(palette().overlay, c.overlay);
        EXPECT_EQ(palette().dark, c.dark);
        expectColour(ImGui::GetStyle().Colors[ImGuiCol_WindowBg], c.bg);
    }
    mc::ui::applyTheme("dark", "violet", 1.0f);
    const ImVec4 violet = palette().accent;
    for (const char* accent : {"nope", "", "Violet"}) {
        mc::ui::applyTheme("dark", accent, 1.0f);
        expectColour(palette().accent, violet);
    }
}

TEST(Theme, AccentArithmetic) {
    mc::test::ui::Harness h;
    // fills are exactly the chosen accent in every theme; text drawn in the accent is a shade of its own
    for (const auto& theme : mc::ui::themes())
        for (const auto& accent : mc::ui::accents()) {
            SCOPED_TRACE(theme.id + " " + accent.id);
            mc::ui::applyTheme(theme.id, accent.id, 1.0f);
            const ImVec4 a = accent.colour;
            expectColour(palette().accent, a);
            expectColour(palette().accentHover,
                         ImVec4(a.x + (1 - a.x) * 0.15f, a.y + (1 - a.y) * 0.15f, a.z + (1 - a.z) * 0.15f, 1));
            expectColour(palette().accentSoft, ImVec4(a.x, a.y, a.z, theme.id == "light" ? 0.12f : 0.16f));
            expectColour(ImGui::GetStyle().Colors[ImGuiCol_CheckMark], a);
            expectColour(ImGui::GetStyle().Colors[ImGuiCol_SliderGrab], a);
        }
    // white on the fill, but for the accents white cannot be read on at all (under 3:1)
    struct OnAccent {
        const char* accent;
        bool white;
    };
    for (const OnAccent& c : {OnAccent{"violet", true}, OnAccent{"blue", true}, OnAccent{"rose", true},
                              OnAccent{"red", true}, OnAccent{"cyan", false}, OnAccent{"green", false},
                              OnAccent{"amber", false}}) {
        mc::ui::applyTheme("dark", c.accent, 1.0f);
        expectColour(palette().onAccent, c.white ? ImVec4(1, 1, 1, 1) : rgb(16, 18, 26));
    }
    // amber text on the light theme is a darker amber, the fill stays amber
    mc::ui::applyTheme("light", "amber", 1.0f);
    const ImVec4 t = palette().accentText;
    EXPECT_LT(t.x, 245 / 255.0f);
    EXPECT_NEAR(t.y / t.x, 158.0f / 245, 1e-2);  // the same hue
    mc::ui::applyTheme("dark", "amber", 1.0f);
    expectColour(palette().accentText, rgb(245, 158, 11));  // reads already: kept
}

// Secondary and tertiary text keep the table's levels where they read, and
// stay three levels apart from the main text.
TEST(Theme, MutedAndDimKeepTheTable) {
    mc::test::ui::Harness h;
    struct Case {
        const char* theme;
        ImVec4 muted, dim;
    };
    for (const Case& c : {Case{"dark", rgb(139, 143, 163), rgb(95, 99, 120)},
                          Case{"midnight", rgb(141, 150, 184), rgb(95, 104, 138)},
                          Case{"graphite", rgb(154, 154, 154), rgb(108, 108, 108)},
                          Case{"light", rgb(93, 97, 117), rgb(140, 144, 163)}}) {
        for (const auto& accent : mc::ui::accents()) {
            SCOPED_TRACE(std::string(c.theme) + " " + accent.id);
            mc::ui::applyTheme(c.theme, accent.id, 1.0f);
            const mc::ui::Palette& p = palette();
            const auto surfaces = mc::ui::textSurfaces(p);
            // the table's colour where it reads on every text surface, else the
            // nearest one on the way to the main text that does
            struct Level {
                ImVec4 got, table;
                float floor;
            };
            for (const Level& l : {Level{p.textMuted, c.muted, mc::ui::kTextContrast},
                                   Level{p.textDim, c.dim, mc::ui::kControlContrast}}) {
                auto reads = [&](const ImVec4& v) {
                    for (const ImVec4& s : surfaces)
                        if (mc::ui::contrastRatio(v, s) < l.floor) return false;
                    return true;
                };
                EXPECT_TRUE(reads(l.got)) << mc::ui::rgb24(l.got);
                if (reads(l.table)) {
                    expectColour(l.got, l.table);
                    continue;
                }
                // on the line from the table's colour to the text, and no further than a step past the floor
                const float t = (l.got.x - l.table.x + l.got.y - l.table.y + l.got.z - l.table.z) /
                                (p.text.x - l.table.x + p.text.y - l.table.y + p.text.z - l.table.z);
                expectColour(l.got, mc::ui::lerpColor(l.table, p.text, t));
                EXPECT_FALSE(reads(mc::ui::lerpColor(l.table, p.text, t - 0.05f))) << t;
            }
            // three levels apart
            const float text = mc::ui::contrastRatio(p.text, p.bg), muted = mc::ui::contrastRatio(p.textMuted, p.bg),
                        dim = mc::ui::contrastRatio(p.textDim, p.bg);
            EXPECT_GT(text, muted + 2.0f);
            EXPECT_GT(muted, dim + 1.0f);
        }
        // where it reads as it is, it is the table's own
        mc::ui::applyTheme(c.theme, "violet", 1.0f);
        if (std::string(c.theme) == "midnight" || std::string(c.theme) == "graphite")
            expectColour(palette().textMuted, c.muted);
    }
}

TEST(Theme, StyleColoursOutsideTheTable) {
    mc::test::ui::Harness h;
    // colours 1.86 names differently, and those outside the table keep the dark preset
    ImGuiStyle preset;
    mc::ui::applyTheme("light", "violet", 1.0f);
    expectColour(ImGui::GetStyle().Colors[ImGuiCol_TabActive], palette().accentSoft);
    expectColour(ImGui::GetStyle().Colors[ImGuiCol_NavHighlight], palette().accent);
    expectColour(ImGui::GetStyle().Colors[ImGuiCol_PlotLinesHovered], preset.Colors[ImGuiCol_PlotLinesHovered]);
    expectColour(ImGui::GetStyle().Colors[ImGuiCol_TitleBgCollapsed], preset.Colors[ImGuiCol_TitleBgCollapsed]);
}

TEST(Theme, ScaleDoesNotCompound) {
    mc::test::ui::Harness h;
    mc::ui::applyTheme("dark", "violet", 1.5f);
    EXPECT_FLOAT_EQ(ImGui::GetStyle().FramePadding.x, 18.0f);
    EXPECT_FLOAT_EQ(ImGui::GetStyle().ItemSpacing.y, 15.0f);
    mc::ui::applyTheme("dark", "violet", 1.0f);
    EXPECT_FLOAT_EQ(ImGui::GetStyle().FramePadding.x, 12.0f);
    EXPECT_FLOAT_EQ(ImGui::GetStyle().ChildRounding, 12.0f);
    EXPECT_FLOAT_EQ(ImGui::GetStyle().DisabledAlpha, 0.45f);
    EXPECT_FLOAT_EQ(mc::ui::scaled(10), 10.0f);
}

TEST(Theme, ColourHelpers) {
    EXPECT_EQ(mc::ui::rgb24(ImVec4(1, 0.5f, 0, 1)), (255 << 16) | (127 << 8));
    const ImVec4 l = mc::ui::lerpColor(ImVec4(0, 0, 0, 0), ImVec4(1, 1, 1, 1), 1.5f);  // t is not clamped
    EXPECT_FLOAT_EQ(l.x, 1.5f);
    const ImVec4 a = mc::ui::withAlpha(ImVec4(0.1f, 0.2f, 0.3f, 1), 0.25f);
    EXPECT_FLOAT_EQ(a.w, 0.25f);
    EXPECT_EQ(mc::ui::colorU32(ImVec4(1, 0, 0, 1), 0.5f), IM_COL32(255, 0, 0, 128));
}

// Text colours read on every surface of their theme, with every accent; a
// scroll bar's grab and a checkbox's outline stand out from what they sit on.
TEST(Theme, ContrastOfTextAndControls) {
    mc::test::ui::Harness h;
    for (const auto& theme : mc::ui::themes())
        for (const auto& accent : mc::ui::accents()) {
            SCOPED_TRACE(theme.id + " " + accent.id);
            mc::ui::applyTheme(theme.id, accent.id, 0.75f);
            const mc::ui::Palette& p = palette();
            const auto surfaces = mc::ui::textSurfaces(p);
            auto rows = surfaces;  // and a hovered or pressed row's accent tint, for status colours
            for (const ImVec4& s : {p.bg, p.card, p.cardHover})
                rows.push_back(mc::ui::over(mc::ui::withAlpha(p.accent, 0.3f), s));
            for (const ImVec4& s : rows)
                for (const ImVec4& t : {p.text, p.danger, p.success, p.warning, p.info})
                    EXPECT_GE(mc::ui::contrastRatio(t, s), mc::ui::kTextContrast)
                        << mc::ui::rgb24(t) << " on " << mc::ui::rgb24(s);
            for (const ImVec4& s : surfaces) {
                EXPECT_GE(mc::ui::contrastRatio(p.textMuted, s), mc::ui::kTextContrast) << mc::ui::rgb24(s);
                EXPECT_GE(mc::ui::contrastRatio(p.textDim, s), mc::ui::kControlContrast) << mc::ui::rgb24(s);
                EXPECT_GE(mc::ui::contrastRatio(p.accentText, s), mc::ui::kTextContrast) << mc::ui::rgb24(s);
            }
            EXPECT_GE(mc::ui::contrastRatio(p.onAccent, p.accent), mc::ui::kControlContrast);
            const ImVec4 grab = ImGui::GetStyle().Colors[ImGuiCol_ScrollbarGrab];
            for (const ImVec4& s : {p.bg, p.sidebar, p.card})
                EXPECT_GE(mc::ui::contrastRatio(mc::ui::over(grab, s), s), mc::ui::kControlContrast);
            for (const ImVec4& s : {p.card, p.cardHover, mc::ui::over(p.accentSoft, p.card)})
                EXPECT_GE(mc::ui::contrastRatio(p.controlEdge, s), mc::ui::kControlContrast);
        }
}

TEST(Theme, ContrastArithmetic) {
    EXPECT_NEAR(mc::ui::contrastRatio(ImVec4(0, 0, 0, 1), ImVec4(1, 1, 1, 1)), 21.0f, 1e-3);
    EXPECT_NEAR(mc::ui::contrastRatio(rgb(118, 118, 118), ImVec4(1, 1, 1, 1)), 4.54f, 0.01f);  // the WCAG's own example
    EXPECT_FLOAT_EQ(mc::ui::contrastRatio(rgb(50, 60, 70), rgb(50, 60, 70)), 1.0f);
    const ImVec4 half = mc::ui::over(ImVec4(1, 1, 1, 0.5f), ImVec4(0, 0, 0, 1));
    EXPECT_FLOAT_EQ(half.x, 0.5f);
    EXPECT_FLOAT_EQ(half.w, 1.0f);
}

} // namespace
