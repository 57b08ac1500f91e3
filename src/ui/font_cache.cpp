/*
 * Keeps baked atlases on disk, one file per set of inputs: a key hashed from the atlas's
 * configuration names the file and is repeated in its header. serialize and load mirror each other
 * field by field, so a change of layout must be made in both, with a new kMagic. load first checks
 * the whole mapped file into local values and only then writes to the atlas, so the builder can
 * still bake after a refusal. saveInBackground takes its copy of the atlas on the caller's thread
 * and leaves the disk work to a detached one.
 */
#include "ui/font_cache.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <imgui_internal.h>

#include "core/files/atomic_write.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "ui/lucide_icons.h"

namespace mc::ui::fontcache {
namespace {

// Glyphs are stored and read back as raw memory, so a file suits only a build with the same struct
// layout.
static_assert(std::is_trivially_copyable_v<ImFontGlyph>);

// 3: glyphs alike in several faces are kept once
constexpr char kMagic[8] = {'O', 'L', 'V', 'F', 'O', 'N', 'T', '3'};

// Guards g_dir alone; dir() hands out a copy, so no caller holds a reference while setDir replaces
// it.
std::mutex g_mutex;
std::filesystem::path g_dir;

// What identifies a font file: its size and its table directory, which holds
// a checksum of every table, so any change of the font changes these bytes.
std::size_t dataHash(const void* data, int size) {
    // A font shorter than 4096 bytes is hashed whole. The size is mixed in apart, so fonts with
    // equal heads but different lengths still differ.
    const std::size_t head = std::min<std::size_t>(std::size_t(size), 4096);
    return std::hash<std::string_view>{}(std::string_view(static_cast<const char*>(data), head)) ^
           (std::size_t(size) * 0x9E3779B97F4A7C15ull);
}

struct Hasher {
    std::uint64_t h = 1469598103934665603ull;
    // Takes the object's bytes as they lie, padding included, so add only types whose every byte
    // is set. Each step depends on the one before, which makes the order of the add calls part of
    // the key.
    template <class T> void add(const T& v) {
        static_assert(std::is_trivially_copyable_v<T>);
        const auto* p = reinterpret_cast<const unsigned char*>(&v);
        for (std::size_t i = 0; i < sizeof v; ++i) h = (h ^ p[i]) * 1099511628211ull;
    }
};

// Computed before the build by load and after it by serialize, and both must agree: add inputs
// only, never a value the build writes. The toolkit's own custom rectangles count too, so
// ImFontAtlasBuildInit has to run before load, as build does.
std::uint64_t keyOf(const ImFontAtlas* atlas) {
    Hasher k;
    k.add(IMGUI_VERSION_NUM);
    k.add(atlas->Flags);
    k.add(atlas->TexDesiredWidth);
    k.add(atlas->TexGlyphPadding);
    k.add(atlas->ConfigData.Size);
    k.add(atlas->Fonts.Size);
    k.add(atlas->CustomRects.Size);
    for (const ImFontConfig& c : atlas->ConfigData) {
        k.add(dataHash(c.FontData, c.FontDataSize));
        k.add(c.FontDataSize);
        k.add(c.FontNo);
        k.add(c.SizePixels);
        k.add(c.OversampleH);
        k.add(c.OversampleV);
        k.add(c.PixelSnapH);
        k.add(c.GlyphExtraSpacing);
        k.add(c.GlyphOffset);
        k.add(c.GlyphMinAdvanceX);
        k.add(c.GlyphMaxAdvanceX);
        k.add(c.MergeMode);
        k.add(c.FontBuilderFlags);
        k.add(c.RasterizerMultiply);
        k.add(c.EllipsisChar);
        // The target goes in as its index in Fonts, since its address would differ from run to
        // run.
        int dst = -1;
        for (int f = 0; f < atlas->Fonts.Size; ++f)
            if (atlas->Fonts[f] == c.DstFont) dst = f;
        k.add(dst);
        if (c.GlyphRanges)
            for (const ImWchar* r = c.GlyphRanges; *r; ++r) k.add(*r);
        // Added even without ranges, so one source's list can't run into the fields of the next.
        k.add(ImWchar(0));
    }
    // Sizes only: X and Y are results of the packing.
    for (const ImFontAtlasCustomRect& r : atlas->CustomRects) {
        k.add(r.Width);
        k.add(r.Height);
    }
    for (const icon::Drawn& d : icon::drawn) k.add(d);  // where the icons' glyphs are kept
    return k.h;
}

template <class T> void put(std::string& out, const T& v) {
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// A read past the end clears ok, consumes nothing and returns zero or an empty view, so several
// reads can share one check. A smaller read may still succeed after a failed one, so only ok tells
// whether the values count.
struct Reader {
    std::string_view in;
    bool ok = true;
    template <class T> T get() {
        T v{};
        if (in.size() < sizeof v) {
            ok = false;
            return v;
        }
        // Copied rather than cast, because the pixels can end at any offset and leave later fields
        // unaligned.
        std::memcpy(&v, in.data(), sizeof v);
        in.remove_prefix(sizeof v);
        return v;
    }
    std::string_view bytes(std::size_t n) {
        if (in.size() < n) {
            ok = false;
            return {};
        }
        std::string_view b = in.substr(0, n);
        in.remove_prefix(n);
        return b;
    }
};

// Of everything after the header: a damaged file is baked again, never used.
std::uint64_t payloadSum(std::string_view payload) {
    return std::uint64_t(std::hash<std::string_view>{}(payload)) ^ (payload.size() * 0x9E3779B97F4A7C15ull);
}

bool finite(float v, float limit) { return std::isfinite(v) && std::fabs(v) <= limit; }

// What ImGui takes unchecked must lie in range: a code point sizes its lookup
// table, texture coordinates and rectangles index the pixels.
bool glyphInRange(const ImFontGlyph& g) {
    constexpr float kSpan = 1 << 14;  // pixels: far beyond any baked size
    if (g.Codepoint > IM_UNICODE_CODEPOINT_MAX) return false;
    if (!finite(g.AdvanceX, kSpan) || g.AdvanceX < 0) return false;
    for (float v : {g.X0, g.Y0, g.X1, g.Y1})
        if (!finite(v, kSpan)) return false;
    for (float v : {g.U0, g.V0, g.U1, g.V1})
        if (!std::isfinite(v) || v < 0.0f || v > 1.0f) return false;
    // Equal corners pass, as blank glyphs such as the space have no area.
    return g.X0 <= g.X1 && g.Y0 <= g.Y1;
}

// Leftovers of a write cut short by an exit, for any atlas ever kept here;
// writes of a live process are left alone.
void removeLeftovers(const std::filesystem::path& d) {
    std::error_code ec;
    std::set<std::string> atlases;
    // Names are gathered first and files removed afterwards, so the folder doesn't change under
    // the iterator. "atlas-0123456789abcdef.bin.tmp7" has its match at 22 and is cut to 26
    // characters, the name up to ".bin"; the set keeps one entry per atlas.
    for (std::filesystem::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const auto tmp = name.find(".bin.tmp");
        if (name.rfind("atlas-", 0) == 0 && tmp != std::string::npos) atlases.insert(name.substr(0, tmp + 4));
    }
    for (const std::string& a : atlases) util::removeStaleTemporaries(d / a);
}

} // namespace

void setDir(const std::filesystem::path& d) {
    std::lock_guard lock(g_mutex);
    g_dir = d;
}

std::filesystem::path dir() {
    std::lock_guard lock(g_mutex);
    return g_dir;
}

std::filesystem::path fileFor(const ImFontAtlas* atlas) {
    const std::filesystem::path d = dir();
    if (d.empty()) return {};
    char name[32];
    std::snprintf(name, sizeof name, "atlas-%016llx.bin", static_cast<unsigned long long>(keyOf(atlas)));
    return d / name;
}

std::string serialize(const ImFontAtlas* atlas) {
    std::string out;
    out.append(kMagic, sizeof kMagic);
    put(out, keyOf(atlas));
    put(out, std::uint64_t(0));  // the payload's sum, filled in below
    // Magic, key and sum take 8 bytes each, so the payload starts at 24 and the sum is later
    // patched in at 16.
    const std::size_t payload = out.size();
    put(out, atlas->TexWidth);
    put(out, atlas->TexHeight);
    out.append(reinterpret_cast<const char*>(atlas->TexPixelsAlpha8),
               std::size_t(atlas->TexWidth) * std::size_t(atlas->TexHeight));
    for (const ImFontAtlasCustomRect& r : atlas->CustomRects) {
        put(out, r.X);
        put(out, r.Y);
    }
    for (const ImFont* f : atlas->Fonts) {
        put(out, f->Ascent);
        put(out, f->Descent);
        put(out, f->MetricsTotalSurface);
        put(out, f->Glyphs.Size);
        out.append(reinterpret_cast<const char*>(f->Glyphs.Data), sizeof(ImFontGlyph) * std::size_t(f->Glyphs.Size));
    }
    const std::uint64_t sum = payloadSum(std::string_view(out).substr(payload));
    std::memcpy(out.data() + payload - sizeof sum, &sum, sizeof sum);
    return out;
}

bool load(ImFontAtlas* atlas) {
    const std::filesystem::path file = fileFor(atlas);
    if (file.empty()) return false;
    removeLeftovers(file.parent_path());
    // mapped, not read: the pixels are copied once, into the atlas
    const util::MappedFile mapped(file, 256u << 20);
    const std::optional<std::string_view> data = mapped.view();
    if (!data) return false;
    Reader r{*data};
    if (r.bytes(sizeof kMagic) != std::string_view(kMagic, sizeof kMagic)) return false;
    // The name already carries the key; this refuses a file that was renamed or copied.
    if (r.get<std::uint64_t>() != keyOf(atlas)) return false;
    const auto sum = r.get<std::uint64_t>();
    // At this point r.in is exactly the payload, so the sum must be checked before anything more
    // is read.
    if (!r.ok || sum != payloadSum(r.in)) return false;
    const int width = r.get<int>(), height = r.get<int>();
    if (!r.ok || width <= 0 || height <= 0 || width > 16384 || height > 32768) return false;
    const std::string_view pixels = r.bytes(std::size_t(width) * std::size_t(height));
    std::vector<std::pair<unsigned short, unsigned short>> rects;
    for (int i = 0; i < atlas->CustomRects.Size; ++i) {
        const auto x = r.get<unsigned short>();
        const auto y = r.get<unsigned short>();
        // the finish step draws into these rectangles
        const ImFontAtlasCustomRect& cr = atlas->CustomRects[i];
        // Both terms are widened to int, so the sum can't wrap. With width 512 and x 500, a
        // rectangle 12 wide fits and one 13 wide is refused.
        if (int(x) + int(cr.Width) > width || int(y) + int(cr.Height) > height) return false;
        rects.emplace_back(x, y);
    }
    struct FontOut {
        float ascent, descent;
        int surface;
        // Points into the mapped file, which must stay open until the glyphs are copied below.
        std::string_view glyphs;
        int count;
    };
    std::vector<FontOut> fonts;
    for (int i = 0; i < atlas->Fonts.Size && r.ok; ++i) {
        FontOut f{};
        f.ascent = r.get<float>();
        f.descent = r.get<float>();
        f.surface = r.get<int>();
        f.count = r.get<int>();
        // Checked before the cast to size_t, where a negative count would become huge.
        if (f.count < 0 || f.count > IM_UNICODE_CODEPOINT_MAX + 1) return false;
        if (!finite(f.ascent, 1 << 14) || !finite(f.descent, 1 << 14) || f.surface < 0) return false;
        f.glyphs = r.bytes(sizeof(ImFontGlyph) * std::size_t(f.count));
        for (int g = 0; r.ok && g < f.count; ++g) {
            ImFontGlyph glyph;
            std::memcpy(&glyph, f.glyphs.data() + sizeof glyph * std::size_t(g), sizeof glyph);
            if (!glyphInRange(glyph)) return false;
        }
        fonts.push_back(f);
    }
    // Bytes left over mean the file doesn't match this atlas. This is the last refusal; everything
    // below changes the atlas.
    if (!r.ok || !r.in.empty()) return false;

    // As the builder leaves it: set up, then glyphs, then the shared finish.
    ImFontAtlasBuildInit(atlas);
    atlas->ClearTexData();
    atlas->TexID = (ImTextureID) nullptr;
    atlas->TexWidth = width;
    atlas->TexHeight = height;
    atlas->TexUvScale = ImVec2(1.0f / float(width), 1.0f / float(height));
    atlas->TexPixelsAlpha8 = static_cast<unsigned char*>(IM_ALLOC(pixels.size()));
    std::memcpy(atlas->TexPixelsAlpha8, pixels.data(), pixels.size());
    for (int i = 0; i < atlas->CustomRects.Size; ++i) {
        atlas->CustomRects[i].X = rects[std::size_t(i)].first;
        atlas->CustomRects[i].Y = rects[std::size_t(i)].second;
    }
    // Setup clears a font's earlier output, so it has to come before the glyphs are filled in.
    for (ImFontConfig& cfg : atlas->ConfigData) {
        int f = 0;
        while (atlas->Fonts[f] != cfg.DstFont) ++f;
        ImFontAtlasBuildSetupFont(atlas, cfg.DstFont, &cfg, fonts[std::size_t(f)].ascent, fonts[std::size_t(f)].descent);
    }
    for (int i = 0; i < atlas->Fonts.Size; ++i) {
        ImFont* font = atlas->Fonts[i];
        const FontOut& f = fonts[std::size_t(i)];
        font->Glyphs.resize(f.count);
        if (f.count) std::memcpy(font->Glyphs.Data, f.glyphs.data(), f.glyphs.size());
        font->MetricsTotalSurface = f.surface;
        // Makes the finish step rebuild the code point index, which isn't stored.
        font->DirtyLookupTables = true;
    }
    ImFontAtlasBuildFinish(atlas);
    return true;
}

void saveInBackground(const ImFontAtlas* atlas) {
    const std::filesystem::path file = fileFor(atlas);
    if (file.empty()) return;
    // Done before the thread starts, so the atlas may be changed or freed once this returns. An
    // exit can cut the detached write short; a later load clears what it leaves.
    std::string bytes = serialize(atlas);
    std::thread([file, bytes = std::move(bytes)] {
        // made owner-only: the launcher's own folder by its mark, wherever the cache leads
        paths::ensurePrivateDir(file.parent_path());
        util::writeFileAtomic(file, bytes);  // a cache: a failed write only costs the next start its time
    }).detach();
}

} // namespace mc::ui::fontcache
