// Player heads: where the skin comes from (local file, fresh or stale disk
// copy, the backend), what is not used (short or failed answers, oversized
// images), and one worker per head key with the upload into the texture cache.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <vector>

#include "accounts/skin.h"
#include "app/player_heads.h"
#include "core/base/main_thread.h"
#include "core/base/thread_pool.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "core/files/settings.h"
#include "support/fake_backend.h"
#include "support/skin_images.h"
#include "support/test_env.h"
#include "support/ui/harness.h"
#include "ui/images.h"

namespace {

using mc::test::FixtureRoute;
namespace fs = std::filesystem;

class PlayerHeadsTest : public testing::Test {
protected:
    void SetUp() override {
        mc::Settings::instance().set<std::string>("server_url", fake.baseUrl());
        mc::ui::Images::instance().setGlOps({[this] { return ++textures; },
                                             [this](std::uint32_t, int w, int h, const unsigned char* px, bool nearest) {
                                                 uploadedWidth = w;
                                                 uploadedNearest = nearest;
                                                 uploadedPixels.assign(px, px + std::size_t(w) * h * 4);
                                             },
                                             [](std::uint32_t) {}});
    }
    void serveSkin(const std::string& name, FixtureRoute r) {
        fake.server().route("/olvane/api/skin/raw/" + name, std::move(r));
    }
    std::size_t skinHits(const std::string& name) { return fake.hits("/api/skin/raw/" + name); }
    static void age(const fs::path& p, std::chrono::hours h) {
        fs::last_write_time(p, fs::file_time_type::clock::now() - h);
    }

    mc::test::TempDataDir data;
    mc::test::FakeBackend fake;
    const std::string skinA = mc::test::encodePng(mc::test::syntheticSkin());
    std::string skinB = [] {
        auto img = mc::test::syntheticSkin();
        img.set(8, 8, 1, 2, 3, 255);  // another face texel
        return mc::test::encodePng(img);
    }();
    std::uint32_t textures = 0;
    int uploadedWidth = 0;
    bool uploadedNearest = false;
    std::vector<unsigned char> uploadedPixels;
};

TEST_F(PlayerHeadsTest, LocalFileAndFreshCopyNeedNoNetwork) {
    serveSkin("Alex", FixtureRoute::ok(skinB));
    mc::test::writeTextFile(data / "my skin.png", skinA);
    EXPECT_EQ(mc::common::headSkinBytes("Alex", mc::util::pathToUtf8(data / "my skin.png")), skinA);
    EXPECT_EQ(skinHits("Alex"), 0u);

    const fs::path copy = mc::common::headCopyPath("Alex");
    EXPECT_EQ(copy, mc::paths::skinsDir() / "Alex_head_src.png");
    mc::test::writeTextFile(copy, skinA);
    age(copy, std::chrono::hours(5));
    EXPECT_EQ(mc::common::headSkinBytes("Alex", ""), skinA);
    // an unreadable local file falls through to the copy
    EXPECT_EQ(mc::common::headSkinBytes("Alex", mc::util::pathToUtf8(data / "missing.png")), skinA);
    EXPECT_EQ(skinHits("Alex"), 0u);
}

TEST_F(PlayerHeadsTest, DownloadRefreshesTheCopyShortAndFailedAnswersDoNot) {
    const fs::path copy = mc::common::headCopyPath("Steve");
    serveSkin("Steve", FixtureRoute::ok(skinB));
    EXPECT_EQ(mc::common::headSkinBytes("Steve", ""), skinB);
    EXPECT_EQ(mc::util::readFile(copy).value_or(""), skinB);

    // An old copy is asked about again; a short or failed answer keeps it.
    mc::test::writeTextFile(copy, skinA);
    age(copy, std::chrono::hours(7));
    for (FixtureRoute bad : {FixtureRoute::ok(std::string(80, 'x')), FixtureRoute::status(404, std::string(300, 'x')),
                             FixtureRoute::dropped()}) {
        serveSkin("Steve", bad);
        const auto before = skinHits("Steve");
        EXPECT_EQ(mc::common::headSkinBytes("Steve", ""), skinA);
        EXPECT_GT(skinHits("Steve"), before);
        EXPECT_EQ(mc::util::readFile(copy).value_or(""), skinA);
    }
    // without any copy such an answer is no skin at all
    serveSkin("Nobody", FixtureRoute::ok(std::string(80, 'x')));
    EXPECT_EQ(mc::common::headSkinBytes("Nobody", ""), "");
    EXPECT_FALSE(fs::exists(mc::common::headCopyPath("Nobody")));
}

TEST_F(PlayerHeadsTest, EmptyNameAsksForTheDefaultSkin) {
    serveSkin("MHF_Steve", FixtureRoute::ok(skinA));
    EXPECT_EQ(mc::common::headSkinBytes("", ""), skinA);
    EXPECT_TRUE(fs::exists(mc::paths::skinsDir() / "unnamed_head_src.png"));
}

TEST_F(PlayerHeadsTest, OversizedImageIsRefusedBeforeDecoding) {
    // A PNG whose header claims 30000 × 30000: no skin, so the head fails.
    mc::test::Rgba huge(64, 64);
    std::string png = mc::test::encodePng(huge);
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>(v >> (24 - 8 * i));
    };
    put32(16, 30000);
    put32(20, 30000);
    serveSkin("Giant", FixtureRoute::ok(png));
    EXPECT_TRUE(mc::skin::headFromPng(mc::common::headSkinBytes("Giant", ""), mc::common::kHeadSize).empty());
}

TEST_F(PlayerHeadsTest, OneWorkerPerKeyThenTheTextureFromTheCache) {
    serveSkin("Herobrine", FixtureRoute::ok(skinA));
    const std::string key = mc::common::headKey("Herobrine", "");
    EXPECT_EQ(key, "head:Herobrine|");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(mc::common::playerHeadTexture("Herobrine", ""), nullptr);
    ASSERT_TRUE(mc::test::drainMainUntil([&] { return mc::ui::Images::instance().find(key) != nullptr; }));
    auto* t = mc::common::playerHeadTexture("Herobrine", "");
    ASSERT_NE(t, nullptr);
    EXPECT_NE(t->id, 0u);
    EXPECT_EQ(t->width, 32);
    EXPECT_EQ(uploadedWidth, 32);
    EXPECT_TRUE(uploadedNearest);
    EXPECT_EQ(skinHits("Herobrine"), 1u);

    // A head the cache let go comes back from the disk copy.
    mc::ui::Images::instance().invalidatePrefix(key);
    EXPECT_EQ(mc::common::playerHeadTexture("Herobrine", ""), nullptr);
    ASSERT_TRUE(mc::test::drainMainUntil([&] { return mc::ui::Images::instance().find(key) != nullptr; }));
    EXPECT_EQ(skinHits("Herobrine"), 1u);

    // A failed head stays a placeholder for the run, even once a skin exists.
    serveSkin("Ghost", FixtureRoute::status(404));
    EXPECT_EQ(mc::common::playerHeadTexture("Ghost", ""), nullptr);
    ASSERT_TRUE(mc::test::drainMainUntil([&] { return skinHits("Ghost") == 1; }));
    mc::test::drainMainUntil([] { return false; }, std::chrono::milliseconds(200));
    serveSkin("Ghost", FixtureRoute::ok(skinA));
    EXPECT_EQ(mc::common::playerHeadTexture("Ghost", ""), nullptr);
    mc::test::drainMainUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(mc::common::playerHeadTexture("Ghost", ""), nullptr);
    EXPECT_EQ(skinHits("Ghost"), 1u);
}

// Heads cut at once (a long list scrolled far) reach the GPU a few a frame:
// the rest wait for the frames after, as they are drawn.
TEST_F(PlayerHeadsTest, ManyHeadsAreUploadedAFewAFrame) {
    constexpr int kHeads = 20;
    int uploads = 0;
    mc::ui::Images::instance().setGlOps({[this] { return ++textures; },
                                         [&](std::uint32_t, int, int, const unsigned char*, bool) { ++uploads; },
                                         [](std::uint32_t) {}});
    const std::string skin = mc::util::pathToUtf8(data / "skin.png");
    mc::test::writeTextFile(data / "skin.png", skinA);
    auto name = [](int i) { return "Many" + std::to_string(i); };
    auto shown = [&] {
        int n = 0;
        for (int i = 0; i < kHeads; ++i) n += mc::ui::Images::instance().find(mc::common::headKey(name(i), skin)) != nullptr;
        return n;
    };
    mc::test::ui::Harness ui;
    const mc::test::ui::Harness::Draw draw = [&] {
        for (int i = 0; i < kHeads; ++i) mc::common::drawPlayerHead(name(i), skin, 32, 4);
    };
    ui.frame(draw);  // every head asked for
    // Once every worker runs one of these, every head asked before is cut.
    auto& pool = mc::ThreadPool::instance();
    // (shared: a worker may still be leaving it when this thread goes on)
    auto all = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(pool.workerCount()));
    for (std::size_t i = 0; i < pool.workerCount(); ++i) pool.enqueue([all] { all->arrive_and_wait(); });
    all->wait();
    mc::drainMainThread();
    EXPECT_EQ(uploads, mc::common::kHeadUploadsPerFrame) << "every head cut went up at once";

    int frames = 0;
    while (shown() < kHeads && frames < 100) {
        const int before = uploads;
        ui.frame(draw);
        ++frames;
        EXPECT_LE(uploads - before, mc::common::kHeadUploadsPerFrame);
    }
    EXPECT_EQ(shown(), kHeads);
    EXPECT_EQ(uploads, kHeads);
    EXPECT_GE(frames, (kHeads - 1) / mc::common::kHeadUploadsPerFrame);
}

// A reset skin's head is the default skin's at once: a fetch of the old one
// still under way is dropped when it lands, and the disk copy is the default.
TEST_F(PlayerHeadsTest, AResetHeadIsTheDefaultWhateverTheOrderOfTheAnswers) {
    auto slowOld = FixtureRoute::ok(skinB);
    slowOld.delay = std::chrono::milliseconds(600);
    serveSkin("Notch", slowOld);
    serveSkin("MHF_Steve", FixtureRoute::ok(skinA));
    const std::string key = mc::common::headKey("Notch", "");
    EXPECT_EQ(mc::common::playerHeadTexture("Notch", ""), nullptr);  // the old skin is on its way
    ASSERT_TRUE(mc::test::drainMainUntil([&] { return skinHits("Notch") == 1; }));

    mc::common::resetPlayerHead("Notch");
    EXPECT_EQ(mc::common::playerHeadTexture("Notch", ""), nullptr);
    ASSERT_TRUE(mc::test::drainMainUntil([&] { return mc::ui::Images::instance().find(key) != nullptr; }));
    const auto defaultHead = mc::skin::headFromPng(skinA, mc::common::kHeadSize);
    EXPECT_EQ(uploadedPixels, std::vector<unsigned char>(defaultHead.begin(), defaultHead.end()));
    EXPECT_EQ(mc::util::readFile(mc::common::headCopyPath("Notch")).value_or(""), skinA);

    // the old answer lands after: dropped
    mc::test::drainMainUntil([] { return false; }, std::chrono::milliseconds(1200));
    EXPECT_EQ(uploadedPixels, std::vector<unsigned char>(defaultHead.begin(), defaultHead.end()));
    ASSERT_NE(mc::common::playerHeadTexture("Notch", ""), nullptr);
    EXPECT_EQ(skinHits("Notch"), 1u);
}

} // namespace
