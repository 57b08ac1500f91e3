// The skins page's decisions: the reload key, the skin sources, the viewer's
// turning and render geometry, the names of applied copies and the sync texts.

#include <gtest/gtest.h>

#include <cmath>

#include "core/files/files.h"
#include "core/files/paths.h"
#include "core/files/settings.h"
#include "pages/skins_model.h"
#include "support/fixture_server.h"
#include "support/full_disk.h"
#include "support/skin_images.h"
#include "support/test_env.h"

namespace mc::pages::skins {
namespace {

namespace fs = std::filesystem;

// Calls the page's decision functions directly and compares the results with fixed values, so no
// window or App is needed. The viewer tests push one View through drag or idle and read it back,
// so each step builds on the one before. Tests that fetch or copy skins share a fixture that
// points both skin services at one local server and resets the process-wide settings before and
// after each test. The helper here builds their starting profile: the id follows from the name,
// and type, uuid and skin keep their defaults.
Profile offline(const std::string& name) {
    Profile p;
    p.id = "id-" + name;
    p.name = name;
    return p;
}

TEST(SkinsViewer, DraggingTurnsWithoutLimitAndTiltsWithinBounds) {
    View v;
    EXPECT_FLOAT_EQ(v.yaw, 0.35f);
    // 100 pixels across add 1.2 radians, 0.012 per pixel. The loop below repeats this 50 times,
    // hence the 51 steps in the sum and the looser tolerance for accumulated float error.
    drag(v, 100, 0);
    EXPECT_NEAR(v.yaw, 0.35f + 1.2f, 1e-5);
    for (int i = 0; i < 50; ++i) drag(v, 100, 0);  // many turns: no wrap or clamp
    EXPECT_NEAR(v.yaw, 0.35f + 51 * 1.2f, 1e-3);
    drag(v, 0, 50);
    EXPECT_NEAR(v.pitch, 0.4f, 1e-5);
    drag(v, 0, 500);
    EXPECT_FLOAT_EQ(v.pitch, kPitchLimit);
    // The tilt is clamped as it is stored, so overshoot is not remembered: it sits exactly at the
    // limit after each oversized drag.
    drag(v, 0, -5000);
    EXPECT_FLOAT_EQ(v.pitch, -kPitchLimit);
    EXPECT_FLOAT_EQ(v.animTime, 0.0f);  // dragging never sways
    // The drawn tilt is not the raw pitch: at the lower limit it comes out 0.12 higher, at -0.48.
    EXPECT_NEAR(renderPitch(v), -0.6f + 0.12f, 1e-5);
}

TEST(SkinsViewer, SwayStopsUnderThePointerAndOnStop) {
    View v;
    idle(v, 0.5f, false);
    EXPECT_FLOAT_EQ(v.animTime, 0.5f);
    // The third argument says the pointer is over the viewer. The clock then pauses and keeps its
    // value, so the sway resumes where it stopped instead of jumping.
    idle(v, 0.5f, true);
    EXPECT_FLOAT_EQ(v.animTime, 0.5f);
    v.animation = kStillAnimation;
    idle(v, 0.5f, false);
    EXPECT_FLOAT_EQ(v.animTime, 0.5f);
    v.animation = 1;
    idle(v, 0.5f, false);
    EXPECT_FLOAT_EQ(v.animTime, 1.0f);
    // The clock stands at 1.0 here, so the sway adds 0.45 * sin(0.6), about 0.254 radians, to the
    // drawn angle while v.yaw keeps what the user set.
    EXPECT_NEAR(renderYaw(v), v.yaw + 0.45f * std::sin(0.6f), 1e-5);
    EXPECT_EQ(animationLabels().size(), 5u);
    EXPECT_EQ(animationLabels()[kStillAnimation], "Стоп");
}

TEST(SkinsViewer, RenderSizeIsCappedAndPlacementKeepsTheAspect) {
    // Inputs are on-screen pixels and the UI scale, outputs the pixels to render. The size is
    // divided by the scale before the caps apply: 672 / 2 = 336, which is cut to 320, while 200 /
    // 1.25 = 160 stays.
    struct Case {
        float w, h, scale;
        int rw, rh;
    } cases[] = {
        {336, 420, 1.0f, 320, 420},     // a wide card renders at most 320 wide
        {3000, 3000, 1.0f, 320, 420},   // whatever the window size
        {672, 840, 2.0f, 320, 420},     // and whatever the UI scale
        {200, 300, 1.25f, 160, 240},    // back to unscaled pixels
        {0.5f, 0.5f, 1.0f, 1, 1},       // never empty
    };
    for (const Case& c : cases) {
        const PixelSize s = renderSize(c.w, c.h, c.scale);
        EXPECT_EQ(s.w, c.rw) << c.w << "x" << c.h << " @" << c.scale;
        EXPECT_EQ(s.h, c.rh) << c.w << "x" << c.h << " @" << c.scale;
    }
    // 320x420 stretched into 640x420: height-bound, centred horizontally
    Rect r = placeImage(10, 20, 640, 420, 320, 420);
    // The fit takes the smaller ratio, min(640/320, 420/420) = 1. That leaves 320 spare pixels,
    // 160 on each side, added to the area's own origin of 10.
    EXPECT_FLOAT_EQ(r.x0, 10 + 160);
    EXPECT_FLOAT_EQ(r.x1, 10 + 480);
    EXPECT_FLOAT_EQ(r.y0, 20);
    EXPECT_FLOAT_EQ(r.y1, 440);
    // into a narrow area: width-bound, centred vertically
    r = placeImage(0, 0, 160, 420, 320, 420);
    // Here the ratio is min(160/320, 420/420) = 0.5, so the height is 210 and half of the
    // remaining 210 goes above.
    EXPECT_FLOAT_EQ(r.x1 - r.x0, 160);
    EXPECT_FLOAT_EQ(r.y1 - r.y0, 210);
    EXPECT_FLOAT_EQ(r.y0, 105);

    EXPECT_FLOAT_EQ(viewerWidth(2000, 1.0f), 360);
    EXPECT_FLOAT_EQ(viewerWidth(500, 1.0f), 200);
    // The width limit grows with the UI scale: 360 * 1.5 = 540.
    EXPECT_FLOAT_EQ(viewerWidth(2000, 1.5f), 540);

    // The arguments are the current time and that of the last render. Zero as the latter skips the
    // interval check: 0.01 s would otherwise be too short, as 0.02 s is below, while 0.04 s is
    // enough.
    EXPECT_TRUE(renderDue(0.01, 0));  // forced
    EXPECT_FALSE(renderDue(1.02, 1.0));
    EXPECT_TRUE(renderDue(1.04, 1.0));
}

TEST(SkinsProfileKey, NamesIdFileAndName) {
    // No profile still has a key, the empty string, which differs from a profile's key because
    // that one contains separators.
    EXPECT_EQ(profileKey(std::nullopt), "");
    Profile p = offline("Steve");
    p.skin = "/d/downloaded_skins/Steve_1.png";
    EXPECT_EQ(profileKey(p), "id-Steve|/d/downloaded_skins/Steve_1.png|Steve");
    Profile renamed = p;
    // The name has to count because a skin without a file is looked up by it; with id and path
    // alone a rename would go unnoticed.
    renamed.name = "Alex";
    EXPECT_NE(profileKey(renamed), profileKey(p));
    Profile ms = p;
    ms.type = "microsoft";
    EXPECT_TRUE(isMicrosoft(ms));
    ms.type = "Microsoft";
    EXPECT_FALSE(isMicrosoft(ms));  // only the exact type
}

// Both services live on one server, told apart by path: the profile server under /olvane/, the
// public one at the root.
class SkinsSourceTest : public ::testing::Test {
protected:
    test::TempDataDir data;
    test::FixtureServer srv;
    void SetUp() override {
        // The reset has to come first, or it would wipe the two addresses set below. Both end in a
        // slash, and the URLs expected later show that it is not doubled.
        Settings::instance().resetKeeping({});
        Settings::instance().set<std::string>("server_url", srv.url("/olvane/"));
        Settings::instance().set<std::string>(kSkinServiceSetting, srv.baseUrl() + "/");
    }
    void TearDown() override { Settings::instance().resetKeeping({}); }
};

TEST_F(SkinsSourceTest, FileFirstThenTheServiceOfTheProfileKind) {
    const std::string png = test::encodePng(test::syntheticSkin(64));
    srv.route("/skin/0f1e2d3c-uuid", test::FixtureRoute::ok("public-skin"));
    srv.route("/skin/NoUuid", test::FixtureRoute::ok("public-by-name"));

    Profile p = offline("Кот 1");
    // The name is percent-encoded byte by byte as UTF-8, so each Cyrillic letter gives two escapes
    // and the space gives %20. The route below is registered under the decoded name.
    EXPECT_EQ(skinDownloadUrl(p), srv.url("/olvane/api/skin/raw/%D0%9A%D0%BE%D1%82%201"));
    srv.route("/olvane/api/skin/raw/Кот 1", test::FixtureRoute::ok("server-skin"));
    EXPECT_EQ(fetchProfileSkin(p), "server-skin");

    // a readable file wins and is not downloaded again
    test::writeTextFile(data / "mine.png", png);
    p.skin = util::pathToUtf8(data / "mine.png");
    // The fetch above already logged a request; without clearing, the empty-log check could not
    // show that the file alone was used.
    srv.clearLog();
    EXPECT_EQ(fetchProfileSkin(p), png);
    EXPECT_TRUE(srv.requests().empty());
    // a missing file falls back to the server
    p.skin = util::pathToUtf8(data / "gone.png");
    EXPECT_EQ(fetchProfileSkin(p), "server-skin");

    Profile ms = offline("Someone");
    ms.type = "microsoft";
    ms.uuid = "0f1e2d3c-uuid";
    EXPECT_EQ(skinDownloadUrl(ms), srv.url("/skin/0f1e2d3c-uuid"));
    EXPECT_EQ(fetchProfileSkin(ms), "public-skin");
    // Without a uuid the public service is asked by name instead.
    ms.uuid.clear();
    ms.name = "NoUuid";
    EXPECT_EQ(fetchProfileSkin(ms), "public-by-name");
    ms.name = "Nobody";  // 404: no bytes
    EXPECT_EQ(fetchProfileSkin(ms), "");
}

TEST_F(SkinsSourceTest, TheModelComesFromTheProfileOnlyWithAFile) {
    test::Rgba img = test::syntheticSkin(64);
    // Column 54 belongs to the arm's back face only when arms are four pixels wide, so transparent
    // texels there mark a slim skin.
    img.set(54, 20, 0, 0, 0, 0);
    img.set(54, 31, 0, 0, 0, 0);
    skin::Skin s;
    ASSERT_TRUE(s.load(test::encodePng(img)));
    Profile p = offline("A");
    p.skinModel = "classic";
    EXPECT_TRUE(slimFor(p, s));  // no file: the texels say slim
    // Nothing creates this path: a non-empty one is enough for skinModel to overrule the texels.
    p.skin = "/x.png";
    EXPECT_FALSE(slimFor(p, s));
    p.skinModel = "slim";
    EXPECT_TRUE(slimFor(p, s));
}

TEST_F(SkinsSourceTest, AppliedCopiesAreNewFilesInTheSkinsFolder) {
    const std::string png = test::encodePng(test::syntheticSkin(64));
    test::writeTextFile(data / "chosen.png", png);
    // The number becomes part of the file name, so applying the same picture again gives a new
    // path, and with it a new profileKey.
    const fs::path a = copySkinFile(data / "chosen.png", "Steve", 1000);
    const fs::path b = copySkinFile(data / "chosen.png", "Steve", 1001);
    EXPECT_EQ(a, paths::skinsDir() / "Steve_1000.png");
    EXPECT_EQ(b, paths::skinsDir() / "Steve_1001.png");
    EXPECT_EQ(util::readFile(a).value_or(""), png);
    EXPECT_EQ(util::readFile(b).value_or(""), png);

    // a name cannot lead the copy out of the folder
    EXPECT_EQ(skinCopyName("../../etc/x", 5), ".._.._etc_x_5.png");
    // Slashes turn into underscores while dots stay, so the name remains a single path component.
    const fs::path c = copySkinFile(data / "chosen.png", "../evil", 7);
    EXPECT_EQ(c.parent_path(), paths::skinsDir());
    EXPECT_TRUE(fs::exists(c));

    // a link planted under the name is replaced, not written through
    const fs::path target = data / "elsewhere.txt";
    test::writeTextFile(target, "keep");
    fs::create_symlink(target, paths::skinsDir() / "Steve_2000.png");
    copySkinFile(data / "chosen.png", "Steve", 2000);
    EXPECT_EQ(util::readFile(target).value_or(""), "keep");
    EXPECT_FALSE(fs::is_symlink(paths::skinsDir() / "Steve_2000.png"));

    // an unreadable choice or a full disk says so and leaves nothing behind
    EXPECT_EQ(test::errorOf([&] { copySkinFile(data / "missing.png", "Steve", 3000); }),
              "Не удалось сохранить скин: файл не прочитан");
    EXPECT_FALSE(fs::exists(paths::skinsDir() / "Steve_3000.png"));
    {
        // A PNG's signature and header chunk alone take 33 bytes, so the copy hits this limit
        // partway through writing.
        test::FileSizeLimit full(16);
        EXPECT_EQ(test::errorOf([&] { copySkinFile(data / "chosen.png", "Steve", 4000); }),
                  "Не удалось сохранить скин: Недостаточно места на диске");
    }
    EXPECT_FALSE(fs::exists(paths::skinsDir() / "Steve_4000.png"));
    // Earlier copies are still in the folder, so the loop does have entries to check.
    for (const auto& e : fs::directory_iterator(paths::skinsDir()))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST(SkinsSync, StatusTexts) {
    // The flags are success and whether the sync was a reset. A failure shows its message
    // unchanged, and an empty message gives an empty line.
    EXPECT_EQ(syncStatusText(true, false, ""), "Скин на сервере — его видят другие игроки");
    EXPECT_EQ(syncStatusText(true, true, ""), "Скин на сервере сброшен");
    EXPECT_EQ(syncStatusText(false, false, "Сервер не принял скин: x"), "Сервер не принял скин: x");
    EXPECT_EQ(syncStatusText(false, true, ""), "");
}

// The card says the skin is in the viewer only once it is there.
TEST(SkinsPreview, TheCardLineFollowsTheLookup) {
    EXPECT_EQ(previewLine(PreviewState::Loading, ""), "Загрузка скина…");
    EXPECT_EQ(previewLine(PreviewState::Shown, ""), "Показан в 3D-просмотре слева");
    const std::string failed = "Не удалось получить скин игрока Alex: Сервер не принимает подключения";
    EXPECT_EQ(previewLine(PreviewState::Failed, failed), failed);
    EXPECT_EQ(previewLine(PreviewState::Failed, ""), "Скин не удалось загрузить");
    EXPECT_EQ(previewLine(PreviewState::Replaced, ""), "В 3D-просмотре сейчас скин профиля");
    // Shown is left out because its text alone may contain this word. The "x" stands for a
    // message, which only Failed passes on.
    for (PreviewState st : {PreviewState::Loading, PreviewState::Replaced, PreviewState::Failed})
        EXPECT_EQ(previewLine(st, "x").find("Показан"), std::string::npos);
}

TEST(SkinsPreview, TheFallbackListIsNamedAsSuch) {
    // The reason is passed without a final full stop, since the function adds one before its own
    // sentence.
    EXPECT_EQ(fallbackNotice("Нейросеть недоступна: Сервер не принимает подключения"),
              "Нейросеть недоступна: Сервер не принимает подключения. Ниже — постоянный список известных игроков, "
              "а не подбор по описанию.");
}

} // namespace
} // namespace mc::pages::skins
