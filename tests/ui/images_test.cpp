// The texture cache with a fake GL: loads on the pool, uploads a few per
// frame, failures, eviction and invalidation; a URL from a loopback fixture.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/main_thread.h"
#include "core/files/hash.h"
#include "core/files/paths.h"
#include "support/fixture_server.h"
#include "support/test_env.h"
#include "support/ui/image_fixtures.h"
#include "ui/images.h"

namespace {

using mc::ui::Images;
using namespace std::chrono_literals;

// Stands in for the GL calls and records them, so tests can count uploads and deletions without a
// window.
struct FakeGl {
    // The last texture name handed out. It is raised before use, so the first name is 1 and the
    // value also tells how many names were created.
    std::uint32_t next = 0;
    int uploads = 0, deletes = 0;
    bool lastNearest = false;
    int lastW = 0, lastH = 0;
};

// Runs each test against the one shared image cache, with GL calls and main-thread wakes routed
// into the fixture's counters. Loads finish on pool threads, but textures appear only when
// processUploads is called, so a test either calls settle to finish everything or waitReady to
// stop just before the upload.
class ImagesTest : public testing::Test {
protected:
    void SetUp() override {
        // The three operations are, in order: create a texture name, upload pixels to it, delete
        // it. They capture this, so TearDown has to replace them before the fixture goes away.
        Images::instance().setGlOps({[this] { return ++gl.next; },
                                     [this](std::uint32_t, int w, int h, const unsigned char*, bool nearest) {
                                         ++gl.uploads;
                                         gl.lastW = w;
                                         gl.lastH = h;
                                         gl.lastNearest = nearest;
                                     },
                                     [this](std::uint32_t) { ++gl.deletes; }});
        mc::setMainWakeCallback([this] { ++wakes; });
    }
    // The cache outlives the test: a load still running would reach this
    // fixture after it is gone, and what a test leaves would meet the next.
    void TearDown() override {
        // The gate opens first, or a load still waiting on it would keep settle busy until its
        // time limit. The entries are dropped before the operations are swapped for empty ones
        // that hold no pointer to the fixture.
        open();
        settle();
        auto& img = Images::instance();
        img.invalidatePrefix("");  // every key
        img.setGlOps({[] { return 0u; }, [](std::uint32_t, int, int, const unsigned char*, bool) {},
                      [](std::uint32_t) {}});
        mc::setMainWakeCallback({});
    }
    // Loads that wait for the gate end when the test does, whatever way it ends.
    void open() {
        // A promise can be fulfilled only once and a second set_value throws; the flag lets a test
        // open the gate and TearDown call this again.
        if (opened) return;
        opened = true;
        release.set_value();
    }

    // Waits until no load is queued or running, then uploads everything.
    void settle() {
        auto& img = Images::instance();
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (img.hasPending() && std::chrono::steady_clock::now() < until) {
            // Decoded images count as pending until they are uploaded, so waiting without this
            // call would never end.
            img.processUploads(100);
            std::this_thread::sleep_for(2ms);
        }
        ASSERT_FALSE(img.hasPending());
    }
    // Waits until n images are decoded but uploads none of them, which leaves the upload step to
    // the test.
    void waitReady(std::size_t n) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (Images::instance().readyCount() < n && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(2ms);
        ASSERT_EQ(Images::instance().readyCount(), n);
    }

    mc::test::TempDataDir data;
    std::promise<void> release;
    // Must stay below release, since members are initialised in declaration order and this takes
    // its future from it. Being shared, it can be copied into each load that has to wait.
    const std::shared_future<void> gate = release.get_future().share();
    bool opened = false;
    FakeGl gl;
    std::atomic<int> wakes{0};
    // Twice as wide as high, so a limit of 128 gives 128 × 64 and 96 gives 96 × 48.
    const std::string png = mc::test::ui::encodePng(200, 100, mc::test::ui::gradient(200, 100));
};

TEST_F(ImagesTest, KeysSizesAndSampling) {
    auto& img = Images::instance();
    // An empty path or URL yields null and leaves no entry behind.
    EXPECT_EQ(img.file({}, 128), nullptr);
    EXPECT_EQ(img.url("", 128), nullptr);
    EXPECT_EQ(img.entryCount(), 0u);

    mc::test::writeTextFile(data / "a.png", png);
    EXPECT_EQ(img.file(data / "a.png", 128), nullptr);  // loading
    EXPECT_EQ(img.file(data / "a.png", 64), nullptr);
    settle();
    auto* t128 = img.file(data / "a.png", 128);
    // The size is part of a file's key, so the 128 and 64 versions are separate entries with
    // separate textures.
    auto* t64 = img.find("file:" + (data / "a.png").string() + "#64");
    ASSERT_TRUE(t128 && t64);
    EXPECT_NE(t128, t64);
    EXPECT_EQ(t128->width, 128);
    EXPECT_EQ(t128->height, 64);
    EXPECT_EQ(t64->width, 64);
    EXPECT_FALSE(gl.lastNearest);  // files are always linear

    img.memory("logo", png, 64);
    settle();
    EXPECT_TRUE(gl.lastNearest);  // small memory images sample nearest
    ASSERT_NE(img.memory("logo", png, 128), nullptr);  // one entry, made at the first size
    EXPECT_EQ(img.find("mem:logo")->width, 64);
    // One above the limit: memory images made at 64 sample nearest, at 65 linear.
    img.memory("big", png, 65);
    settle();
    EXPECT_FALSE(gl.lastNearest);
}

TEST_F(ImagesTest, FailuresEndTheLoadAndStick) {
    auto& img = Images::instance();
    std::string riff = "RIFF\x20\0\0\0WEBPVP8 ";
    riff.resize(64, '\x7f');
    std::atomic<int> fetches = 0;  // counted on the pool
    const std::pair<const char*, std::function<std::string()>> cases[] = {
        {"junk", [&] { ++fetches; return std::string(100, 'j'); }},
        {"riff", [&, riff] { ++fetches; return riff; }},
        {"truncated", [&] { ++fetches; return png.substr(0, 60); }},
        {"empty", [&] { ++fetches; return std::string(); }},
        {"throws", [&]() -> std::string { ++fetches; throw std::runtime_error("disk"); }},
        {"no memory", [&]() -> std::string { ++fetches; throw std::bad_alloc(); }},
    };
    for (const auto& [key, fetch] : cases) img.request(key, 64, fetch, false);
    // The fetch functions hold references to locals of this test, so the loads must be over before
    // it returns.
    settle();
    EXPECT_EQ(fetches, 6);
    for (const auto& [key, fetch] : cases) {
        // Asking again must neither fetch nor queue anything: the failure is remembered whether
        // the bytes were undecodable, empty or the fetch threw.
        EXPECT_EQ(img.request(key, 64, fetch, false), nullptr) << key;
        EXPECT_FALSE(img.hasPending()) << key;  // a failed entry starts nothing
    }
    EXPECT_EQ(fetches, 6);
    EXPECT_EQ(gl.uploads, 0);
    EXPECT_EQ(img.file(data / "missing.png", 64), nullptr);
    settle();
    EXPECT_EQ(img.file(data / "missing.png", 64), nullptr);
}

TEST_F(ImagesTest, UploadsAFewPerFrame) {
    auto& img = Images::instance();
    for (int i = 0; i < 10; ++i) img.memory("m" + std::to_string(i), png, 32);
    // All ten must be decoded before the first upload, otherwise the counts of 6 and 4 below would
    // depend on timing.
    waitReady(10);
    EXPECT_TRUE(img.hasPending());  // decoded but not uploaded
    const int before = wakes;
    img.processUploads(6);
    EXPECT_EQ(gl.uploads, 6);
    EXPECT_EQ(img.readyCount(), 4u);
    EXPECT_GT(wakes, before);  // more next frame
    int uploaded = 0;  // the six that arrived first (the pool decodes in parallel)
    for (int i = 0; i < 10; ++i) uploaded += img.find("mem:m" + std::to_string(i)) != nullptr;
    EXPECT_EQ(uploaded, 6);
    // Only four are left, so a budget of six takes the total to 10, not 12.
    img.processUploads(6);
    EXPECT_EQ(gl.uploads, 10);
    EXPECT_FALSE(img.hasPending());
}

TEST_F(ImagesTest, PendingWhileQueuedAndInvalidatedLoadComesBack) {
    auto& img = Images::instance();
    // The load blocks on its own copy of the gate, so it is surely unfinished when its key is
    // invalidated.
    img.request("P/slow", 64, [wait = gate, this] { wait.wait(); return png; }, false);
    EXPECT_TRUE(img.hasPending());
    img.invalidatePrefix("P/");
    EXPECT_EQ(img.entryCount(), 0u);
    open();
    settle();
    // No second request was made: the load that was running puts its entry back when it ends.
    ASSERT_NE(img.find("P/slow"), nullptr);  // back, ready
}

TEST_F(ImagesTest, InvalidatePrefixTakesOwnFileAndMemoryKeys) {
    auto& img = Images::instance();
    const unsigned char px[4] = {1, 2, 3, 4};
    for (const char* key : {"/g/inst/icon", "file:/g/inst/icon.png#64", "mem:/g/inst/x", "file:/g/other/icon.png#64",
                            "head:Steve"})
        img.fromPixels(key, 1, 1, px, false);
    // The prefix is matched against the bare key and also behind "file:" and "mem:", so the first
    // three keys go, while the other folder and the head key stay.
    img.invalidatePrefix("/g/inst/");
    EXPECT_EQ(img.entryCount(), 2u);
    EXPECT_NE(img.find("file:/g/other/icon.png#64"), nullptr);
    EXPECT_EQ(gl.deletes, 3);
}

TEST_F(ImagesTest, FromPixelsReusesTheTexture) {
    auto& img = Images::instance();
    std::vector<unsigned char> a(2 * 2 * 4, 9), b(3 * 1 * 4, 7);
    auto* t = img.fromPixels("skin", 2, 2, a.data(), true);
    const auto id = t->id;
    // A new size and sampling mode under the same key go into the existing texture, so pointers
    // and names held by callers stay valid.
    auto* u = img.fromPixels("skin", 3, 1, b.data(), false);
    EXPECT_EQ(u, t);
    EXPECT_EQ(u->id, id);
    EXPECT_EQ(u->width, 3);
    EXPECT_EQ(gl.next, 1u);
    EXPECT_FALSE(gl.lastNearest);
}

TEST_F(ImagesTest, EvictionAtSixHundredEntries) {
    mc::test::FakeClock clock;
    auto& img = Images::instance();
    const unsigned char px[4] = {1, 2, 3, 4};
    for (int i = 0; i < 597; ++i) img.fromPixels("old" + std::to_string(i), 1, 1, px, false);
    // As old as the 597 entries above, but still loading, so it must survive the eviction.
    img.request("loading", 64, [wait = gate, this] { wait.wait(); return png; }, false);
    clock.advance(1);
    img.fromPixels("exact", 1, 1, px, false);
    clock.advance(120000);  // "exact" unused exactly 120000 ms, the old ones 120001 ms
    // 597 old entries, "loading" and "exact" make 599, one short of the number at which eviction
    // starts.
    ASSERT_EQ(img.entryCount(), 599u);
    img.processUploads(6);
    EXPECT_EQ(img.entryCount(), 599u);  // below 600 nothing goes
    img.fromPixels("fresh", 1, 1, px, false);
    // The 600th entry triggers the sweep, which happens here and not when the entry is added. Only
    // entries unused for more than 120000 ms go: 600 - 597 leaves "loading", "exact" and "fresh".
    img.processUploads(6);
    EXPECT_EQ(img.entryCount(), 3u);
    EXPECT_NE(img.find("exact"), nullptr);
    EXPECT_NE(img.find("fresh"), nullptr);
    EXPECT_EQ(gl.deletes, 597);
    open();
    settle();
    EXPECT_NE(img.find("loading"), nullptr);
}

TEST_F(ImagesTest, UrlFromLoopbackAndDiskCache) {
    mc::test::FixtureServer srv;
    srv.route("/pic.png", mc::test::FixtureRoute::ok(png, "image/png"));
    srv.route("/gone.png", {.statuses = {404}, .body = "no"});
    srv.route("/cached-empty.png", mc::test::FixtureRoute::ok(png, "image/png"));
    auto& img = Images::instance();

    const std::string url = srv.url("/pic.png");
    img.url(url, 96);
    img.url(srv.url("/gone.png"), 96);
    // an empty file already in the disk cache: failed, and no request at all
    const std::string emptyUrl = srv.url("/cached-empty.png");
    const std::string h = mc::hash::sha1Hex(emptyUrl);
    // A download is stored under the SHA-1 of its URL, in a folder named after the first two hex
    // digits. Placing an empty file there makes the cache find it before it asks the server.
    mc::test::writeTextFile(mc::paths::cacheDir() / "img" / h.substr(0, 2) / h, "");
    img.url(emptyUrl, 96);
    settle();

    auto* t = img.url(url, 96);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->width, 96);
    EXPECT_EQ(t->height, 48);
    EXPECT_EQ(img.url(srv.url("/gone.png"), 96), nullptr);
    EXPECT_EQ(img.url(emptyUrl, 96), nullptr);
    EXPECT_EQ(srv.hits("/cached-empty.png"), 0u);
    const std::string uh = mc::hash::sha1Hex(url);
    EXPECT_TRUE(std::filesystem::exists(mc::paths::cacheDir() / "img" / uh.substr(0, 2) / uh));

    // This drops the entry in memory but not the file on disk, which is why the server still
    // counts one request at the end.
    img.invalidatePrefix(url);
    img.url(url, 96);  // read again: from disk, not the network
    settle();
    EXPECT_NE(img.url(url, 96), nullptr);
    EXPECT_EQ(srv.hits("/pic.png"), 1u);
}

} // namespace
