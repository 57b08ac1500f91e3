/*
 * Encodes small pictures in memory and checks what the image decoder makes of them: size and
 * pixels for each format, refusal of broken, oversized or overinflating data, and the exact
 * rounding and averaging when a picture is shrunk. The tests mostly go through one helper that
 * gathers the decoder's output parameters into a single value. The junk test also calls the
 * decoder directly, because it has to fill the output buffer beforehand and find it unchanged.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "support/image_bombs.h"
#include "support/test_env.h"
#include "support/ui/image_fixtures.h"
#include "ui/images.h"

namespace {

using namespace mc::test::ui;
using Px = std::vector<unsigned char>;

struct Out {
    bool ok = false;
    Px rgba;
    int w = -1, h = -1;
};

// With the default maxSize of 0 nothing is shrunk; maxDim is the largest side accepted at all.
Out decode(const std::string& bytes, int maxSize = 0, int maxDim = mc::ui::Images::kMaxDimension) {
    Out o;
    o.ok = mc::ui::Images::decode(bytes, maxSize, o.rgba, o.w, o.h, maxDim);
    return o;
}

TEST(ImageDecode, EveryFormat) {
    const int w = 7, h = 5;
    const Px src = gradient(w, h);
    struct Case {
        const char* name;
        std::string bytes;
        bool exact;
    };
    const Case cases[] = {
        {"png", encodePng(w, h, src), true},       {"bmp", encodeBmp(w, h, src), true},
        {"tga", encodeTga(w, h, src), true},       {"webp", encodeWebp(w, h, src), true},
        {"jpeg", encodeJpeg(w, h, src, 95), false}, {"webp-lossy", encodeWebp(w, h, src, false), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Out o = decode(c.bytes);
        ASSERT_TRUE(o.ok);
        EXPECT_EQ(o.w, w);
        EXPECT_EQ(o.h, h);
        ASSERT_EQ(o.rgba.size(), size_t(w * h * 4));
        // Byte 4 * 6 is the red value of the seventh pixel, the last one in the top row. A
        // tolerance of 40 allows for what lossy coding changes.
        if (c.exact) EXPECT_EQ(o.rgba, src);
        else EXPECT_NEAR(o.rgba[4 * 6], src[4 * 6], 40);  // lossy: close enough
    }
    const Out gif = decode(tinyGif());  // first frame only
    ASSERT_TRUE(gif.ok);
    EXPECT_EQ(gif.w, 2);
    EXPECT_EQ(gif.rgba, (Px{255, 0, 0, 255, 255, 0, 0, 255}));
}

TEST(ImageDecode, RefusesJunkWithoutTouchingOutput) {
    const std::string png = encodePng(4, 4, gradient(4, 4));
    std::string riffJunk = "RIFF\x10\0\0\0WEBPVP8 garbage garbage";
    riffJunk.resize(40, 'x');
    // 33 bytes are the 8-byte signature and the 25-byte header chunk, so no pixel data follows.
    // Width sits in bytes 16–19 and height in 20–23, highest byte first: 0x0000EA60 is 60000.
    std::string forged = png.substr(0, 33);  // valid signature and header claiming 60000 × 60000
    forged[16] = 0; forged[17] = 0; forged[18] = char(0xEA); forged[19] = 0x60;
    forged[20] = 0; forged[21] = 0; forged[22] = char(0xEA); forged[23] = 0x60;
    const std::pair<const char*, std::string> cases[] = {
        {"11 bytes", std::string(11, 'a')},
        {"12 junk bytes", std::string(12, 'z')},
        {"empty", std::string()},
        {"RIFF WEBP garbage", riffJunk},
        {"WEBP without RIFF", std::string("XXXX\0\0\0\0WEBPVP8 junkjunk", 24)},
        {"truncated png", png.substr(0, png.size() / 2)},
        {"huge header", forged},
        {"over 4096", encodePng(5000, 1, gradient(5000, 1))},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        // Four marker bytes stand in the buffer so that a refusal which clears or resizes it shows
        // up.
        Px rgba{1, 2, 3, 4};
        int w = 0, h = 0;
        EXPECT_FALSE(mc::ui::Images::decode(bytes, 64, rgba, w, h));
        EXPECT_EQ(rgba, (Px{1, 2, 3, 4}));
    }
    // the caller's own limit
    EXPECT_FALSE(decode(encodePng(200, 10, gradient(200, 10)), 0, 100).ok);
    // The limit is inclusive: a side of exactly 100 still decodes, while 200 above does not.
    EXPECT_TRUE(decode(encodePng(100, 10, gradient(100, 10)), 0, 100).ok);
}

// Bytes that would take far more than their header declares are refused
// before decoding, quickly and without that memory: a sound image of the same
// header decodes.
TEST(ImageDecode, BombsAreRefusedBeforeDecoding) {
    // A 64-pixel RGBA row takes 1 filter byte and 256 colour bytes, so 64 rows make 16448 bytes,
    // just what the first header calls for. The second case has the same header with 256 MiB
    // behind it. In the third the header itself is within the size limit, but its pixels need only
    // about 64 MiB of the 512 MiB supplied.
    const struct {
        const char* label;
        std::string bytes;
        bool ok;
    } cases[] = {
        {"64x64, data of 64x64", mc::test::pngWithData(64, 64, 64 * (1 + 256)), true},
        {"64x64, data of 256 MiB", mc::test::pngWithData(64, 64, 256u << 20), false},
        {"4096x4096 header, 512 MiB of data", mc::test::pngWithData(4096, 4096, 512u << 20), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The files themselves stay below 2 MiB, so their length alone gives no hint of how far
        // they inflate.
        EXPECT_LT(c.bytes.size(), 2u << 20);
        // Read before decoding, so that only growth beyond the earlier peak counts against the 64
        // MiB below.
        const auto peak = mc::test::peakResidentBytes();
        const auto t0 = std::chrono::steady_clock::now();
        const Out o = decode(c.bytes, 64);
        EXPECT_EQ(o.ok, c.ok);
        // once 7 s and a gigabyte a decode
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
        EXPECT_LT(mc::test::peakResidentBytes() - peak, 64u << 20);
    }
}

// A picture too large to ever show is refused when it is picked, from its
// header alone.
TEST(ImageDecode, FileProblemIsToldFromTheHeader) {
    mc::test::TempDir dir;
    mc::test::writeTextFile(dir / "photo.png", mc::test::pngWithData(6000, 4000, 0));
    mc::test::writeTextFile(dir / "icon.png", encodePng(4, 4, gradient(4, 4)));
    mc::test::writeTextFile(dir / "notes.png", "not an image at all");
    EXPECT_EQ(mc::ui::imageFileProblem(dir / "photo.png"), "Изображение слишком большое: 6000×4000 (не больше 4096×4096)");
    EXPECT_EQ(mc::ui::imageFileProblem(dir / "icon.png"), "");
    EXPECT_EQ(mc::ui::imageFileProblem(dir / "notes.png"), "Не удалось прочитать изображение");
    EXPECT_EQ(mc::ui::imageFileProblem(dir / "missing.png"), "Не удалось прочитать изображение");
}

TEST(ImageDecode, FullSizeWhenNoShrinkAsked) {
    const Px src = gradient(20, 10);
    const std::string png = encodePng(20, 10, src);
    // Zero and negative sizes mean no shrinking. 20 equals the longer side and 64 exceeds it, so
    // neither changes the picture, and nothing is ever enlarged.
    for (int maxSize : {0, -5, 20, 64}) {
        const Out o = decode(png, maxSize);
        ASSERT_TRUE(o.ok);
        EXPECT_EQ(o.w, 20);
        EXPECT_EQ(o.rgba, src) << maxSize;
    }
}

TEST(ImageDecode, ShrinkSizes) {
    struct Case {
        int w, h, maxSize, ew, eh;
    };
    // One scale serves both sides and fractions are cut off: 300 × 200 at 128 gives 85.33, so 85.
    // The 127 and 63 results pin down cases where the scaled longer side lands just under the
    // limit and is cut as well. A side never falls below 1: 1 × 1000 at 10 would give a width of
    // 0.01.
    const Case cases[] = {
        {4, 2, 2, 2, 1},      {1, 1000, 10, 1, 10},  {999, 1, 128, 128, 1}, {3, 3, 2, 2, 2},
        {141, 100, 128, 127, 90}, {300, 200, 128, 128, 85}, {129, 43, 128, 128, 42}, {641, 480, 64, 64, 47},
        {159, 10, 128, 127, 8},  {83, 83, 64, 63, 63},
    };
    for (const auto& c : cases) {
        const Out o = decode(encodePng(c.w, c.h, gradient(c.w, c.h)), c.maxSize);
        ASSERT_TRUE(o.ok);
        EXPECT_EQ(o.w, c.ew) << c.w << "x" << c.h << " @" << c.maxSize;
        EXPECT_EQ(o.h, c.eh) << c.w << "x" << c.h << " @" << c.maxSize;
        EXPECT_EQ(o.rgba.size(), size_t(c.ew * c.eh * 4));
    }
}

TEST(ImageDecode, BoxFilterWeighsColourByAlpha) {
    // 4 × 2; left block: red, blue / transparent green, transparent black
    const Px src{255, 0, 0, 255,   0, 0, 255, 255,   9, 9, 9, 0,     9, 9, 9, 0,
                 0, 255, 0, 0,     0, 0, 0, 0,       7, 7, 7, 0,     200, 100, 50, 0};
    // In the left block alpha is (255 + 255 + 0 + 0) / 4 = 127. Red is 255 · 255 / 510 = 127,
    // since only the two opaque pixels carry weight; a plain average would give 63 and let the
    // hidden green in. The right block has a weight sum of 0 and must come out as zeros, not as
    // its hidden colours.
    const Out o = decode(encodePng(4, 2, src), 2);
    ASSERT_TRUE(o.ok);
    ASSERT_EQ(o.w, 2);
    ASSERT_EQ(o.h, 1);
    EXPECT_EQ(o.rgba, (Px{127, 0, 127, 127, 0, 0, 0, 0}));  // right block all transparent

    // 3 × 3 to 2 × 2: blocks [0] and [1, 2] both ways
    Px g(3 * 3 * 4, 255);
    // Red is ten times the pixel index and alpha stays 255, so all weights are equal and each
    // expected value is a plain mean; the last block takes pixels 4, 5, 7 and 8, giving 60.
    for (int i = 0; i < 9; ++i) g[size_t(i) * 4] = static_cast<unsigned char>(i * 10);
    const Out s = decode(encodePng(3, 3, g), 2);
    ASSERT_TRUE(s.ok);
    ASSERT_EQ(s.w, 2);
    EXPECT_EQ(s.rgba[0], 0);                       // (0,0)
    EXPECT_EQ(s.rgba[4], (10 + 20) / 2);           // columns 1–2 of row 0
    EXPECT_EQ(s.rgba[8], (30 + 60) / 2);           // column 0 of rows 1–2
    EXPECT_EQ(s.rgba[12], (40 + 50 + 70 + 80) / 4);
}

} // namespace
