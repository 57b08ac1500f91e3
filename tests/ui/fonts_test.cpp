#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <functional>

#include <unistd.h>
#include <thread>

#include <imgui_internal.h>

#include "core/files/atomic_write.h"
#include "core/files/files.h"
#include "support/test_env.h"
#include "support/ui/harness.h"
#include "ui/font_cache.h"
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
        for (const auto& d : mc::ui::icon::drawn) EXPECT_NE(f->FindGlyphNoFallback(d.drawn), nullptr) << std::hex << d.font;
    }
    // The icons are kept below the private-use area: each face's glyph index
    // is as long as its highest code point (six bytes a code point, 21 faces).
    for (const ImFont* f : ImGui::GetIO().Fonts->Fonts) EXPECT_LT(f->IndexLookup.Size, 0x2D00);
    EXPECT_STREQ(mc::ui::icon::search, "\u2CA5");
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

void expectSameAtlas(ImFontAtlas& x, ImFontAtlas& y) {
    unsigned char *a = nullptr, *b = nullptr;
    int aw = 0, ah = 0, bw = 0, bh = 0;
    x.GetTexDataAsAlpha8(&a, &aw, &ah);
    y.GetTexDataAsAlpha8(&b, &bw, &bh);
    ASSERT_EQ(aw, bw);
    ASSERT_EQ(ah, bh);
    EXPECT_EQ(std::memcmp(a, b, std::size_t(aw) * std::size_t(ah)), 0);
    ASSERT_EQ(x.Fonts.Size, y.Fonts.Size);
    for (int i = 0; i < x.Fonts.Size; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(x.Fonts[i]->Ascent, y.Fonts[i]->Ascent);
        EXPECT_EQ(x.Fonts[i]->Descent, y.Fonts[i]->Descent);
        EXPECT_EQ(x.Fonts[i]->FontSize, y.Fonts[i]->FontSize);
        ASSERT_EQ(x.Fonts[i]->Glyphs.Size, y.Fonts[i]->Glyphs.Size);
        EXPECT_EQ(std::memcmp(x.Fonts[i]->Glyphs.Data, y.Fonts[i]->Glyphs.Data,
                              sizeof(ImFontGlyph) * std::size_t(x.Fonts[i]->Glyphs.Size)), 0);
        EXPECT_EQ(x.Fonts[i]->FindGlyph(u'Ж')->X0, y.Fonts[i]->FindGlyph(u'Ж')->X0);
    }
}

// The pixels a glyph samples, row by row.
std::string glyphPixels(ImFontAtlas& atlas, const ImFontGlyph& g) {
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    atlas.GetTexDataAsAlpha8(&px, &w, &h);
    const int x0 = int(std::lround(g.U0 * float(w))), x1 = int(std::lround(g.U1 * float(w)));
    const int y0 = int(std::lround(g.V0 * float(h))), y1 = int(std::lround(g.V1 * float(h)));
    std::string out;
    for (int y = y0; y < y1; ++y) out.append(reinterpret_cast<const char*>(px) + std::size_t(y) * std::size_t(w) + x0, std::size_t(x1 - x0));
    return out;
}

// Every font has the same glyphs with the same metrics and the same pixels,
// wherever in the texture they are kept.
void expectSameGlyphs(ImFontAtlas& x, ImFontAtlas& y) {
    ASSERT_EQ(x.Fonts.Size, y.Fonts.Size);
    for (int i = 0; i < x.Fonts.Size; ++i) {
        SCOPED_TRACE(i);
        const ImFont& a = *x.Fonts[i];
        const ImFont& b = *y.Fonts[i];
        EXPECT_EQ(a.Ascent, b.Ascent);
        EXPECT_EQ(a.Descent, b.Descent);
        EXPECT_EQ(a.FontSize, b.FontSize);
        ASSERT_EQ(a.Glyphs.Size, b.Glyphs.Size);
        int differ = 0;
        for (int g = 0; g < a.Glyphs.Size; ++g) {
            const ImFontGlyph &p = a.Glyphs[g], &q = b.Glyphs[g];
            const bool same = p.Codepoint == q.Codepoint && p.Visible == q.Visible && p.AdvanceX == q.AdvanceX &&
                              p.X0 == q.X0 && p.Y0 == q.Y0 && p.X1 == q.X1 && p.Y1 == q.Y1 &&
                              glyphPixels(x, p) == glyphPixels(y, q);
            if (!same && differ++ < 3) ADD_FAILURE() << "glyph U+" << std::hex << p.Codepoint << " differs";
        }
        EXPECT_EQ(differ, 0);
    }
}

// The threaded builder gives the glyphs the toolkit's own builder gives: the
// same metrics and pixels, each glyph several faces take from one font at one
// size (the icons, the fallback) kept once, so the texture is smaller.
TEST(Fonts, ThreadedBuilderBakesTheSameGlyphsAsTheToolkits) {
    ImFontAtlas ours, stock;
    // An odd scale no harness uses: its shared atlas is baked again after this test.
    mc::ui::buildFonts(ours, 1.35f);
    mc::ui::buildFonts(stock, 1.35f);
    stock.FontBuilderIO = ImFontAtlasGetBuilderForStbTruetype();
    ASSERT_TRUE(stock.Build());
    ASSERT_GT(ours.Fonts.Size, 20);
    // the toolkit keeps the icons at the font's own code points, ours where their strings point
    for (ImFont* f : stock.Fonts)
        for (ImFontGlyph& g : f->Glyphs)
            for (const auto& d : mc::ui::icon::drawn)
                if (g.Codepoint == d.font) g.Codepoint = d.drawn;
    expectSameGlyphs(ours, stock);
    EXPECT_LT(std::int64_t(ours.TexWidth) * ours.TexHeight, std::int64_t(stock.TexWidth) * stock.TexHeight * 9 / 10);
}

// A start after the first reads the baked atlas back: the same atlas, while a
// damaged or foreign file is baked again and replaced.
TEST(Fonts, AtlasReadBackFromTheCacheIsTheBakedOne) {
    mc::test::TempDir dir;
    mc::ui::fontcache::setDir(dir.path());
    struct Off {
        ~Off() { mc::ui::fontcache::setDir({}); }
    } off;
    ImFontAtlas baked;
    mc::ui::buildFonts(baked, 1.2f);
    const auto file = mc::ui::fontcache::fileFor(&baked);
    for (int i = 0; i < 500 && !std::filesystem::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(file));
    const std::string bytes = mc::util::readFile(file, 256u << 20).value();
    EXPECT_EQ(bytes, mc::ui::fontcache::serialize(&baked));

    // a file written for an atlas with one pixel marked gives that atlas
    const std::size_t pixel = std::size_t(baked.TexHeight / 2) * std::size_t(baked.TexWidth) + std::size_t(baked.TexWidth / 2);
    baked.TexPixelsAlpha8[pixel] = static_cast<unsigned char>(~baked.TexPixelsAlpha8[pixel]);
    ASSERT_TRUE(mc::util::writeFileAtomic(file, mc::ui::fontcache::serialize(&baked)));
    baked.TexPixelsAlpha8[pixel] = static_cast<unsigned char>(~baked.TexPixelsAlpha8[pixel]);
    ImFontAtlas fromFile;
    mc::ui::buildFonts(fromFile, 1.2f);
    ASSERT_EQ(fromFile.TexWidth, baked.TexWidth);
    EXPECT_EQ(fromFile.TexPixelsAlpha8[pixel], static_cast<unsigned char>(~baked.TexPixelsAlpha8[pixel]));
    fromFile.TexPixelsAlpha8[pixel] = baked.TexPixelsAlpha8[pixel];
    expectSameAtlas(baked, fromFile);

    // cut short: baked again, the same atlas
    ASSERT_TRUE(mc::util::writeFileAtomic(file, bytes.substr(0, bytes.size() / 2)));
    ImFontAtlas again;
    mc::ui::buildFonts(again, 1.2f);
    expectSameAtlas(baked, again);
    // another scale is another file
    ImFontAtlas other;
    mc::ui::buildFonts(other, 1.1f);
    EXPECT_NE(mc::ui::fontcache::fileFor(&other), file);
}

// Every value the toolkit takes from the file unchecked is checked first: a
// file damaged after it was written, or written with values out of range
// (a code point sizing a lookup table, a rectangle outside the pixels), is
// not used. A small atlas of the toolkit's own font keeps this quick.
TEST(Fonts, DamagedOrOutOfRangeCacheIsNotUsed) {
    mc::test::TempDir dir;
    mc::ui::fontcache::setDir(dir.path());
    struct Off {
        ~Off() { mc::ui::fontcache::setDir({}); }
    } off;
    ImFontAtlas baked;
    baked.AddFontDefault();
    ASSERT_TRUE(baked.Build());
    ASSERT_GT(baked.Fonts[0]->Glyphs.Size, 5);
    ASSERT_GT(baked.CustomRects.Size, 0);
    const auto file = mc::ui::fontcache::fileFor(&baked);
    const std::string sound = mc::ui::fontcache::serialize(&baked);
    auto loads = [&](const std::string& content) {
        EXPECT_TRUE(mc::util::writeFileAtomic(file, content));
        ImFontAtlas fresh;
        fresh.AddFontDefault();
        ImFontAtlasBuildInit(&fresh);  // as the builder does before asking the cache
        return mc::ui::fontcache::load(&fresh);
    };
    auto withGlyph = [&](const std::function<void(ImFontGlyph&)>& change) {
        ImFontGlyph& g = baked.Fonts[0]->Glyphs[5];
        const ImFontGlyph saved = g;
        change(g);
        std::string out = mc::ui::fontcache::serialize(&baked);
        g = saved;
        return out;
    };
    auto withRect = [&](int x) {
        const unsigned short saved = baked.CustomRects[0].X;
        baked.CustomRects[0].X = static_cast<unsigned short>(x);
        std::string out = mc::ui::fontcache::serialize(&baked);
        baked.CustomRects[0].X = saved;
        return out;
    };
    std::string flipped = sound;
    flipped[sound.size() / 2] = char(~flipped[sound.size() / 2]);
    EXPECT_TRUE(loads(sound));
    const struct {
        const char* label;
        std::string content;
    } damaged[] = {
        {"cut short", sound.substr(0, sound.size() - 1)},
        {"one byte flipped after writing", flipped},
        {"code point past the table", withGlyph([](ImFontGlyph& g) { g.Codepoint = 0x3FFFFFFF; })},
        {"advance not a number", withGlyph([](ImFontGlyph& g) { g.AdvanceX = std::nanf(""); })},
        {"texture coordinate outside", withGlyph([](ImFontGlyph& g) { g.U1 = 7.0f; })},
        {"huge position", withGlyph([](ImFontGlyph& g) { g.Y1 = 1e30f; })},
        {"rectangle outside the texture", withRect(baked.TexWidth - 1)},
    };
    for (const auto& c : damaged) {
        SCOPED_TRACE(c.label);
        EXPECT_FALSE(loads(c.content));
    }
}

// A write cut short by an exit leaves a temporary file: the next start removes
// it (a live process's own write is left alone).
TEST(Fonts, LeftoversOfTheAtlasWriterAreRemoved) {
    mc::test::TempDir dir;
    mc::ui::fontcache::setDir(dir.path());
    struct Off {
        ~Off() { mc::ui::fontcache::setDir({}); }
    } off;
    // a process id that cannot be running
    const auto dead = dir / "atlas-00000000deadbeef.bin.tmp99999990-0";
    const auto live = dir / ("atlas-00000000deadbeef.bin.tmp" + std::to_string(::getppid()) + "-3");
    const auto other = dir / "notes.bin.tmp99999990-0";
    for (const auto& p : {dead, live, other}) mc::test::writeTextFile(p, "partial");
    ImFontAtlas atlas;
    mc::ui::buildFonts(atlas, 1.2f);
    EXPECT_FALSE(std::filesystem::exists(dead));
    EXPECT_TRUE(std::filesystem::exists(live));
    EXPECT_TRUE(std::filesystem::exists(other));
}

} // namespace
