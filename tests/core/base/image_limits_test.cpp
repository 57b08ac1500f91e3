#include "core/base/image_limits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/image_bombs.h"

namespace {

using mc::test::pngWithData;
using Clock = std::chrono::steady_clock;

// Image data is checked against the size the header declares, by inflating
// into a scratch buffer: a sound image passes, one that would inflate past it
// is refused at once and without taking its inflated size in memory.
TEST(ImageLimits, DataMustFitTheDeclaredSize) {
    const std::uint64_t rgba64 = 64 * (1 + 64 * 4);  // filter byte and pixels per row
    // Adam7 passes of 7 x 5, 16-bit RGBA (8 bytes a pixel)
    const std::uint64_t interlaced = 1 * (1 + 8) + 1 * (1 + 8) + 1 * (1 + 16) + 2 * (1 + 16) + 1 * (1 + 32) +
                                     3 * (1 + 24) + 2 * (1 + 56);
    std::string jpegScans = "\xFF\xD8\xFF\xE0";
    for (int i = 0; i < 200; ++i) jpegScans += "\xFF\xDA\x00\x02\x11";
    const struct {
        const char* label;
        std::string bytes;
        int w, h;
        bool refused;
    } cases[] = {
        {"sound 64x64", pngWithData(64, 64, rgba64), 64, 64, false},
        {"sound, interlaced 16-bit", pngWithData(7, 5, interlaced, 6, 16, true), 7, 5, false},
        {"sound grey 1-bit", pngWithData(100, 3, 3 * (1 + 13), 0, 1), 100, 3, false},
        {"256 MiB behind a 64x64 header", pngWithData(64, 64, 256u << 20), 64, 64, true},
        {"the same in 4 KiB chunks", pngWithData(64, 64, 64u << 20, 6, 8, false, 4096), 64, 64, true},
        {"twice the declared data", pngWithData(64, 64, 2 * rgba64 + 8192), 64, 64, true},
        {"PSD", "8BPS\0\1" + std::string(40, '\0'), 4, 4, true},
        {"HDR", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n", 4, 4, true},
        {"PNM", "P6\n4 4\n255\n" + std::string(48, 'x'), 4, 4, true},
        {"200 JPEG scans", jpegScans, 16, 16, true},
        {"a JPEG of few scans", "\xFF\xD8\xFF\xE0\xFF\xDA\x00\x02\xFF\xDA", 16, 16, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto peak = mc::test::peakResidentBytes();
        const auto t0 = Clock::now();
        const std::string why = mc::imaging::refusal(c.bytes, c.w, c.h);
        EXPECT_EQ(!why.empty(), c.refused) << why;
        // milliseconds when idle
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
        EXPECT_LT(mc::test::peakResidentBytes() - peak, 32u << 20);
    }
}

// Decodes in flight share one budget: never more held at once than it, and a
// decode larger than the whole budget still runs, alone.
TEST(ImageLimits, DecodesInFlightShareOneBudget) {
    mc::imaging::setDecodeBudget(1000);
    struct Restore {
        ~Restore() { mc::imaging::setDecodeBudget(mc::imaging::kDefaultDecodeBudget); }
    } restore;
    mc::imaging::peakDecodeBytes(true);
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            const mc::imaging::DecodeTicket ticket(i == 0 ? 5000 : 300);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ++done;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(done.load(), 8);
    EXPECT_LE(mc::imaging::peakDecodeBytes(true), 1000u);
    EXPECT_GE(mc::imaging::peakDecodeBytes(false), 0u);
    // the estimate grows with the declared size
    EXPECT_GT(mc::imaging::decodeCost(4096, 4096), 64u << 20);
    EXPECT_LT(mc::imaging::decodeCost(64, 64), 1u << 20);
}

} // namespace
