#include "ui/font_builder.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <imgui_internal.h>
#include <stb/stb_rect_pack.h>
#include <stb/stb_truetype.h>

#include "ui/font_cache.h"
#include "ui/lucide_icons.h"

namespace mc::ui {
namespace {

// The toolkit's own stb_truetype builder step by step (same order, same
// packing, same calls), except that the glyphs of the sources are rasterised
// on several threads (each source writes only into its own packed rectangles)
// and that a glyph several faces take from the same font at the same size is
// drawn once and shared.
struct Src {
    stbtt_fontinfo info{};
    stbtt_pack_range range{};
    stbrp_rect* rects = nullptr;
    stbtt_packedchar* packed = nullptr;
    const ImWchar* ranges = nullptr;
    int dst = -1;
    int highest = 0;
    int count = 0;
    ImBitVector set;
    std::vector<int> list;
    // An earlier source that rasterises the same way (the same font data at
    // the same size: the icons and the fallback of every weight), and for each
    // glyph its index there, -1 where this source draws the glyph itself.
    int twin = -1;
    std::vector<int> fromTwin;
};

bool sameRaster(const ImFontConfig& a, const ImFontConfig& b) {
    return a.FontData == b.FontData && a.FontDataSize == b.FontDataSize && a.FontNo == b.FontNo &&
           a.SizePixels == b.SizePixels && a.OversampleH == b.OversampleH && a.OversampleV == b.OversampleV &&
           a.RasterizerMultiply == b.RasterizerMultiply;
}

struct Dst {
    int highest = 0;
    ImBitVector set;
};

// Icons are read from the font at its private-use code points and kept at
// the small block their strings carry, so no face's glyph index (two tables
// as long as the highest code point) spans the private-use area.
ImWchar drawnCodepoint(int cp) {
    if (cp < 0xE000) return ImWchar(cp);  // text: only the icons are moved
    for (const icon::Drawn& d : icon::drawn)
        if (d.font == cp) return d.drawn;
    return ImWchar(cp);
}

bool build(ImFontAtlas* atlas) {
    IM_ASSERT(atlas->ConfigData.Size > 0);
    ImFontAtlasBuildInit(atlas);
    atlas->TexID = (ImTextureID) nullptr;
    atlas->TexWidth = atlas->TexHeight = 0;
    atlas->TexUvScale = ImVec2(0.0f, 0.0f);
    atlas->TexUvWhitePixel = ImVec2(0.0f, 0.0f);
    atlas->ClearTexData();
    if (fontcache::load(atlas)) return true;

    std::vector<Src> srcs(static_cast<std::size_t>(atlas->ConfigData.Size));
    std::vector<Dst> dsts(static_cast<std::size_t>(atlas->Fonts.Size));

    // 1. Font data and the highest code point of every source and target.
    for (int i = 0; i < atlas->ConfigData.Size; ++i) {
        Src& src = srcs[std::size_t(i)];
        ImFontConfig& cfg = atlas->ConfigData[i];
        for (int f = 0; f < atlas->Fonts.Size && src.dst == -1; ++f)
            if (cfg.DstFont == atlas->Fonts[f]) src.dst = f;
        if (src.dst == -1) return false;
        const auto* data = static_cast<const unsigned char*>(cfg.FontData);
        const int offset = stbtt_GetFontOffsetForIndex(data, cfg.FontNo);
        if (offset < 0 || !stbtt_InitFont(&src.info, data, offset)) return false;
        src.ranges = cfg.GlyphRanges ? cfg.GlyphRanges : atlas->GetGlyphRangesDefault();
        for (const ImWchar* r = src.ranges; r[0] && r[1]; r += 2) src.highest = std::max(src.highest, int(r[1]));
        Dst& dst = dsts[std::size_t(src.dst)];
        dst.highest = std::max(dst.highest, src.highest);
    }

    // 2. Each requested code point the source has and no earlier source of the same target took.
    int total = 0;
    for (auto& src : srcs) {
        Dst& dst = dsts[std::size_t(src.dst)];
        src.set.Create(src.highest + 1);
        if (dst.set.Storage.empty()) dst.set.Create(dst.highest + 1);
        for (const ImWchar* r = src.ranges; r[0] && r[1]; r += 2)
            for (unsigned cp = r[0]; cp <= r[1]; ++cp) {
                if (dst.set.TestBit(int(cp)) || !stbtt_FindGlyphIndex(&src.info, int(cp))) continue;
                ++src.count;
                ++total;
                src.set.SetBit(int(cp));
                dst.set.SetBit(int(cp));
            }
    }

    // 3. The code points as flat lists.
    for (auto& src : srcs) {
        src.list.reserve(std::size_t(src.count));
        for (int cp = 0; cp <= src.highest; ++cp)
            if (src.set.TestBit(cp)) src.list.push_back(cp);
        src.set.Clear();
    }
    dsts.clear();

    // Glyphs a twin draws are baked once: their rectangles stay empty, so
    // nothing is packed or drawn for them, and they take the twin's place.
    for (int i = 0; i < int(srcs.size()); ++i) {
        Src& src = srcs[std::size_t(i)];
        for (int j = 0; j < i && src.twin < 0; ++j)
            if (srcs[std::size_t(j)].twin < 0 && sameRaster(atlas->ConfigData[i], atlas->ConfigData[j])) src.twin = j;
        if (src.twin < 0) continue;
        const std::vector<int>& theirs = srcs[std::size_t(src.twin)].list;
        src.fromTwin.resize(src.list.size(), -1);
        for (std::size_t g = 0; g < src.list.size(); ++g) {
            const auto at = std::lower_bound(theirs.begin(), theirs.end(), src.list[g]);
            if (at != theirs.end() && *at == src.list[g]) src.fromTwin[g] = int(at - theirs.begin());
        }
    }

    std::vector<stbrp_rect> rects(static_cast<std::size_t>(total));
    std::vector<stbtt_packedchar> packed(static_cast<std::size_t>(total));

    // 4. Glyph box sizes (each source on its own, so on several threads).
    int used = 0;
    for (int i = 0; i < int(srcs.size()); ++i) {
        Src& src = srcs[std::size_t(i)];
        if (src.count == 0) continue;
        src.rects = &rects[std::size_t(used)];
        src.packed = &packed[std::size_t(used)];
        used += src.count;
        ImFontConfig& cfg = atlas->ConfigData[i];
        src.range.font_size = cfg.SizePixels;
        src.range.first_unicode_codepoint_in_range = 0;
        src.range.array_of_unicode_codepoints = src.list.data();
        src.range.num_chars = int(src.list.size());
        src.range.chardata_for_range = src.packed;
        src.range.h_oversample = (unsigned char)cfg.OversampleH;
        src.range.v_oversample = (unsigned char)cfg.OversampleV;
    }
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t helpers = std::min<std::size_t>({std::size_t(hw) - 1, 4, srcs.size() / 4});
    std::atomic<std::size_t> nextBox{0};
    auto measure = [&] {
        for (std::size_t i; (i = nextBox.fetch_add(1)) < srcs.size();) {
            Src& src = srcs[i];
            const ImFontConfig& cfg = atlas->ConfigData[int(i)];
            const float scale = cfg.SizePixels > 0 ? stbtt_ScaleForPixelHeight(&src.info, cfg.SizePixels)
                                                   : stbtt_ScaleForMappingEmToPixels(&src.info, -cfg.SizePixels);
            const int padding = atlas->TexGlyphPadding;
            for (int g = 0; g < src.count; ++g) {
                if (!src.fromTwin.empty() && src.fromTwin[std::size_t(g)] >= 0) {
                    src.rects[g].w = src.rects[g].h = 0;
                    continue;
                }
                int x0, y0, x1, y1;
                const int glyph = stbtt_FindGlyphIndex(&src.info, src.list[std::size_t(g)]);
                stbtt_GetGlyphBitmapBoxSubpixel(&src.info, glyph, scale * float(cfg.OversampleH),
                                                scale * float(cfg.OversampleV), 0, 0, &x0, &y0, &x1, &y1);
                src.rects[g].w = (stbrp_coord)(x1 - x0 + padding + cfg.OversampleH - 1);
                src.rects[g].h = (stbrp_coord)(y1 - y0 + padding + cfg.OversampleV - 1);
            }
        }
    };
    {
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < helpers; ++t) threads.emplace_back(measure);
        measure();
        for (auto& t : threads) t.join();
    }
    int surface = 0;
    for (const auto& r : rects) surface += r.w * r.h;

    const int surfaceSqrt = int(ImSqrt(float(surface))) + 1;
    atlas->TexHeight = 0;
    if (atlas->TexDesiredWidth > 0)
        atlas->TexWidth = atlas->TexDesiredWidth;
    else
        atlas->TexWidth = surfaceSqrt >= 4096 * 0.7f   ? 4096
                          : surfaceSqrt >= 2048 * 0.7f ? 2048
                          : surfaceSqrt >= 1024 * 0.7f ? 1024
                                                       : 512;

    // 5.–8. Pack the toolkit's own rectangles first, then each source's; a
    // packed source is rasterised on another thread at once while the next
    // one is packed. The final height is known only at the end, so the glyphs
    // go into a canvas of the packer's full height (calloc: its untouched
    // pages are never made) and are copied out.
    const int kTexHeightMax = 1024 * 32;
    const std::size_t stride = std::size_t(atlas->TexWidth);
    auto* canvas = static_cast<unsigned char*>(std::calloc(stride * kTexHeightMax, 1));
    if (!canvas) return false;
    stbtt_pack_context spc{};
    stbtt_PackBegin(&spc, nullptr, atlas->TexWidth, kTexHeightMax, 0, atlas->TexGlyphPadding, nullptr);
    spc.pixels = canvas;  // not given to PackBegin, which would clear all of it
    ImFontAtlasBuildPackCustomRects(atlas, spc.pack_info);

    std::mutex m;
    std::condition_variable packedMore;
    std::size_t packedCount = 0;  // sources packed, in order; under m
    std::atomic<std::size_t> next{0};
    // The threads call nothing of the toolkit, only stb_truetype.
    auto render = [&](bool waitForPacking) {
        stbtt_pack_context local = spc;  // the render step sets the oversampling in it
        for (std::size_t i; (i = next.fetch_add(1)) < srcs.size();) {
            if (waitForPacking) {
                std::unique_lock lock(m);
                packedMore.wait(lock, [&] { return packedCount > i; });
            }
            Src& src = srcs[i];
            if (src.count == 0) continue;
            stbtt_PackFontRangesRenderIntoRects(&local, &src.info, &src.range, 1, src.rects);
            const ImFontConfig& cfg = atlas->ConfigData[int(i)];
            if (cfg.RasterizerMultiply != 1.0f) {
                unsigned char table[256];
                ImFontAtlasBuildMultiplyCalcLookupTable(table, cfg.RasterizerMultiply);
                for (int g = 0; g < src.count; ++g)
                    if (src.rects[g].was_packed)
                        ImFontAtlasBuildMultiplyRectAlpha8(table, canvas, src.rects[g].x, src.rects[g].y,
                                                           src.rects[g].w, src.rects[g].h, int(stride));
            }
        }
    };
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < helpers; ++t) threads.emplace_back(render, true);
    for (std::size_t i = 0; i < srcs.size(); ++i) {
        Src& src = srcs[i];
        if (src.count > 0) {
            stbrp_pack_rects(static_cast<stbrp_context*>(spc.pack_info), src.rects, src.count);
            for (int g = 0; g < src.count; ++g)
                if (src.rects[g].was_packed)
                    atlas->TexHeight = std::max(atlas->TexHeight, src.rects[g].y + src.rects[g].h);
        }
        {
            std::lock_guard lock(m);
            packedCount = i + 1;
        }
        packedMore.notify_all();
    }
    render(false);
    for (auto& t : threads) t.join();
    stbtt_PackEnd(&spc);
    for (auto& src : srcs)
        for (std::size_t g = 0; g < src.fromTwin.size(); ++g)
            if (src.fromTwin[g] >= 0) src.packed[g] = srcs[std::size_t(src.twin)].packed[src.fromTwin[g]];
    for (auto& src : srcs) src.rects = nullptr;

    atlas->TexHeight = (atlas->Flags & ImFontAtlasFlags_NoPowerOfTwoHeight) ? atlas->TexHeight + 1
                                                                            : ImUpperPowerOfTwo(atlas->TexHeight);
    atlas->TexUvScale = ImVec2(1.0f / float(atlas->TexWidth), 1.0f / float(atlas->TexHeight));
    const std::size_t bytes = stride * std::size_t(atlas->TexHeight);
    atlas->TexPixelsAlpha8 = static_cast<unsigned char*>(IM_ALLOC(bytes));
    std::memcpy(atlas->TexPixelsAlpha8, canvas, bytes);
    std::free(canvas);

    // 9. The glyphs of each target font.
    for (int i = 0; i < int(srcs.size()); ++i) {
        Src& src = srcs[std::size_t(i)];
        if (src.count == 0) continue;
        ImFontConfig& cfg = atlas->ConfigData[i];
        ImFont* dst = cfg.DstFont;
        const float scale = stbtt_ScaleForPixelHeight(&src.info, cfg.SizePixels);
        int ascentU, descentU, gapU;
        stbtt_GetFontVMetrics(&src.info, &ascentU, &descentU, &gapU);
        const float ascent = ImFloor(float(ascentU) * scale + (ascentU > 0 ? +1 : -1));
        const float descent = ImFloor(float(descentU) * scale + (descentU > 0 ? +1 : -1));
        ImFontAtlasBuildSetupFont(atlas, dst, &cfg, ascent, descent);
        const float offX = cfg.GlyphOffset.x;
        const float offY = cfg.GlyphOffset.y + IM_ROUND(dst->Ascent);
        for (int g = 0; g < src.count; ++g) {
            const stbtt_packedchar& pc = src.packed[g];
            stbtt_aligned_quad q;
            float ux = 0.0f, uy = 0.0f;
            stbtt_GetPackedQuad(src.packed, atlas->TexWidth, atlas->TexHeight, g, &ux, &uy, &q, 0);
            dst->AddGlyph(&cfg, drawnCodepoint(src.list[std::size_t(g)]), q.x0 + offX, q.y0 + offY, q.x1 + offX, q.y1 + offY,
                          q.s0, q.t0, q.s1, q.t1, pc.xadvance);
        }
    }

    ImFontAtlasBuildFinish(atlas);
    fontcache::saveInBackground(atlas);
    return true;
}

const ImFontBuilderIO kBuilder{&build};

} // namespace

const ImFontBuilderIO* parallelFontBuilder() { return &kBuilder; }

} // namespace mc::ui
