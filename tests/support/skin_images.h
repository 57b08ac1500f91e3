#pragma once
// Skin images made in memory for the skin tests: a synthetic player skin with
// distinct colours per texel, and PNG/JPEG/WebP encodings of RGBA pixels.
// Header-only: the users link stb and libwebp through olvane_accounts.

#include <cstdint>
#include <string>
#include <vector>

#include <stb_image_write.h>
#include <webp/encode.h>

namespace mc::test {

// RGBA bytes, rows from the top.
struct Rgba {
    int w = 0, h = 0;
    std::vector<std::uint8_t> px;

    Rgba(int width, int height) : w(width), h(height), px(static_cast<std::size_t>(width) * height * 4, 0) {}
    std::uint8_t* at(int x, int y) { return &px[(static_cast<std::size_t>(y) * w + x) * 4]; }
    void set(int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
        std::uint8_t* p = at(x, y);
        p[0] = r; p[1] = g; p[2] = b; p[3] = a;
    }
    // Packed like mc::skin::Skin texels: R in the low byte.
    std::uint32_t texel(int x, int y) const {
        const std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
        return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
    }
};

inline void appendBytes(void* ctx, void* data, int size) {
    static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

inline std::string encodePng(const Rgba& img) {
    std::string out;
    stbi_write_png_to_func(appendBytes, &out, img.w, img.h, 4, img.px.data(), img.w * 4);
    return out;
}

inline std::string encodeJpeg(const Rgba& img) {
    std::string out;
    stbi_write_jpg_to_func(appendBytes, &out, img.w, img.h, 4, img.px.data(), 95);
    return out;
}

inline std::string encodeWebpLossless(const Rgba& img) {
    std::uint8_t* data = nullptr;
    const std::size_t n = WebPEncodeLosslessRGBA(img.px.data(), img.w, img.h, img.w * 4, &data);
    std::string out(reinterpret_cast<const char*>(data), n);
    WebPFree(data);
    return out;
}

// Every texel opaque with its own colour (x and y in red and green, a region
// code in blue); the hat shows a checker of opaque and transparent texels and
// the other outer-layer areas opaque stripes, so alpha testing shows.
inline Rgba syntheticSkin(int height = 64) {
    Rgba img(64, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < 64; ++x) {
            const bool outer = (y < 16 && x >= 32) || (y >= 32 && y < 48) || (y >= 48 && (x < 16 || x >= 48));
            const auto r = static_cast<std::uint8_t>(x * 4 + 2);
            const auto g = static_cast<std::uint8_t>(y * 4 + 1);
            const auto b = static_cast<std::uint8_t>(40 + (x / 8) * 20 + (y / 16) * 7);
            std::uint8_t a = 255;
            if (outer)
                a = (y < 16) ? (((x + y) % 3 == 0) ? 255 : 0) : ((y % 4 == 0) ? 230 : 0);
            img.set(x, y, r, g, b, a);
        }
    }
    return img;
}

} // namespace mc::test
