#include "ui/fonts.h"

#include <cmath>
#include <filesystem>
#include <string>

#include <imgui_internal.h>

#include "platform/platform.h"
#include "ui/font_builder.h"
#include "ui/font_data.h"
#include "ui/lucide_icons.h"

namespace mc::ui {

ImFont* fontRegular = nullptr;
ImFont* fontSemibold = nullptr;
ImFont* fontBold = nullptr;
ImFont* fontMono = nullptr;

namespace {

struct Baked {
    float size;
    ImFont* font;
};
struct Family {
    std::vector<Baked> sizes;
};
struct Pushed {
    int family;
    float size;
    ImFont* font;
    float scale;
};

enum { kRegular, kSemibold, kBold, kMono, kFamilies };
Family g_families[kFamilies];
std::vector<Pushed> g_stack;
float g_bakedScale = 0.0f;
float g_wantedScale = 1.0f;

// Mapped once per process, never unmapped: the atlas never owns font data, so
// it must outlive it. Mapped rather than read, a start that finds the baked
// atlas in its cache touches only the pages the cache key reads.
std::vector<std::string_view>& fallbackBytes() {
    static std::vector<std::string_view> bytes = [] {
        std::vector<std::string_view> out;
        for (const auto& path : platform::fallbackFontFiles()) {
            std::string_view data = platform::mapWholeFile(path);
            if (data.size() > 1024) out.push_back(data);
        }
        return out;
    }();
    return bytes;
}

std::string_view monoBytes() {
    static const std::string_view bytes = [] {
        std::string_view data = platform::mapWholeFile(platform::monoFontFile());
        return data.size() > 1024 ? data : std::string_view();
    }();
    return bytes;
}

// Latin, Cyrillic, Greek and the punctuation, currency and letter-like signs
// of ordinary text; never the private-use area, which belongs to the icons.
const ImWchar kTextRanges[] = {0x0020, 0x017F, 0x0370, 0x03FF, 0x0400, 0x04FF, 0x2000, 0x206F,
                               0x20A0, 0x20BF, 0x2100, 0x2122, 0};
// What the fallback adds at body sizes: arrows, maths, technical, boxes,
// shapes, symbols and dingbats.
const ImWchar kSymbolRanges[] = {0x0020, 0x017F, 0x0370, 0x03FF, 0x0400, 0x04FF, 0x2000, 0x206F,
                                 0x20A0, 0x20BF, 0x2100, 0x22FF, 0x2300, 0x23FF, 0x2500, 0x25FF,
                                 0x2600, 0x27BF, 0};
const ImWchar kDigitRanges[] = {0x0020, 0x007F, 0};

const std::vector<ImWchar>& iconRanges() {
    static const std::vector<ImWchar> ranges = [] {
        std::vector<ImWchar> r;
        for (const icon::Drawn& d : icon::drawn) {
            r.push_back(d.font);
            r.push_back(d.font);
        }
        r.push_back(0);
        return r;
    }();
    return ranges;
}

// Design sizes per face: those the toolkit and the pages use.
const std::vector<float>& sizesOf(int family) {
    static const std::vector<float> table[kFamilies] = {
        {12, 13.5f, 15, 17, 20, 26, 44},
        {12, 13.5f, 15, 17, 20},
        {15, 17, 18, 19, 22, 26},
        {12, 13.5f, 15},
    };
    return table[family];
}

// The atlas copies font data it does not own (Inter, the icons and the
// fallback for each of the 21 faces: ~36 MB). Marked as its own, the data is
// read in place; buildFonts takes the mark back before anything could free it.
constexpr bool kNoCopy = true;

ImFont* addFace(ImFontAtlas& atlas, std::string_view data, float size, float scale, bool large) {
    ImFontConfig cfg;
    cfg.FontDataOwnedByAtlas = kNoCopy;
    cfg.OversampleH = large ? 1 : 2;
    cfg.OversampleV = 1;
    const ImWchar* ranges = size >= 40 ? kDigitRanges : kTextRanges;
    ImFont* f = atlas.AddFontFromMemoryTTF(const_cast<char*>(data.data()), int(data.size()), size * scale, &cfg,
                                           ranges);
    ImFontConfig icons;
    icons.FontDataOwnedByAtlas = kNoCopy;
    icons.MergeMode = true;
    icons.OversampleH = 1;
    icons.OversampleV = 1;
    icons.GlyphOffset = ImVec2(0, 2.5f * size / kBaseFontSize * scale);  // icons sit on the baseline
    const auto iconData = fontdata::icons();
    atlas.AddFontFromMemoryTTF(const_cast<char*>(iconData.data()), int(iconData.size()), size * scale, &icons,
                               iconRanges().data());
    for (auto& fb : fallbackBytes()) {
        ImFontConfig m;
        m.FontDataOwnedByAtlas = kNoCopy;
        m.MergeMode = true;
        m.OversampleH = 1;
        m.OversampleV = 1;
        const ImWchar* r = size >= 40 ? kDigitRanges : (size >= 13 && size <= 15) ? kSymbolRanges : kTextRanges;
        atlas.AddFontFromMemoryTTF(const_cast<char*>(fb.data()), int(fb.size()), size * scale, &m, r);
    }
    return f;
}

int familyOf(const ImFont* font) {
    if (!font) return -1;
    for (int i = 0; i < kFamilies; ++i)
        for (const auto& b : g_families[i].sizes)
            if (b.font == font) return i;
    return -1;
}

ImFont* at15(int family) {
    for (const auto& b : g_families[family].sizes)
        if (b.size == kBaseFontSize) return b.font;
    return nullptr;
}

} // namespace

void buildFonts(ImFontAtlas& atlas, float scale) {
    atlas.Clear();
    atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
    atlas.FontBuilderIO = parallelFontBuilder();
    g_stack.clear();
    const std::string_view faces[] = {fontdata::interRegular(), fontdata::interSemibold(), fontdata::interBold()};
    for (int fam = 0; fam < kFamilies; ++fam) {
        g_families[fam].sizes.clear();
        std::string_view data = fam == kMono ? monoBytes() : faces[fam];
        if (data.empty()) continue;  // no monospace font: the regular face stands in
        for (float size : sizesOf(fam))
            g_families[fam].sizes.push_back({size, addFace(atlas, data, size, scale, size >= 26)});
    }
    fontRegular = at15(kRegular);
    fontSemibold = at15(kSemibold);
    fontBold = at15(kBold);
    fontMono = g_families[kMono].sizes.empty() ? fontRegular : at15(kMono);
    if (g_families[kMono].sizes.empty()) g_families[kMono] = g_families[kRegular];
    atlas.Build();
    // The data is ours and lives as long as the process (static or mapped):
    // Clear must not free it, and a later Build (the backend bakes again when
    // the freed pixels are asked for) still reads it in place.
    for (ImFontConfig& cfg : atlas.ConfigData) cfg.FontDataOwnedByAtlas = false;
    if (ImGui::GetCurrentContext() && &atlas == ImGui::GetIO().Fonts) ImGui::GetIO().FontDefault = fontRegular;
    g_bakedScale = scale;
    g_wantedScale = scale;
}

float bakedFontScale() { return g_bakedScale; }
void requestFontScale(float scale) { g_wantedScale = scale; }
bool fontsNeedRebuild() { return g_bakedScale != 0.0f && std::fabs(g_wantedScale - g_bakedScale) > 1e-4f; }

bool rebuildFontsIfNeeded() {
    if (!fontsNeedRebuild()) return false;
    buildFonts(*ImGui::GetIO().Fonts, g_wantedScale);
    return true;
}

void pushFont(ImFont* font, float size) {
    int fam = font ? familyOf(font) : (g_stack.empty() ? kRegular : g_stack.back().family);
    const float current = currentFontSize();
    if (size <= 0) size = current;
    if (fam < 0 || g_families[fam].sizes.empty()) {
        ImFont* f = font ? font : ImGui::GetFont();
        g_stack.push_back({-1, size, f, 1.0f});
        ImGui::PushFont(f);
        return;
    }
    const Baked* best = &g_families[fam].sizes.front();
    for (const auto& b : g_families[fam].sizes)
        if (std::fabs(b.size - size) < std::fabs(best->size - size)) best = &b;
    const float scale = size / best->size;
    g_stack.push_back({fam, size, best->font, scale});
    best->font->Scale = scale;  // ImGui takes the size at push time
    ImGui::PushFont(best->font);
    best->font->Scale = 1.0f;
}

void popFont() {
    if (g_stack.empty()) return;
    g_stack.pop_back();
    if (!g_stack.empty()) {
        const Pushed& top = g_stack.back();
        top.font->Scale = top.scale;  // restored size of the outer push
        ImGui::PopFont();
        top.font->Scale = 1.0f;
    } else {
        ImGui::PopFont();
    }
}

float currentFontSize() { return g_stack.empty() ? kBaseFontSize : g_stack.back().size; }

std::vector<float> bakedSizes(const ImFont* font) {
    std::vector<float> out;
    int fam = familyOf(font);
    if (fam >= 0)
        for (const auto& b : g_families[fam].sizes) out.push_back(b.size);
    return out;
}

} // namespace mc::ui
