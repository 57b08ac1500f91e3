// Offline skin cache (cached and fresh downloads from the raw-skin endpoint)
// and the check of skin files (header, then the whole image).

#include <chrono>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "core/base/user_message.h"
#include "core/files/paths.h"
#include "online/skin_cache.h"
#include "online_test_util.h"
#include "support/closed_port.h"
#include "support/skin_images.h"

using namespace online_test;
using mc::test::FixtureRoute;
namespace fs = std::filesystem;

namespace {

// Exercises skin downloads into the skins folder and the check of skin files, against a fake
// backend. A download test sets the answer for a player name, fetches, then compares the path, the
// saved bytes, the request count or the error text. The cached mode (second argument true) is
// steered through the file's modification time, the uncached mode (false) through a fake clock
// whose milliseconds end up in the file name. An answer has to be set before the fetch that should
// see it, and request counts add up over a test. The name tests need no backend and pin the file
// stems the download tests rely on.
std::string pngOf(int w, int h) { return mc::test::encodePng(mc::test::Rgba(w, h)); }

// The two skins must differ in their bytes: comparing a saved file with skinA or skinB is how the
// tests tell which download it holds.
struct SkinCacheTest : BackendTest {
    const std::string skinA = mc::test::encodePng(mc::test::syntheticSkin());
    const std::string skinB = mc::test::encodePng(mc::test::syntheticSkin(32));

    // Despite the name of the call inside, the route may be a success as well as a failure.
    // Serving the same name again replaces its answer, which the tests use to change the backend's
    // mind halfway.
    void serve(const std::string& name, FixtureRoute r) { fake.fail("/api/skin/raw/" + name, std::move(r)); }
    // Moves the modification time back instead of waiting, so a test can put a copy on either side
    // of the age limit at once.
    static void age(const fs::path& p, std::chrono::hours h) {
        fs::last_write_time(p, fs::file_time_type::clock::now() - h);
    }
    // A missing file reads as "(missing)", which equals no PNG, so a lost file shows up as a
    // failed comparison.
    std::string read(const fs::path& p) { return mc::util::readFile(p).value_or("(missing)"); }
    // What a captive portal or a broken proxy sends with status 200.
    static FixtureRoute htmlPage() {
        // The 400 dots make the page far longer than the 99-byte junk bodies, so a short and a
        // longer non-image body are both covered.
        return FixtureRoute::ok("<!DOCTYPE html><html><head><title>Error</title></head><body>" +
                                    std::string(400, '.') + "</body></html>",
                                "text/html");
    }
};

} // namespace

TEST(SkinCacheNames, SafeNameKeepsAsciiLettersDigitsUnderscoreAndDash) {
    // Characters outside the set are dropped, not replaced, so the space leaves no gap. When
    // nothing remains, as for a Cyrillic or empty name, "player" stands in.
    EXPECT_EQ(mc::skin::skinCacheSafeName("Red Fox!"), "RedFox");
    EXPECT_EQ(mc::skin::skinCacheSafeName("Игрок"), "player");
    EXPECT_EQ(mc::skin::skinCacheSafeName(""), "player");
    // Dots and slashes go too, so "../" in a name cannot lead out of the skins folder.
    EXPECT_EQ(mc::skin::skinCacheSafeName("a_b-c.d/../e"), "a_b-cde");
}

TEST_F(SkinCacheTest, CachedModeReusesRefreshesAndFallsBack) {
    serve("Steve", FixtureRoute::ok(skinA, "image/png"));
    const fs::path p = mc::skin::fetchPlayerSkin("Steve", true);
    EXPECT_EQ(p, mc::paths::skinsDir() / "Steve_default.png");
    EXPECT_EQ(read(p), skinA);
    EXPECT_EQ(fake.hits("/api/skin/raw/Steve"), 1u);

    // The limit lies between the 5 hours used here and the 7 hours below; its exact value is not
    // pinned. The count staying at 1 proves that the copy came from disk.
    age(p, std::chrono::hours(5));
    EXPECT_EQ(mc::skin::fetchPlayerSkin("Steve", true), p);
    EXPECT_EQ(fake.hits("/api/skin/raw/Steve"), 1u) << "a 5-hour-old copy is fresh";
    fs::last_write_time(p, fs::file_time_type::clock::now() + std::chrono::hours(30));
    EXPECT_EQ(mc::skin::fetchPlayerSkin("Steve", true), p);
    EXPECT_EQ(fake.hits("/api/skin/raw/Steve"), 1u) << "a time in the future counts as fresh";

    // The backend now holds other bytes, so reading skinB back shows a real download that
    // overwrote the file at the same path.
    serve("Steve", FixtureRoute::ok(skinB, "image/png"));
    age(p, std::chrono::hours(7));
    EXPECT_EQ(mc::skin::fetchPlayerSkin("Steve", true), p);
    EXPECT_EQ(fake.hits("/api/skin/raw/Steve"), 2u);
    EXPECT_EQ(read(p), skinB) << "a 7-hour-old copy is downloaded again";

    // Five ways to fail: a 404, a dropped connection, and three replies with status 200 that hold
    // no usable image, the last being a PNG cut in half with its header intact. None of them may
    // overwrite the good copy.
    for (FixtureRoute failure : {FixtureRoute::status(404, "no skin"), FixtureRoute::dropped(),
                                 FixtureRoute::ok(std::string(99, 'x')), htmlPage(),
                                 FixtureRoute::ok(skinA.substr(0, skinA.size() / 2), "image/png")}) {
        serve("Steve", failure);
        // Aged on each pass, so the copy is stale whatever the previous fetch did to its time, and
        // the fetch has to try the backend.
        age(p, std::chrono::hours(7));
        EXPECT_EQ(mc::skin::fetchPlayerSkin("Steve", true), p);
        EXPECT_EQ(read(p), skinB) << "the stale copy stands in";
    }

    // With the copy gone there is nothing to stand in, so the same 404 now surfaces as an error.
    fs::remove(p);
    serve("Steve", FixtureRoute::status(404, "no skin"));
    EXPECT_EQ(mc::test::errorOf([] { mc::skin::fetchPlayerSkin("Steve", true); }), "Скин игрока Steve не найден");
}

TEST(SkinCacheNames, EveryNameHasAStemOfItsOwn) {
    struct Case {
        std::string name;
        std::string stem;  // empty: safe name, "~" and 16 hex digits
    };
    // "Игрок", "Гость" and "" share the safe name "player", and "Red Fox!" and "RedFox!" share
    // "RedFox". The suffix keeps them apart, and as "~" is not a character safe names keep, a
    // suffixed stem cannot equal a plain one.
    const Case cases[] = {
        {"Steve", "Steve"}, {"a_b-C9", "a_b-C9"}, {"player", "player"},
        {"Игрок", ""}, {"Гость", ""}, {"Red Fox!", ""}, {"RedFox!", ""}, {"", ""},
    };
    std::set<std::string> stems;
    for (const auto& c : cases) {
        const std::string stem = mc::skin::skinCacheStem(c.name);
        stems.insert(stem);
        if (!c.stem.empty()) {
            EXPECT_EQ(stem, c.stem) << c.name;
            continue;
        }
        const std::string safe = mc::skin::skinCacheSafeName(c.name);
        // 17 is "~" plus 16 hex digits, so "Red Fox!" gives 6 + 17 = 23 characters. The length is
        // asserted first because the digit check below would also pass on a stem that ends right
        // after "~".
        ASSERT_EQ(stem.size(), safe.size() + 17) << c.name;
        EXPECT_EQ(stem.substr(0, safe.size() + 1), safe + "~") << c.name;
        EXPECT_EQ(stem.find_first_not_of("0123456789abcdef", safe.size() + 1), std::string::npos) << stem;
        EXPECT_EQ(mc::skin::skinCacheStem(c.name), stem) << "the same name, the same file";
    }
    // The set drops duplicates, so two names sharing a stem would leave it smaller than the table.
    EXPECT_EQ(stems.size(), std::size(cases));
}

TEST_F(SkinCacheTest, NamesInRequestsAndFiles) {
    const fs::path dir = mc::paths::skinsDir();
    // The request carries the name as it was typed, while the file takes the reduced stem.
    serve("Игрок", FixtureRoute::ok(skinA, "image/png"));
    EXPECT_EQ(mc::skin::fetchPlayerSkin("Игрок", true), dir / (mc::skin::skinCacheStem("Игрок") + "_default.png"));
    EXPECT_EQ(fake.hits("/api/skin/raw/Игрок"), 1u);

    serve("Red Fox!", FixtureRoute::ok(skinA, "image/png"));
    EXPECT_EQ(mc::skin::fetchPlayerSkin("Red Fox!", true), dir / (mc::skin::skinCacheStem("Red Fox!") + "_default.png"));
    EXPECT_EQ(fake.requests("/api/skin/raw/Red Fox!").size(), 1u);

    // An empty name asks for MHF_Steve, but the file goes under the stem of the empty name, apart
    // from the one a player called MHF_Steve would get.
    serve("MHF_Steve", FixtureRoute::ok(skinA, "image/png"));
    EXPECT_EQ(mc::skin::fetchPlayerSkin("", true), dir / (mc::skin::skinCacheStem("") + "_default.png"));
    EXPECT_EQ(fake.hits("/api/skin/raw/MHF_Steve"), 1u);
}

TEST_F(SkinCacheTest, TwoCyrillicNamesKeepTheirOwnSkins) {
    serve("Игрок", FixtureRoute::ok(skinA, "image/png"));
    serve("Гость", FixtureRoute::ok(skinB, "image/png"));
    const fs::path first = mc::skin::fetchPlayerSkin("Игрок", true);
    const fs::path second = mc::skin::fetchPlayerSkin("Гость", true);
    EXPECT_NE(first, second);
    // Both files are read after both downloads; with a shared file the second download would have
    // replaced skinA.
    EXPECT_EQ(read(first), skinA);
    EXPECT_EQ(read(second), skinB);
    // while fresh, each cached copy answers for its own name only
    EXPECT_EQ(read(mc::skin::fetchPlayerSkin("Игрок", true)), skinA);
    EXPECT_EQ(fake.hits("/api/skin/raw/Гость"), 1u);

    // a name that earlier versions cached under a shared name does not pick
    // up that file: it may be another player's
    mc::test::writeTextFile(mc::paths::skinsDir() / "player_default.png", skinA);
    serve("Аня", FixtureRoute::status(404, "no skin"));
    EXPECT_EQ(mc::test::errorOf([] { mc::skin::fetchPlayerSkin("Аня", true); }), "Скин игрока Аня не найден");

    // a plain name keeps the file it had: the old copy is read without a request
    mc::test::writeTextFile(mc::paths::skinsDir() / "Alex_default.png", skinB);
    // The file was written a moment ago and so counts as fresh. No answer is set for Alex, and the
    // zero count confirms that none was asked for.
    EXPECT_EQ(read(mc::skin::fetchPlayerSkin("Alex", true)), skinB);
    EXPECT_EQ(fake.hits("/api/skin/raw/Alex"), 0u);
}

TEST_F(SkinCacheTest, FreshModeFilesOfCyrillicNamesDiffer) {
    // The clock is not advanced between the two fetches, so the time part of both file names is
    // the same and the stem alone has to tell them apart.
    mc::test::FakeClock clock(1'700'000'000'000);
    serve("Игрок", FixtureRoute::ok(skinA, "image/png"));
    serve("Гость", FixtureRoute::ok(skinB, "image/png"));
    const fs::path first = mc::skin::fetchPlayerSkin("Игрок", false);
    const fs::path second = mc::skin::fetchPlayerSkin("Гость", false);
    EXPECT_NE(first, second);
    EXPECT_EQ(read(first), skinA);
    EXPECT_EQ(read(second), skinB);
}

TEST_F(SkinCacheTest, FreshModeAlwaysDownloadsNewFilesAndNeverFallsBack) {
    mc::test::FakeClock clock(1'700'000'000'000);
    serve("Alex", FixtureRoute::ok(skinA, "image/png"));
    const fs::path first = mc::skin::fetchPlayerSkin("Alex", false);
    // The file name is the stem, "_" and the time in milliseconds; without this step both
    // downloads would get the name ending in 000.
    clock.advance(1);
    const fs::path second = mc::skin::fetchPlayerSkin("Alex", false);
    EXPECT_EQ(first.filename(), "Alex_1700000000000.png");
    EXPECT_EQ(second.filename(), "Alex_1700000000001.png");
    EXPECT_EQ(read(first), skinA);
    EXPECT_EQ(fake.hits("/api/skin/raw/Alex"), 2u);

    const std::string notASkin = "Не удалось получить скин игрока Alex: сервер прислал не изображение скина";
    serve("Alex", FixtureRoute::ok(std::string(99, 'p')));
    EXPECT_EQ(mc::test::errorOf([] { mc::skin::fetchPlayerSkin("Alex", false); }), notASkin);
    // an HTML page with status 200 is refused, and nothing is saved for it
    const auto before = std::distance(fs::directory_iterator(mc::paths::skinsDir()), fs::directory_iterator());
    serve("Alex", htmlPage());
    EXPECT_EQ(mc::test::errorOf([] { mc::skin::fetchPlayerSkin("Alex", false); }), notASkin);
    // Comparing the number of entries catches a leftover under whatever name, not just the
    // expected one.
    EXPECT_EQ(std::distance(fs::directory_iterator(mc::paths::skinsDir()), fs::directory_iterator()), before);
    serve("Alex", FixtureRoute::dropped());
    EXPECT_TRUE(mc::test::errorOf([] { mc::skin::fetchPlayerSkin("Alex", false); })
                    .starts_with("Не удалось получить скин игрока Alex: "));
}

// "не найден" is an answer of the server; a request that failed says so.
TEST_F(SkinCacheTest, OnlyAnAnswerOfNothingIsNotFound) {
    const std::string failed = "Не удалось получить скин игрока Alex: ";
    struct Case {
        FixtureRoute route;
        std::string error;
    };
    // A 404, a 204 and an empty 200 count as the server saying there is no skin. Other error
    // statuses carry their own status text, and a dropped connection the text for a reset.
    const Case cases[] = {
        {FixtureRoute::status(404, "no skin"), "Скин игрока Alex не найден"},
        {FixtureRoute::status(204), "Скин игрока Alex не найден"},
        {FixtureRoute::ok(""), "Скин игрока Alex не найден"},
        {FixtureRoute::status(500, "boom"), failed + mc::httpStatusMessage(500)},
        {FixtureRoute::status(503), failed + mc::httpStatusMessage(503)},
        {FixtureRoute::status(403), failed + mc::httpStatusMessage(403)},
        {FixtureRoute::dropped(), failed + mc::netFailureText(mc::NetFailure::Reset)},
    };
    for (const Case& c : cases) {
        serve("Alex", c.route);
        // The uncached mode has no older copy to fall back on, so each error reaches the caller.
        EXPECT_EQ(mc::test::errorOf([] { mc::skin::fetchPlayerSkin("Alex", false); }), c.error) << c.error;
    }

    // nothing listens at the backend's address: the network failed, no one said "no skin"
    settings.set("server_url", mc::test::closedUrl() + "/olvane");
    EXPECT_EQ(mc::test::errorOf([] { mc::skin::fetchPlayerSkin("Alex", false); }),
              failed + mc::netFailureText(mc::NetFailure::Refused));
    // the cached mode still has nothing to fall back on
    EXPECT_EQ(mc::test::errorOf([] { mc::skin::fetchPlayerSkin("Alex", true); }),
              failed + mc::netFailureText(mc::NetFailure::Refused));
}

TEST_F(SkinCacheTest, ValidateSkinFileDecodesTheWholeImage) {
    struct Case {
        const char* file;
        std::string bytes;
        std::string error;
    };
    const std::string notPng = "Файл не является PNG";
    // The cuts at 23 and 24 bytes sit on either side of a PNG's size fields: 8 bytes of signature,
    // 8 of chunk length and type, 4 of width and 4 of height make 24. One byte less is no PNG;
    // exactly 24 gives a valid 64×64 size, and then decoding fails. The JPEG has a proper size and
    // a .png name, so its content decides.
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
    // A missing file gets the same message as one that is not a PNG.
    EXPECT_EQ(mc::skin::validateSkinFile(data / "missing.png"), notPng);
    // a folder is no file at all, and is told so
    EXPECT_EQ(mc::skin::validateSkinFile(data.path()), "«" + data.path().filename().string() + "» — не обычный файл");
}
