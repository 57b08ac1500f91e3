// Skin image: loading with the 64x32 conversion, refusals before decoding,
// slim detection, texel access and head images.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "accounts/skin.h"
#include "support/image_bombs.h"
#include "support/skin_images.h"

#if defined(__SANITIZE_ADDRESS__)
// Exported by libasan; gcc ships no header for it.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*));
#define OLVANE_ALLOC_HOOK 1
#endif

namespace {

using mc::skin::Skin;
using mc::test::Rgba;

// A texel packs alpha in its top byte, so 0x80000000 gives 128; red sits in the lowest byte, as
// blend() further down relies on.
std::uint32_t alpha(std::uint32_t t) { return t >> 24; }

#ifdef OLVANE_ALLOC_HOOK
// The hooks stay installed after a measurement, so this flag is what limits recording to the time
// f runs.
std::atomic<bool> watching{false};
std::atomic<std::size_t> largest{0};
// This runs inside malloc, on whichever thread allocates, so it sticks to atomics and must not
// allocate itself.
void onMalloc(const volatile void*, std::size_t size) {
    if (!watching.load(std::memory_order_relaxed))
        return;
    std::size_t cur = largest.load(std::memory_order_relaxed);
    // A failed exchange reloads cur, so a larger size stored by another thread is kept. With size
    // 500 and cur 300, if another thread stores 800 first, cur becomes 800 and the loop ends.
    while (size > cur && !largest.compare_exchange_weak(cur, size)) {}
}
void onFree(const volatile void*) {}
#endif

// The largest single allocation made while f runs; 0 when it cannot be seen.
template <class F>
std::size_t largestAllocation(F&& f) {
#ifdef OLVANE_ALLOC_HOOK
    // The static belongs to one instantiation, so a second lambda type installs the pair again;
    // running onMalloc twice for one allocation leaves the maximum unchanged. If installing fails,
    // watching stays false and the result is 0.
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
    // Cleared before watching starts, or the peak of an earlier measurement would be reported
    // again.
    largest = 0;
    watching = installed;
    f();
    watching = false;
    return largest;
#else
    // With 0 returned, the upper bounds checked by callers hold trivially, and only their other
    // expectations still test something.
    f();
    return 0;
#endif
}

// Big-endian, as PNG requires: 30000 is 0x7530 and is appended as 00 00 75 30.
void putU32(std::string& s, std::uint32_t v) {
    for (int i = 3; i >= 0; --i)
        s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The length field counts the data alone, while the CRC covers the type and the data. type must
// hold at least four characters.
void putChunk(std::string& png, const char* type, const std::string& data) {
    putU32(png, static_cast<std::uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    png += body;
    putU32(png, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                 static_cast<uInt>(body.size()))));
}

// A well-formed PNG header declaring w x h RGBA, with a tiny data stream.
std::string pngDeclaring(std::uint32_t w, std::uint32_t h) {
    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string ihdr;
    putU32(ihdr, w);
    putU32(ihdr, h);
    // The explicit length keeps the zero bytes; built from the bare literal, the string would end
    // after two. The bytes mean 8 bits a channel and RGBA, with compression, filter and interlace
    // 0.
    ihdr += std::string("\x08\x06\x00\x00\x00", 5);
    putChunk(png, "IHDR", ihdr);
    std::string raw(64, '\0');
    // compressBound gives the worst-case size; compress then overwrites n with the real one, and
    // the resize cuts off the unused tail.
    uLongf n = compressBound(static_cast<uLong>(raw.size()));
    std::string z(n, '\0');
    compress(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(raw.data()),
             static_cast<uLong>(raw.size()));
    z.resize(n);
    putChunk(png, "IDAT", z);
    putChunk(png, "IEND", "");
    return png;
}

TEST(SkinImage, OldLayoutBecomesNewWithMirroredLeftLimbs) {
    const Rgba src = mc::test::syntheticSkin(32);
    Skin skin;
    // Set against the default before loading, so the check below would notice load() resetting it.
    skin.slim = true;
    ASSERT_TRUE(skin.load(mc::test::encodePng(src)));
    // 64 x 64 texels, although the source has only 32 rows.
    ASSERT_EQ(skin.pixels.size(), 4096u);
    EXPECT_TRUE(skin.slim) << "loading never touches the arm flag";

    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 64; ++x)
            ASSERT_EQ(skin.pixel(x, y), src.texel(x, y)) << x << "," << y;
    for (int y = 32; y < 48; ++y)
        for (int x = 0; x < 64; ++x)
            ASSERT_EQ(skin.pixel(x, y), 0u) << "second layer stays transparent at " << x << "," << y;
    // The mirrored limbs fill columns 16 to 47 of these rows; the columns sampled here are the
    // outer edges of the unused blocks on both sides.
    for (int y = 48; y < 64; ++y)
        for (int x : {0, 15, 48, 63})
            EXPECT_EQ(skin.pixel(x, y), 0u) << x << "," << y;

    // Leg: top mirrored, sides swapped (outer side stays outer).
    EXPECT_EQ(skin.pixel(20, 48), src.texel(7, 16));
    // Mirroring works within a face four texels wide: target columns 24 to 27 read source columns
    // 3 down to 0, and rows move down by 32, so (24, 52) comes from (3, 20).
    EXPECT_EQ(skin.pixel(24, 52), src.texel(3, 20));
    EXPECT_EQ(skin.pixel(27, 63), src.texel(0, 31));
    EXPECT_EQ(skin.pixel(16, 52), src.texel(11, 20));
    EXPECT_EQ(skin.pixel(21, 55), src.texel(6, 23));
    EXPECT_EQ(skin.pixel(28, 60), src.texel(15, 28));
    EXPECT_EQ(skin.pixel(24, 50), src.texel(11, 18));  // bottom
    // Arm: block (40, 16) -> (32, 48).
    EXPECT_EQ(skin.pixel(36, 48), src.texel(47, 16));
    EXPECT_EQ(skin.pixel(40, 52), src.texel(43, 20));
    EXPECT_EQ(skin.pixel(32, 52), src.texel(51, 20));
    EXPECT_EQ(skin.pixel(47, 63), src.texel(52, 31));
}

TEST(SkinImage, NewLayoutLoadsAsIsFromPngAndWebp) {
    const Rgba src = mc::test::syntheticSkin(64);
    // load() gets only the bytes, so it has to tell the two formats apart from their content.
    for (const std::string& bytes : {mc::test::encodePng(src), mc::test::encodeWebpLossless(src)}) {
        Skin skin;
        ASSERT_TRUE(skin.load(bytes));
        ASSERT_EQ(skin.pixels.size(), 4096u);
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x) {
                // The WebP encoder may change the colour under alpha 0.
                const std::uint32_t want = src.texel(x, y), got = skin.pixel(x, y);
                if (alpha(want) == 0)
                    ASSERT_EQ(alpha(got), 0u) << x << "," << y;
                else
                    ASSERT_EQ(got, want) << x << "," << y;
            }
    }
}

TEST(SkinImage, OtherSizesAndJunkAreRefusedBeforeDecoding) {
    const std::string good = mc::test::encodePng(mc::test::syntheticSkin(64));
    struct Case {
        const char* what;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"128x128 png", mc::test::encodePng(Rgba(128, 128))},
        {"64x48 png", mc::test::encodePng(Rgba(64, 48))},
        {"32x64 png", mc::test::encodePng(Rgba(32, 64))},
        {"png declaring 30000x30000", pngDeclaring(30000, 30000)},
        // a valid 64x64 header over data that would inflate to 256 MiB
        {"64x64 png bomb", mc::test::pngWithData(64, 64, 256u << 20)},
        {"webp 128x128", mc::test::encodeWebpLossless(Rgba(128, 128))},
        {"webp header cut short", mc::test::encodeWebpLossless(Rgba(64, 64)).substr(0, 20)},
        {"junk", std::string(500, 'x')},
        {"11 bytes of a png", good.substr(0, 11)},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        Skin skin;
        // Filling the skin first makes the empty-pixels check meaningful: a refused load must also
        // drop the previous image.
        ASSERT_TRUE(skin.load(good));
        // Starts as true so that the check passes only if load() really returned false.
        bool loaded = true;
        const std::size_t biggest = largestAllocation([&] { loaded = skin.load(c.bytes); });
        EXPECT_FALSE(loaded) << c.what;
        EXPECT_TRUE(skin.pixels.empty()) << c.what;
        // The bound is 1 MiB. Decoding 30000x30000 RGBA would take 3.6 GB, but a 128x128 image
        // needs only 64 KiB, so for the small cases the refusal itself is the real check.
        EXPECT_LT(biggest, 1u << 20) << c.what << ": allocated " << biggest << " bytes";
        EXPECT_TRUE(mc::skin::headFromPng(c.bytes, 32).empty()) << c.what;
    }
    // The header check itself is what refuses the huge image, not a failed allocation.
    Skin skin;
    EXPECT_LT(largestAllocation([&] { skin.load(pngDeclaring(30000, 30000)); }), 1u << 20);
}

TEST(SkinImage, SlimDetection) {
    Skin empty;
    EXPECT_FALSE(empty.detectSlim());

    struct Case {
        // Alpha at the top and bottom of column 54 in the arm's side rows. A four-wide arm
        // starting at column 40 reaches column 55, while a three-wide one ends at 53 and leaves 54
        // unused.
        std::uint8_t a20, a31;
        bool slim;
    };
    // Both texels must be below 128 for slim: 127 and 127 pass, while 128 and 0 do not.
    for (const Case c : {Case{255, 255, false}, Case{0, 255, false}, Case{255, 0, false},
                         Case{0, 0, true}, Case{127, 127, true}, Case{128, 0, false}}) {
        Rgba img = mc::test::syntheticSkin(64);
        img.at(54, 20)[3] = c.a20;
        img.at(54, 31)[3] = c.a31;
        Skin skin;
        ASSERT_TRUE(skin.load(mc::test::encodePng(img)));
        EXPECT_EQ(skin.detectSlim(), c.slim) << int(c.a20) << " " << int(c.a31);
    }
}

TEST(SkinImage, PixelClampsCoordinates) {
    const Rgba src = mc::test::syntheticSkin(64);
    Skin skin;
    ASSERT_TRUE(skin.load(mc::test::encodePng(src)));
    // Each axis is clamped separately: -5 becomes 0 and 70 becomes 63.
    EXPECT_EQ(skin.pixel(-5, 70), src.texel(0, 63));
    EXPECT_EQ(skin.pixel(99, -1), src.texel(63, 0));
    EXPECT_EQ(skin.pixel(10, 12), src.texel(10, 12));
}

TEST(SkinImage, HeadImageBlendsHatOverFace) {
    Rgba src = mc::test::syntheticSkin(64);
    // Hat: opaque, transparent and half-transparent texels.
    src.set(40, 8, 10, 20, 30, 255);
    src.set(41, 8, 10, 20, 30, 0);
    src.set(42, 8, 200, 100, 0, 128);
    src.set(9, 9, 7, 8, 9, 0);     // transparent face texel under...
    src.set(41, 9, 0, 0, 0, 0);    // ...a transparent hat: its own colour, opaque
    const std::string png = mc::test::encodePng(src);
    Skin skin;
    ASSERT_TRUE(skin.load(png));

    // The expected value for one channel of a head cell, with the face at (8, 8) and the hat at
    // (40, 8). The cast truncates, and results are compared exactly, so headImage() must round the
    // same way. Hat red 200 at alpha 128 over a face red of 100 gives 100.39 + 49.80, stored as
    // 150. The face's own alpha is ignored.
    auto blend = [&](int cx, int cy, int ch) {
        const std::uint32_t face = src.texel(8 + cx, 8 + cy), hat = src.texel(40 + cx, 8 + cy);
        const float a = static_cast<float>(alpha(hat)) / 255.0f;
        return static_cast<int>(static_cast<float>((hat >> (8 * ch)) & 0xFF) * a +
                                static_cast<float>((face >> (8 * ch)) & 0xFF) * (1.0f - a));
    };

    const auto h8 = skin.headImage(8);
    ASSERT_EQ(h8.size(), 8u * 8 * 4);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            for (int ch = 0; ch < 3; ++ch)
                ASSERT_EQ(h8[(y * 8 + x) * 4 + ch], blend(x, y, ch)) << x << "," << y;
            ASSERT_EQ(h8[(y * 8 + x) * 4 + 3], 255);
        }
    EXPECT_EQ(h8[0], 10);                             // opaque hat wins
    EXPECT_EQ(h8[4], src.at(9, 8)[0]);                // transparent hat shows the face
    EXPECT_EQ(h8[(1 * 8 + 1) * 4 + 0], 7);            // face's own colour at full opacity
    EXPECT_EQ(h8[(1 * 8 + 1) * 4 + 3], 255);

    // At 32 pixels a head texel covers a 4x4 block with no smoothing, so dividing by 4 finds its
    // source.
    const auto h32 = skin.headImage(32);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            ASSERT_EQ(h32[(y * 32 + x) * 4], h8[((y / 4) * 8 + x / 4) * 4]) << x << "," << y;

    // 12 is no multiple of 8, so texels repeat unevenly: columns 0 to 11 read 0, 0, 1, 2, 2, 3, 4,
    // 4, 5, 6, 6, 7, and row 5 reads face row 3.
    const auto h12 = skin.headImage(12);
    for (int x = 0; x < 12; ++x)
        EXPECT_EQ(h12[(5 * 12 + x) * 4 + 1], blend(x * 8 / 12, 5 * 8 / 12, 1)) << x;

    EXPECT_EQ(mc::skin::headFromPng(png, 32), h32);
    Skin none;
    // A skin without pixels still yields a full 4x4 image of 64 zero bytes; an empty vector is the
    // answer to a size of zero or less.
    EXPECT_EQ(none.headImage(4), std::vector<std::uint8_t>(64, 0));
    EXPECT_TRUE(skin.headImage(0).empty());
    EXPECT_TRUE(skin.headImage(-3).empty());
}

TEST(SkinImage, HeadFromJpegWorks) {
    Rgba src(64, 64);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            src.set(x, y, 200, 40, 40, 255);
    // Despite its name the function takes JPEG too. The flat colour keeps compression loss within
    // the tolerance of 6, and as JPEG carries no alpha, the head comes out opaque.
    const auto head = mc::skin::headFromPng(mc::test::encodeJpeg(src), 16);
    ASSERT_EQ(head.size(), 16u * 16 * 4);
    EXPECT_NEAR(head[0], 200, 6);
    EXPECT_NEAR(head[1], 40, 6);
    EXPECT_EQ(head[3], 255);
}

} // namespace
