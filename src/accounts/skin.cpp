/*
 * Turns encoded skin bytes into a 64x64 texel grid and cuts head images from it. load is the entry
 * point: it fills pixels, bringing the older half-height layout up to the full one, and the other
 * methods read that grid.
 */
#include "accounts/skin.h"

#include <algorithm>
#include <cstring>

#include "accounts/skin_decode.h"

namespace mc::skin {

namespace {

constexpr int kSize = 64;

std::uint32_t alphaOf(std::uint32_t texel) { return texel >> 24; }

// Old skins have only right limbs: the left ones are their mirror image, each
// face flipped left to right and the two sides swapped.
void mirrorLimb(std::vector<std::uint32_t>& px, int sx, int tx) {
    const int sy = 16, ty = 48;
    // Each face is 4 texels wide and copied in reverse. For the leg's top, source columns 4 to 7
    // land in columns 23 down to 20, and row 16 goes to row 48.
    auto copyFace = [&](int srcX, int srcY, int dstX, int dstY, int rows) {
        for (int r = 0; r < rows; ++r)
            for (int k = 0; k < 4; ++k)
                px[(dstY + r) * kSize + dstX + k] = px[(srcY + r) * kSize + srcX + 3 - k];
    };
    copyFace(sx + 4, sy, tx + 4, ty, 4);             // top
    copyFace(sx + 8, sy, tx + 8, ty, 4);             // bottom
    copyFace(sx, sy + 4, tx + 8, ty + 4, 12);        // -x side becomes +x side
    copyFace(sx + 4, sy + 4, tx + 4, ty + 4, 12);    // front
    copyFace(sx + 8, sy + 4, tx, ty + 4, 12);        // +x side becomes -x side
    copyFace(sx + 12, sy + 4, tx + 12, ty + 4, 12);  // back
}

} // namespace

bool Skin::load(std::string_view bytes) {
    std::vector<std::uint8_t> rgba;
    int w = 0, h = 0;
    if (!decodeSkinImage(bytes, rgba, w, h)) {
        pixels.clear();
        return false;
    }
    // Both accepted sizes are 64 wide, so index i means the same place in source and grid. A 64x32
    // image fills the first 2048 texels and the lower half stays transparent until the limbs are
    // mirrored.
    pixels.assign(kSize * kSize, 0u);
    // Texels are stored so that their bytes read R, G, B, A, as decoded.
    for (int i = 0; i < w * h; ++i) {
        const std::uint8_t* p = &rgba[static_cast<std::size_t>(i) * 4];
        pixels[i] = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                    std::uint32_t(p[3]) << 24;
    }
    if (h == 32) {
        mirrorLimb(pixels, 0, 16);   // leg
        mirrorLimb(pixels, 40, 32);  // arm
    }
    return true;
}

bool Skin::detectSlim() const {
    if (pixels.empty())
        return false;
    // The right arm's back starts at column 52 with 4-texel arms and covers 52 to 55; with 3-texel
    // arms it covers 51 to 53. Column 54 is thus used only by the wide arm. The rows are the
    // face's first and last.
    return alphaOf(pixel(54, 20)) < 128 && alphaOf(pixel(54, 31)) < 128;
}

std::uint32_t Skin::pixel(int x, int y) const {
    x = std::clamp(x, 0, kSize - 1);
    y = std::clamp(y, 0, kSize - 1);
    return pixels[y * kSize + x];
}

std::vector<std::uint8_t> Skin::headImage(int n) const {
    if (n <= 0)
        return {};
    // Without a skin the result is still n x n, but fully transparent.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(n) * n * 4, 0);
    if (pixels.empty())
        return out;
    for (int oy = 0; oy < n; ++oy) {
        // Picks the nearest texel by integer division: for n = 16, row 5 gives 40 / 16 = 2, so
        // each texel covers two rows.
        const int cy = oy * 8 / n;
        for (int ox = 0; ox < n; ++ox) {
            const int cx = ox * 8 / n;
            const std::uint32_t face = pixel(8 + cx, 8 + cy);
            const std::uint32_t hat = pixel(40 + cx, 8 + cy);
            const float a = static_cast<float>(alphaOf(hat)) / 255.0f;
            std::uint8_t* o = &out[(static_cast<std::size_t>(oy) * n + ox) * 4];
            for (int c = 0; c < 3; ++c) {
                const float hv = static_cast<float>((hat >> (8 * c)) & 0xFF);
                const float fv = static_cast<float>((face >> (8 * c)) & 0xFF);
                // Hat 200 at alpha 128 over face 100 gives about 150.2, stored as 150. The face's
                // own alpha is ignored.
                o[c] = static_cast<std::uint8_t>(hv * a + fv * (1.0f - a));
            }
            o[3] = 255;
        }
    }
    return out;
}

std::vector<std::uint8_t> headFromPng(std::string_view bytes, int n) {
    Skin s;
    if (!s.load(bytes))
        return {};
    return s.headImage(n);
}

} // namespace mc::skin
