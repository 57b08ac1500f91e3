#include <gtest/gtest.h>

#include <cstring>

#include <imgui_internal.h>

#include "support/ui/harness.h"
#include "ui/fonts.h"
#include "ui/lucide_icons.h"
#include "ui/motion.h"
#include "ui/theme.h"

namespace {

TEST(Fonts, AtlasHoldsIconsCyrillicAndEveryWeight) {
    mc::test::ui::Harness h;
    for (ImFont* f : {mc::ui::fontRegular, mc::ui::fontSemibold, mc::ui::fontBold, mc::ui::fontMono}) {
        ASSERT_NE(f, nullptr);
        for (ImWchar c : {ImWchar(u'Ж'), ImWchar(u'ё'), ImWchar(u'—'), ImWchar(u'…'), ImWchar('A')})
            EXPECT_NE(f->FindGlyphNoFallback(c), nullptr) << int(c);
        for (auto cp : mc::ui::iconsUsed()) EXPECT_NE(f->FindGlyphNoFallback(cp), nullptr) << std::hex << cp;
    }
    // the code points the toolkit draws by name come from the font's own table
    EXPECT_EQ(mc::ui::icon::cp::search, 0xE155);
    EXPECT_EQ(mc::ui::icon::cp::chevron_down, 0xE071);
    EXPECT_EQ(mc::ui::icon::cp::zoom_in, 0xE1B6);
    EXPECT_EQ(mc::ui::icon::count, 1539);
    EXPECT_FLOAT_EQ(mc::ui::fontRegular->FontSize, 15.0f);
}

TEST(Fonts, PushFontPicksNearestBakedSizeAndRestores) {
    mc::test::ui::Harness h;
    float inner = 0, outer = 0, after = 0, kept = 0;
    h.frame([&] {
        mc::ui::pushFont(mc::ui::fontBold, 26);
        outer = ImGui::GetFontSize();
        mc::ui::pushFont(nullptr, 13.5f);  // same face, other size
        inner = ImGui::GetFontSize();
        mc::ui::pushFont(mc::ui::fontSemibold, 0);  // other face, current size
        kept = ImGui::GetFontSize();
        mc::ui::popFont();
        mc::ui::popFont();
        after = ImGui::GetFontSize();
        mc::ui::popFont();
    });
    EXPECT_FLOAT_EQ(outer, 26.0f);
    EXPECT_FLOAT_EQ(inner, 13.5f);
    EXPECT_FLOAT_EQ(kept, 13.5f);
    EXPECT_FLOAT_EQ(after, 26.0f);  // the outer push's size comes back
    EXPECT_FALSE(mc::ui::bakedSizes(mc::ui::fontBold).empty());
}

TEST(Fonts, AtlasRebuiltAtNewScale) {
    mc::test::ui::Harness h(1.0f);
    mc::ui::applyTheme("dark", "violet", 1.5f);
    EXPECT_TRUE(mc::ui::fontsNeedRebuild());
    EXPECT_TRUE(mc::ui::rebuildFontsIfNeeded());
    EXPECT_FLOAT_EQ(mc::ui::fontRegular->FontSize, 22.5f);
    float size = 0;
    h.frame([&] { size = ImGui::GetFontSize(); });
    EXPECT_FLOAT_EQ(size, 22.5f);
    mc::ui::applyTheme("dark", "violet", 1.0f);
    EXPECT_TRUE(mc::ui::rebuildFontsIfNeeded());
    EXPECT_FALSE(mc::ui::rebuildFontsIfNeeded());
}

// The threaded builder gives the very atlas the toolkit's own builder gives:
// the same pixels, and every glyph at the same place with the same metrics.
TEST(Fonts, ThreadedBuilderBakesTheSameAtlasAsTheToolkits) {
    ImFontAtlas ours, stock;
    // An odd scale no harness uses: its shared atlas is baked again after this test.
    mc::ui::buildFonts(ours, 1.35f);
    mc::ui::buildFonts(stock, 1.35f);
    stock.FontBuilderIO = ImFontAtlasGetBuilderForStbTruetype();
    ASSERT_TRUE(stock.Build());
    unsigned char *a = nullptr, *b = nullptr;
    int aw = 0, ah = 0, bw = 0, bh = 0;
    ours.GetTexDataAsAlpha8(&a, &aw, &ah);
    stock.GetTexDataAsAlpha8(&b, &bw, &bh);
    ASSERT_EQ(aw, bw);
    ASSERT_EQ(ah, bh);
    EXPECT_EQ(std::memcmp(a, b, std::size_t(aw) * std::size_t(ah)), 0);
    ASSERT_EQ(ours.Fonts.Size, stock.Fonts.Size);
    ASSERT_GT(ours.Fonts.Size, 20);
    for (int i = 0; i < ours.Fonts.Size; ++i) {
        const ImFont& x = *ours.Fonts[i];
        const ImFont& y = *stock.Fonts[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(x.Ascent, y.Ascent);
        EXPECT_EQ(x.Descent, y.Descent);
        ASSERT_EQ(x.Glyphs.Size, y.Glyphs.Size);
        EXPECT_EQ(std::memcmp(x.Glyphs.Data, y.Glyphs.Data, sizeof(ImFontGlyph) * std::size_t(x.Glyphs.Size)), 0);
    }
}

} // namespace
