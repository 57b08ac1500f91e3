// The real App (start-up, window, loop, shut-down, the real pages) driven by
// page-shot's --app mode on a private X server.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <stb/stb_image.h>

#include "app/frame_pacer.h"
#include "app/page.h"
#include "core/files/atomic_write.h"
#include "core/files/files.h"
#include "core/files/process.h"
#include "support/build_paths.h"
#include "support/closed_port.h"
#include "support/fixture_server.h"
#include "support/test_env.h"
#include "support/ui/harness.h"
#include "support/x_server.h"
#include "ui/theme.h"

namespace fs = std::filesystem;

namespace {

// The program's data folder, offline: the version manifest from its cache and
// the manifest service and the backend on a closed loopback port, so nothing
// reaches out and the version list is there from the start.
void seedOffline(const fs::path& home) {
    if (fs::exists(home / "launcher_settings.json")) return;
    const std::string closed = mc::test::closedUrl();
    mc::test::writeTextFile(home / "launcher_settings.json",
                            R"({"service_version_manifest": ")" + closed + R"(", "server_url": ")" + closed + R"("})");
    mc::test::writeTextFile(home / "versions" / "version_manifest_v2.json",
                            R"({"latest": {"release": "1.21.1", "snapshot": "1.21.1"}, "versions": [)"
                            R"({"id": "1.21.1", "type": "release", "url": ")" + closed + R"(/1.21.1.json",)"
                            R"( "time": "2024-08-08T12:24:45+00:00", "releaseTime": "2024-08-08T12:24:45+00:00"}]})");
}

mc::CaptureResult pageShot(const mc::test::XServer& x, const fs::path& home, std::vector<std::string> args) {
    seedOffline(home);
    const fs::path run = mc::test::privateRuntimeDir(home.parent_path());
    std::vector<std::string> all{"DISPLAY=" + x.display(), "XDG_RUNTIME_DIR=" + run.string(),
                                 "ASAN_OPTIONS=detect_leaks=0", mc::test::pageShotBinary(), "--app", "--home", home.string()};
    all.insert(all.end(), args.begin(), args.end());
    return mc::runCapture("/usr/bin/env", all, home.parent_path(), 120);
}

struct Rgb {
    int r, g, b;
    bool operator==(const Rgb&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Rgb& c) { return o << c.r << "," << c.g << "," << c.b; }

Rgb bytes(const ImVec4& c) {
    auto b = [](float v) { return int(v * 255.0f + 0.5f); };
    return {b(c.x), b(c.y), b(c.z)};
}

struct Png {
    int w = 0, h = 0;
    std::vector<unsigned char> px;
    Rgb at(int x, int y) const {
        const auto* p = &px[(size_t(y) * size_t(w) + size_t(x)) * 4];
        return {p[0], p[1], p[2]};
    }
};

Png load(const fs::path& p) {
    Png img;
    int comp = 0;
    if (unsigned char* d = stbi_load(p.c_str(), &img.w, &img.h, &comp, 4)) {
        img.px.assign(d, d + size_t(img.w) * size_t(img.h) * 4);
        stbi_image_free(d);
    }
    return img;
}

// Share of pixels whose largest channel difference exceeds the tolerance.
struct Box { int x0 = 0, y0 = 0, x1 = 0, y1 = 0; };

// The share of pixels that differ by more than the tolerance, leaving out `skip`.
double differing(const Png& a, const Png& b, int tolerance, Box skip = {}) {
    std::size_t bad = 0;
    for (std::size_t i = 0; i < a.px.size(); i += 4) {
        const int x = int(i / 4 % std::size_t(a.w)), y = int(i / 4 / std::size_t(a.w));
        if (x >= skip.x0 && x < skip.x1 && y >= skip.y0 && y < skip.y1) continue;
        int d = 0;
        for (std::size_t c = 0; c < 3; ++c) d = std::max(d, std::abs(int(a.px[i + c]) - int(b.px[i + c])));
        bad += d > tolerance;
    }
    return double(bad) / double(a.px.size() / 4);
}

bool near(const Rgb& a, const Rgb& b) { return std::abs(a.r - b.r) <= 2 && std::abs(a.g - b.g) <= 2 && std::abs(a.b - b.b) <= 2; }

} // namespace

// Every page id opens its page in the dark theme with the sidebar beside it;
// a near miss of an id opens the home page. One start per id, each a test of
// its own so that they run side by side.
class AppWindowPage : public ::testing::TestWithParam<std::pair<std::string, int>> {};

TEST_P(AppWindowPage, ChosenByItsIdInTheDarkTheme) {
    const auto& [id, index] = GetParam();
    mc::test::XServer x;
    ASSERT_TRUE(x.ok()) << x.error();
    Rgb sidebar{}, bg{};
    {
        mc::test::ui::Harness h(1.0f, "dark", "violet");
        sidebar = bytes(mc::ui::palette().sidebar);
        bg = bytes(mc::ui::palette().bg);
    }
    mc::test::TempDir tmp;
    const fs::path out = tmp / (id + ".png");
    const auto r = pageShot(x, tmp / "home", {"--page", id, "--settle", "8", "--out", out.string()});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("page: " + std::to_string(index) + "\n"), std::string::npos) << r.output;
    const Png img = load(out);
    ASSERT_EQ(img.w, 1280);
    ASSERT_EQ(img.h, 800);
    EXPECT_TRUE(near(img.at(6, 400), sidebar)) << img.at(6, 400) << " vs " << sidebar;
    EXPECT_TRUE(near(img.at(1270, 790), bg)) << img.at(1270, 790) << " vs " << bg;
    const auto log = mc::util::readFile(tmp / "home" / "launcher_logs" / "launcher.log").value_or("");
    EXPECT_NE(log.find("[INFO] [app] Exit 0\n"), std::string::npos) << log;
}

std::vector<std::pair<std::string, int>> pageCases() {
    std::vector<std::pair<std::string, int>> cases;
    for (int i = 0; i < mc::kPageCount; ++i) cases.emplace_back(std::string(mc::pageIds()[std::size_t(i)]), i);
    cases.emplace_back("Settings", mc::PageHome);  // a near miss of an id
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EachId, AppWindowPage, ::testing::ValuesIn(pageCases()),
                         [](const auto& info) { return info.param.first; });

// Ctrl and "=" zoom in one step; the stored value is 1.05 exactly. The fonts
// are baked again at the new scale although the atlas's CPU pixels were freed
// after the first upload, and freed again after the new upload; the texture
// keeps one byte a texel.
TEST(AppWindow, CtrlEqualsStoresTheNextZoom) {
    mc::test::XServer x;
    ASSERT_TRUE(x.ok()) << x.error();
    mc::test::TempDir tmp;
    const auto still = pageShot(x, tmp / "home", {"--settle", "3", "--out", ""});
    ASSERT_EQ(still.exitCode, 0) << still.output;
    EXPECT_NE(still.output.find("fonts: scale 1.00, atlas pixels freed, texture one byte a texel\n"), std::string::npos)
        << still.output;
    const auto r = pageShot(x, tmp / "home", {"--settle", "3", "--do", "key ctrl+Equal; wait 3", "--out", ""});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("fonts: scale 1.05, atlas pixels freed, texture one byte a texel\n"), std::string::npos) << r.output;
    const auto settings =
        nlohmann::json::parse(mc::util::readFile(tmp / "home" / "launcher_settings.json").value_or("{}"));
    ASSERT_TRUE(settings.contains("launcher_ui_scale")) << settings.dump();
    EXPECT_EQ(settings["launcher_ui_scale"].get<double>(), 1.05);
    EXPECT_EQ(settings["launcher_ui_scale"].dump(), "1.05");
}

// The loop idles at one frame a second, draws two or three frames after an event and
// wakes at least every quarter second while a job runs, counted by the loop's
// own clock on a page that starts no background work of its own.
TEST(AppWindow, FramePacing) {
    mc::test::XServer x;
    ASSERT_TRUE(x.ok()) << x.error();
    mc::test::TempDir tmp;
    const auto r = pageShot(x, tmp / "home", {"--page", "console", "--pace"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    unsigned long long idle = 0, event = 0, job = 0;
    double idleShortest = 0, idleLongest = 0, longestWait = 0;
    const auto at = r.output.find("pace: ");
    ASSERT_NE(at, std::string::npos) << r.output;
    ASSERT_EQ(std::sscanf(r.output.c_str() + at,
                          "pace: idle %llu/4s waits %lf-%lf s event %llu job %llu/1.5s longest wait %lf s", &idle,
                          &idleShortest, &idleLongest, &event, &job, &longestWait),
              6)
        << r.output;
    // each idle frame after a wait of its own full second (a slow frame stretches the cycle, not the wait)
    EXPECT_GE(idle, 2u);
    EXPECT_LE(idle, 5u);
    EXPECT_GE(idleShortest, 0.9);
    EXPECT_LT(idleLongest, 1.5);
    // the wake's frame and the one it owes, and one more when a window settles its size
    EXPECT_GE(event, 2u);
    EXPECT_LE(event, 3u);
    // the quarter-second wakes (or the jobs card's spinner): never an idle second's wait;
    // the longest wait says so, the count only that more than one frame came
    // (a sanitizer on a loaded machine draws few)
    EXPECT_GE(job, 2u);
    // the jobs card's spinner draws at the animation cap, not as fast as the
    // software renderer can go (the swap interval means nothing under Xvfb)
    EXPECT_LE(job, (unsigned long long)(1.5 / mc::app::kAnimationInterval * 1.5)) << r.output;
    EXPECT_LT(longestWait, 0.6);
    // idle frames equal the one on screen: built, not rendered
    unsigned long long presented = 99;
    const auto p = r.output.find("presented: ");
    ASSERT_NE(p, std::string::npos) << r.output;
    ASSERT_EQ(std::sscanf(r.output.c_str() + p, "presented: idle %llu/4s", &presented), 1) << r.output;
    EXPECT_LE(presented, 1u) << r.output;
}

// The new-instance dialog while the version list loads from a service that
// does not answer: its spinner draws at the animation cap, with the program
// left to its own loop for three seconds.
TEST(AppWindow, ASpinnerInADialogDrawsAtTheAnimationCap) {
    mc::test::XServer x;
    ASSERT_TRUE(x.ok()) << x.error();
    mc::test::TempDir tmp;
    mc::test::FixtureServer manifest;
    manifest.route("/mc/game/version_manifest_v2.json", {.body = "{}", .delay = std::chrono::seconds(60)});
    // no cached list: the dialog waits for the service
    mc::test::writeTextFile(tmp / "home" / "launcher_settings.json",
                            nlohmann::json{{"service_version_manifest", manifest.baseUrl()},
                                           {"server_url", "http://127.0.0.1:9"},
                                           {"telemetry_enabled", false}}
                                .dump());
    constexpr double kHold = 3.0;
    const auto r = pageShot(x, tmp / "home",
                            {"--page", "instances", "--settle", "4", "--do",
                             "click Создать сборку; waitfor Отмена 20; wait 4", "--hold", "3", "--out", ""});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    unsigned long long frames = 0;
    double cpu = 0, wall = 0;
    const auto at = r.output.find("hold: ");
    ASSERT_NE(at, std::string::npos) << r.output;
    ASSERT_EQ(std::sscanf(r.output.c_str() + at, "hold: frames %llu cpu %lf%% over %lf s", &frames, &cpu, &wall), 3)
        << r.output;
    EXPECT_GE(wall, kHold);
    // the spinner is drawn (how fast a busy machine draws is not this test's to bound from below;
    // the pacer's own tests do that on their clock) at no more than the cap, loosely
    EXPECT_GT(frames, 0u);
    EXPECT_LE(frames, (unsigned long long)(wall / mc::app::kAnimationInterval * 1.5)) << r.output;
    EXPECT_GE(manifest.hits("/mc/game/version_manifest_v2.json"), 1u);
}

// Bubbles drawn over the page kept from an earlier frame look as when the whole
// frame is rendered: the reference was made that way and looked at.
// OLVANE_UPDATE_SHOTS=1 writes it again.
TEST(AppWindow, HomeWithBubblesMatchesItsReference) {
    mc::test::XServer x;
    ASSERT_TRUE(x.ok()) << x.error();
    mc::test::TempDir tmp;
    const fs::path ref = mc::test::sourceDir() / "tests/app/reference/home-bubbles.png";
    const bool update = std::getenv("OLVANE_UPDATE_SHOTS") != nullptr;
    const fs::path out = update ? ref : tmp / "home-bubbles.png";
    const auto r = pageShot(x, tmp / "home", {"--bubbles", "--settle", "12", "--out", out.string()});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    if (update) GTEST_SKIP() << "reference written: " << ref;
    const Png got = load(out), want = load(ref);
    ASSERT_FALSE(want.px.empty()) << "no reference " << ref;
    ASSERT_EQ(got.w, want.w);
    ASSERT_EQ(got.h, want.h);
    // the banner's drifting squares move with the clock, so their band is left out
    const Box squares{got.w * 700 / 1280, got.h * 100 / 800, got.w * 1250 / 1280, got.h * 260 / 800};
    EXPECT_LT(differing(got, want, 16, squares), 0.002) << "differs from " << ref << "; got " << out;
}

// Rising bubbles, where the back buffer keeps the last frame, are drawn only
// in the boxes they leave and enter: each shot equals the same frame rendered
// whole, and the frames between were drawn so.
TEST(AppWindow, RisingBubblesDrawnWhereTheyMoveLookAsTheWholeFrame) {
    mc::test::XServer x;
    ASSERT_TRUE(x.ok()) << x.error();
    mc::test::TempDir tmp;
    const auto r = pageShot(x, tmp / "home",
                            {"--bubbles", "--rising", "--check-whole", "--settle", "4", "--do",
                             "wait 20; shot " + (tmp / "a.png").string() + "; wait 20; shot " +
                                 (tmp / "b.png").string(),
                             "--out", ""});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    int shots = 0;
    unsigned long long partial = 0;
    for (std::size_t at = r.output.find("whole: "); at != std::string::npos; at = r.output.find("whole: ", at + 1)) {
        unsigned long long differ = 0;
        ASSERT_EQ(std::sscanf(r.output.c_str() + at, "whole: %llu pixels differ, %llu partial frames", &differ, &partial),
                  2)
            << r.output;
        EXPECT_EQ(differ, 0u) << r.output;
        ++shots;
    }
    EXPECT_EQ(shots, 2) << r.output;
    EXPECT_GE(partial, 20u) << r.output;
}

// A user's start (HOME and its location file, no OLVANE_HOME) whose location
// names a folder on a drive that is not plugged in: the window opens on the
// default folder with the notice naming the folder, at the smallest window
// and a large scale; "Оставить папку по умолчанию" forgets the location file.
// OLVANE_SHOT_DIR=<folder> keeps the shot.
TEST(AppWindow, LocationOnAMissingDriveOpensOnTheDefaultFolderWithANotice) {
    mc::test::XServer x;
    ASSERT_TRUE(x.ok()) << x.error();
    mc::test::TempDir tmp;
    const fs::path home = tmp / "user";
    const fs::path defaultDir = home / ".olvanelauncher";
    seedOffline(defaultDir);
    mc::test::writeTextFile(home / "media", "no drive mounted here");
    const fs::path wanted = home / "media" / "USB-STICK" / "Olvane";
    const fs::path location = home / ".olvanelauncher_location";
    ASSERT_TRUE(mc::util::writeFileAtomic(location, wanted.string() + "\n", 0600));

    const char* keep = std::getenv("OLVANE_SHOT_DIR");
    const fs::path shot = (keep && *keep ? fs::path(keep) : tmp.path()) / "data-folder-notice-900x600@1.5.png";
    const fs::path run = mc::test::privateRuntimeDir(tmp.path());
    const auto r = mc::runCapture(
        "/usr/bin/env",
        {"DISPLAY=" + x.display(), "XDG_RUNTIME_DIR=" + run.string(), "ASAN_OPTIONS=detect_leaks=0",
         mc::test::pageShotBinary(), "--app", "--user-home", home.string(), "--size", "900x600", "--scale", "1.5",
         "--settle", "4", "--do",
         "waitfor Оставить папку по умолчанию 30; wait 6; shot " + shot.string() +
             "; click Оставить папку по умолчанию; wait 4; waitgone Повторить 10",
         "--out", ""},
        tmp.path(), 120);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const Png img = load(shot);
    EXPECT_EQ(img.w, 900);
    EXPECT_EQ(img.h, 600);
    EXPECT_FALSE(fs::exists(location));
    EXPECT_FALSE(fs::exists(home / "media" / "USB-STICK"));
    const auto log = mc::util::readFile(defaultDir / "launcher_logs" / "launcher.log").value_or("");
    EXPECT_NE(log.find("Cannot create the data folder " + wanted.string() + " named by the location file"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Location file removed"), std::string::npos) << log;
    EXPECT_NE(log.find("[INFO] [app] Exit 0\n"), std::string::npos) << log;
}
