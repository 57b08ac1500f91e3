// Offline skin cache (cached and fresh downloads from the raw-skin endpoint)
// and the check of skin files (header, then the whole image).

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/paths.h"
#include "online/skin_cache.h"
#include "online_test_util.h"
#include "support/skin_images.h"

using namespace online_test;
using mc::test::FixtureRoute;
namespace fs = std::filesystem;

namespace {

std::string pngOf(int w, int h) { return mc::test::encodePng(mc::test::Rgba(w, h)); }

struct SkinCacheTest : BackendTest {
    const std::string skinA = mc::test::encodePng(mc::test::syntheticSkin());
    const std::string skinB = mc::test::encodePng(mc::test::syntheticSkin(32));

    void serve(const std::string& name, FixtureRoute r) { fake.fail("/api/skin/raw/" + name, std::move(r)); }
    static void age(const fs::path& p, std::chrono::hours h) {
        fs::last_write_time(p, fs::file_time_type::clock::now() - h);
    }
    std::string read(const fs::path& p) { return mc::util::readFile(p).value_or("(missing)"); }
    // What a captive portal or a broken proxy sends with status 200.
    static FixtureRoute htmlPage() {
        return FixtureRoute::ok("<!DOCTYPE html><html><head><title>Error</title></head><body>" +
                                    std::string(400, '.') + "</body></html>",
                                "text/html");
    }
};

} // namespace

TEST(SkinCacheNames, SafeNameKeepsAsciiLettersDigitsUnderscoreAndDash) {
    EXPECT_EQ(mc::skin::skinCacheSafeName("Red Fox!"), "RedFox");
    EXPECT_EQ(mc::skin::skinCacheSafeName("Игрок"), "player");
    EXPECT_EQ(mc::skin::skinCacheSafeName(""), "player");
    EXPECT_EQ(mc::skin::skinCacheSafeName("a_b-c.d/../e"), "a_b-cde");
}

TEST_F(SkinCacheTest, CachedModeReusesRefreshesAndFallsBack) {
    serve("Steve", FixtureRoute::ok(skinA, "image/png"));
    const fs::path p = mc::skin::fetchPlayerSkin("Steve", true);
    EXPECT_EQ(p, mc::paths::skinsDir() / "Steve_default.png");
    EXPECT_EQ(read(p), skinA);
    EXPECT_EQ(fake.hits("/api/skin/raw/Steve"), 1u);

    age(p, std::chrono::hours(5));
    EXPECT_EQ(mc::skin::fetchPlayerSkin("Steve", true), p);
    EXPECT_EQ(fake.hits("/api/skin/raw/Steve"), 1u) << "a 5-hour-old copy is fresh";
    fs::last_write_time(p, fs::file_time_type::clock::now() + std::chrono::hours(30));
    EXPECT_EQ(mc::skin::fetchPlayerSkin("Steve", true), p);
    EXPECT_EQ(fake.hits("/api/skin/raw/Steve"), 1u) << "a time in the future counts as fresh";

    serve("Steve", FixtureRoute::ok(skinB, "image/png"));
    age(p, std::chrono::hours(7));
    EXPECT_EQ(mc::skin::fetchPlayerSkin("Steve", true), p);
    EXPECT_EQ(fake.hits("/api/skin/raw/Steve"), 2u);
    EXPECT_EQ(read(p), skinB) << "a 7-hour-old copy is downloaded again";

    for (FixtureRoute failure : {FixtureRoute::status(404, "no skin"), FixtureRoute::dropped(),
                                 FixtureRoute::ok(std::string(99, 'x')), htmlPage(),
                                 FixtureRoute::ok(skinA.substr(0, skinA.size() / 2), "image/png")}) {
        serve("Steve", failure);
        age(p, std::chrono::hours(7));
        EXPECT_EQ(mc::skin::fetchPlayerSkin("Steve", true), p);
        EXPECT_EQ(read(p), skinB) << "the stale copy stands in";
    }

    fs::remove(p);
    serve("Steve", FixtureRoute::status(404, "no skin"));
    EXPECT_EQ(mc::test::errorOf([] { mc::skin::fetchPlayerSkin("Steve", true); }), "Скин игрока Steve не найден");
}

TEST_F(SkinCacheTest, NamesInRequestsAndFiles) {
    serve("Игрок", FixtureRoute::ok(skinA, "image/png"));
    EXPECT_EQ(mc::skin::fetchPlayerSkin("Игрок", true), mc::paths::skinsDir() / "player_default.png");
    EXPECT_EQ(fake.hits("/api/skin/raw/Игрок"), 1u);

    serve("Red Fox!", FixtureRoute::ok(skinA, "image/png"));
    EXPECT_EQ(mc::skin::fetchPlayerSkin("Red Fox!", true), mc::paths::skinsDir() / "RedFox_default.png");
    EXPECT_EQ(fake.requests("/api/skin/raw/Red Fox!").size(), 1u);

    serve("MHF_Steve", FixtureRoute::ok(skinA, "image/png"));
    fs::remove(mc::paths::skinsDir() / "player_default.png");
    EXPECT_EQ(mc::skin::fetchPlayerSkin("", true), mc::paths::skinsDir() / "player_default.png");
    EXPECT_EQ(fake.hits("/api/skin/raw/MHF_Steve"), 1u);
}

TEST_F(SkinCacheTest, FreshModeAlwaysDownloadsNewFilesAndNeverFallsBack) {
    mc::test::FakeClock clock(1'700'000'000'000);
    serve("Alex", FixtureRoute::ok(skinA, "image/png"));
    const fs::path first = mc::skin::fetchPlayerSkin("Alex", false);
    clock.advance(1);
    const fs::path second = mc::skin::fetchPlayerSkin("Alex", false);
    EXPECT_EQ(first.filename(), "Alex_1700000000000.png");
    EXPECT_EQ(second.filename(), "Alex_1700000000001.png");
    EXPECT_EQ(read(first), skinA);
    EXPECT_EQ(fake.hits("/api/skin/raw/Alex"), 2u);

    serve("Alex", FixtureRoute::ok(std::string(99, 'p')));
    EXPECT_EQ(mc::test::errorOf([] { mc::skin::fetchPlayerSkin("Alex", false); }), "Скин игрока Alex не найден");
    // an HTML page with status 200 is refused, and nothing is saved for it
    const auto before = std::distance(fs::directory_iterator(mc::paths::skinsDir()), fs::directory_iterator());
    serve("Alex", htmlPage());
    EXPECT_EQ(mc::test::errorOf([] { mc::skin::fetchPlayerSkin("Alex", false); }), "Скин игрока Alex не найден");
    EXPECT_EQ(std::distance(fs::directory_iterator(mc::paths::skinsDir()), fs::directory_iterator()), before);
    serve("Alex", FixtureRoute::dropped());
    EXPECT_EQ(mc::test::errorOf([] { mc::skin::fetchPlayerSkin("Alex", false); }), "Скин игрока Alex не найден");
}

TEST_F(SkinCacheTest, ValidateSkinFileDecodesTheWholeImage) {
    struct Case {
        const char* file;
        std::string bytes;
        std::string error;
    };
    const std::string notPng = "Файл не является PNG";
    const std::vector<Case> cases = {
        {"classic.png", pngOf(64, 64), ""},
        {"old.png", pngOf(64, 32), ""},
        {"tall.png", pngOf(64, 48), "Скин должен быть 64×64 или 64×32 (сейчас 64×48)"},
        {"big.png", pngOf(128, 128), "Скин должен быть 64×64 или 64×32 (сейчас 128×128)"},
        {"photo.png", mc::test::encodeJpeg(mc::test::Rgba(64, 64)), notPng},
        {"short.png", pngOf(64, 64).substr(0, 23), notPng},
        {"damaged.png", pngOf(64, 64).substr(0, 24), "Файл скина повреждён"},  // a whole header, no image
        {"page.png", "<!DOCTYPE html><html><body>Not found</body></html>", notPng},
    };
    for (const Case& c : cases) {
        mc::test::writeTextFile(data / c.file, c.bytes);
        EXPECT_EQ(mc::skin::validateSkinFile(data / c.file), c.error) << c.file;
    }
    EXPECT_EQ(mc::skin::validateSkinFile(data / "missing.png"), notPng);
    EXPECT_EQ(mc::skin::validateSkinFile(data.path()), notPng);
}
