// Skin preview renderer: invariants of the image, culling, arm variants,
// animation poses and a golden image.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <stb_image.h>

#include "accounts/skin.h"
#include "core/files/atomic_write.h"
#include "core/files/files.h"
#include "support/build_paths.h"
#include "support/skin_images.h"

namespace {

using mc::skin::Skin;
using mc::test::Rgba;
using Image = std::vector<std::uint8_t>;

Skin loadSkin(const Rgba& img, bool slim = false) {
    Skin s;
    EXPECT_TRUE(s.load(mc::test::encodePng(img)));
    s.slim = slim;
    return s;
}

Image render(const Skin& s, int w, int h, float yaw, float pitch, float t, int anim) {
    Image out{1, 2, 3};
    s.renderPreview(w, h, yaw, pitch, t, anim, out);
    return out;
}

const std::uint8_t* px(const Image& img, int w, int x, int y) { return &img[(static_cast<std::size_t>(y) * w + x) * 4]; }

// Covered rows and columns of an image.
struct Extent {
    int top = -1, bottom = -1, left = -1, right = -1;
};
Extent extentOf(const Image& img, int w, int h, int row = -1) {
    Extent e;
    for (int y = 0; y < h; ++y) {
        if (row >= 0 && y != row)
            continue;
        for (int x = 0; x < w; ++x) {
            if (px(img, w, x, y)[3] == 0)
                continue;
            if (e.top < 0)
                e.top = y;
            e.bottom = y;
            if (e.left < 0 || x < e.left)
                e.left = x;
            e.right = std::max(e.right, x);
        }
    }
    return e;
}

TEST(SkinRender, SizeAndCoverageLevels) {
    const Skin skin = loadSkin(mc::test::syntheticSkin());
    EXPECT_TRUE(render(skin, 0, 100, 0, 0, 0, 0).empty());
    EXPECT_TRUE(render(skin, 100, 0, 0, 0, 0, 0).empty());

    const std::set<int> allowed{0, 63, 127, 191, 255};
    for (int anim : {0, 1, 2, 3, 4})
        for (float yaw : {0.0f, 0.7f, 2.5f, -1.9f}) {
            const Image img = render(skin, 120, 160, yaw, 0.12f, 0.37f * static_cast<float>(anim + 1), anim);
            ASSERT_EQ(img.size(), 120u * 160 * 4);
            std::set<int> seen;
            for (std::size_t i = 3; i < img.size(); i += 4) {
                ASSERT_TRUE(allowed.count(img[i])) << "alpha " << int(img[i]);
                seen.insert(img[i]);
                if (img[i] == 0) {
                    ASSERT_TRUE(img[i - 1] == 0 && img[i - 2] == 0 && img[i - 3] == 0);
                }
            }
            EXPECT_TRUE(seen.count(255) && seen.count(0)) << "anim " << anim << " yaw " << yaw;
            EXPECT_GT(seen.size(), 2u) << "edges are partly covered";
        }
}

TEST(SkinRender, FrontViewHidesBackFacesAndCentresTheHead) {
    // Back faces of every base box in pure blue, all else without blue; the
    // outer layer transparent, so any blue in the image is a drawn back face.
    Rgba img(64, 64);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            img.set(x, y, 180, 120, 0, 255);
    struct Block { int u, v, w, h, d; };
    for (Block b : {Block{0, 0, 8, 8, 8}, Block{16, 16, 8, 12, 4}, Block{40, 16, 4, 12, 4}, Block{32, 48, 4, 12, 4},
                    Block{0, 16, 4, 12, 4}, Block{16, 48, 4, 12, 4}})
        for (int y = b.v + b.d; y < b.v + b.d + b.h; ++y)
            for (int x = b.u + 2 * b.d + b.w; x < b.u + 2 * b.d + 2 * b.w; ++x)
                img.set(x, y, 0, 0, 255, 255);
    for (int y = 0; y < 16; ++y)
        for (int x = 32; x < 64; ++x)
            img.set(x, y, 0, 0, 0, 0);
    for (int y = 32; y < 48; ++y)
        for (int x = 0; x < 64; ++x)
            img.set(x, y, 0, 0, 0, 0);
    for (int y = 48; y < 64; ++y)
        for (int x : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58,
                      59, 60, 61, 62, 63})
            img.set(x, y, 0, 0, 0, 0);
    // Body front row 28 begins at y = 16 (the front spans y 24 down to 12).
    for (int x = 20; x < 28; ++x)
        img.set(x, 28, 0, 250, 0, 255);
    const Skin skin = loadSkin(img);

    const int w = 200, h = 260;
    const Image out = render(skin, w, h, 0, 0, 0, 4);
    for (std::size_t i = 0; i < out.size(); i += 4)
        ASSERT_EQ(out[i + 2], 0) << "back face drawn at pixel " << i / 4;

    // y = 16 lies on the middle row of the image.
    EXPECT_EQ(px(out, w, w / 2, h / 2)[0], 0);
    EXPECT_GT(px(out, w, w / 2, h / 2)[1], 200);
    EXPECT_GT(px(out, w, w / 2, h / 2 - 1)[0], 100);

    // The head's rows are symmetric about the middle column.
    const Extent all = extentOf(out, w, h);
    const Extent headRow = extentOf(out, w, h, all.top + 10);
    EXPECT_NEAR(headRow.left + headRow.right, w - 1, 1);

    // Seen from behind the same skin shows blue.
    const Image back = render(skin, w, h, 3.14159f, 0, 0, 4);
    int blue = 0;
    for (std::size_t i = 0; i < back.size(); i += 4)
        blue += back[i + 2] > 0;
    EXPECT_GT(blue, 1000);
}

TEST(SkinRender, OuterLayerIsAlphaTestedAndBaseBodyIsNot) {
    Rgba img = mc::test::syntheticSkin();
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            const bool outer = (y < 16 && x >= 32) || (y >= 32 && y < 48) || (y >= 48 && (x < 16 || x >= 48));
            if (outer)
                img.at(x, y)[3] = 0;
        }
    // Body front with alpha 0 still draws its colour, opaque.
    for (int y = 20; y < 32; ++y)
        for (int x = 20; x < 28; ++x)
            img.set(x, y, 10, 250, 10, 0);
    const Skin bare = loadSkin(img);
    const int w = 100, h = 140;
    const Image out = render(bare, w, h, 0, 0, 0, 4);
    const std::uint8_t* chest = px(out, w, w / 2, h / 2 - 8);
    EXPECT_EQ(chest[3], 255);
    EXPECT_EQ(chest[0], 8);  // trunc(10 x front shade 0.863)
    EXPECT_GT(chest[1], 150);

    // An opaque hat changes the head; a transparent one leaves the bare head.
    Rgba hatted = img;
    for (int y = 0; y < 16; ++y)
        for (int x = 32; x < 64; ++x)
            hatted.set(x, y, 255, 0, 255, 255);
    const Image withHat = render(loadSkin(hatted), w, h, 0, 0, 0, 4);
    const Extent e = extentOf(out, w, h);
    const std::uint8_t* face = px(out, w, w / 2, e.top + 8);
    const std::uint8_t* hatFace = px(withHat, w, w / 2, e.top + 8);
    EXPECT_NE(face[1], 0);
    EXPECT_EQ(hatFace[1], 0);
    EXPECT_GT(hatFace[2], 100);
    EXPECT_LT(extentOf(withHat, w, h).top, e.top) << "the hat is inflated beyond the head";
}

TEST(SkinRender, SlimArmsAreNarrowerAndReadThreeColumns) {
    Rgba img = mc::test::syntheticSkin();
    for (int y = 32; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            if (y < 48 || x < 16 || x >= 48)
                img.at(x, y)[3] = 0;
    // Fourth front column of the right arm in the classic layout: the first
    // column of the +x side (towards the body) for slim arms.
    for (int y = 20; y < 32; ++y)
        img.set(47, y, 255, 0, 0, 255);
    const int w = 200, h = 260;
    auto redCount = [&](const Image& out) {
        int n = 0;
        for (std::size_t i = 0; i < out.size(); i += 4)
            n += out[i] > 100 && out[i + 1] < 30 && out[i + 2] < 30;
        return n;
    };
    const Image classic = render(loadSkin(img, false), w, h, 0, 0, 0, 4);
    const Image slim = render(loadSkin(img, true), w, h, 0, 0, 0, 4);
    const int armRow = h / 2 - 20;  // within the body and arms
    const Extent ce = extentOf(classic, w, h, armRow), se = extentOf(slim, w, h, armRow);
    const double ratio = double(se.right - se.left + 1) / double(ce.right - ce.left + 1);
    EXPECT_NEAR(ratio, 14.0 / 16.0, 0.03);
    EXPECT_GT(redCount(classic), 150);
    EXPECT_LT(redCount(slim), redCount(classic) / 4);
}

TEST(SkinRender, AnimationPoses) {
    const Skin skin = loadSkin(mc::test::syntheticSkin());
    const int w = 160, h = 200;
    const Image still = render(skin, w, h, 0.4f, 0.12f, 5.0f, 4);
    EXPECT_EQ(render(skin, w, h, 0.4f, 0.12f, 0.0f, 3), still) << "jump at t=0 rests";
    EXPECT_EQ(render(skin, w, h, 0.4f, 0.12f, 1.1f, 3), still) << "jump at t=1.1 rests";
    EXPECT_EQ(render(skin, w, h, 0.4f, 0.12f, 0.0f, 0), still) << "rest at t=0 has only the arm rolls";
    EXPECT_EQ(render(skin, w, h, 0.4f, 0.12f, 0.0f, -7), still);
    EXPECT_NE(render(skin, w, h, 0.4f, 0.12f, 1.0f, 0), still) << "rest sways";
    EXPECT_NE(render(skin, w, h, 0.4f, 0.12f, 0.2f, 1), still);
    EXPECT_NE(render(skin, w, h, 0.4f, 0.12f, 0.2f, 2), still);

    // Jump top: lifted by 7 units (h/40 output pixels each; the swung legs
    // reach 0.12 lower, perspective adds a little) and the arms raised wide.
    const Image front = render(skin, w, h, 0, 0, 0, 4);
    const Image top = render(skin, w, h, 0, 0, 0.55f, 3);
    const Extent a = extentOf(front, w, h), b = extentOf(top, w, h);
    const double unit = h / 40.0;
    EXPECT_GT(a.bottom - b.bottom, 6.3 * unit);
    EXPECT_LT(a.bottom - b.bottom, 7.7 * unit);
    EXPECT_GT(b.right - b.left, (a.right - a.left) + 10 * unit);
}

std::filesystem::path goldenPath() {
    return mc::test::sourceDir() / "tests/accounts/data/skin_preview_golden.png";
}

TEST(SkinRender, MatchesGoldenImage) {
    const Skin skin = loadSkin(mc::test::syntheticSkin());
    const int w = 160, h = 210;
    const Image out = render(skin, w, h, 0.6f, 0.12f, 0.3f, 1);
    if (std::getenv("OLVANE_UPDATE_GOLDEN")) {
        Rgba img(w, h);
        img.px = out;
        ASSERT_TRUE(mc::util::writeFileAtomic(goldenPath(), mc::test::encodePng(img)));
        GTEST_SKIP() << "golden image written";
    }
    const auto bytes = mc::util::readFile(goldenPath());
    ASSERT_TRUE(bytes) << "missing " << goldenPath();
    int gw = 0, gh = 0, comp = 0;
    stbi_uc* g = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes->data()),
                                       static_cast<int>(bytes->size()), &gw, &gh, &comp, 4);
    ASSERT_NE(g, nullptr);
    const Image golden(g, g + static_cast<std::size_t>(gw) * gh * 4);
    stbi_image_free(g);
    ASSERT_EQ(gw, w);
    ASSERT_EQ(gh, h);
    // Small per-channel tolerance; a few edge pixels may flip coverage under
    // another compiler's float rounding.
    int off = 0;
    for (std::size_t i = 0; i < out.size(); i += 4) {
        int d = 0;
        for (int c = 0; c < 4; ++c)
            d = std::max(d, std::abs(int(out[i + c]) - int(golden[i + c])));
        off += d > 3;
    }
    EXPECT_LE(off, w * h / 500) << off << " pixels differ from the golden image";
}

} // namespace
