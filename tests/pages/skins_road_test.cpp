// The skins page in the real program under Xvfb: page-shot starts the App on
// the skins page with an offline profile whose skin is one bright red, and
// the shot must show the model drawn from it, turning (two shots differ); then
// an AI matching offers tiles, and a tile's skin (one bright blue) takes the viewer.
// The shots are kept in OLVANE_SHOT_DIR when it is set.

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include <stb_image.h>

#include "accounts/accounts_test_util.h"
#include "accounts/profile_store.h"
#include "core/files/atomic_write.h"
#include "core/files/files.h"
#include "core/files/process.h"
#include "core/files/settings.h"
#include "launch/launch_test_util.h"
#include "online/ai_client.h"
#include "pages/skins_model.h"
#include "support/build_paths.h"
#include "support/fake_backend.h"
#include "support/fake_llm.h"
#include "support/skin_images.h"

namespace mc {
namespace {

namespace fs = std::filesystem;

struct Shot {
    int w = 0, h = 0;
    std::vector<unsigned char> px;
};

Shot readShot(const fs::path& file) {
    Shot s;
    int n = 0;
    unsigned char* data = stbi_load(file.c_str(), &s.w, &s.h, &n, 4);
    if (!data) return s;
    s.px.assign(data, data + std::size_t(s.w) * s.h * 4);
    stbi_image_free(data);
    return s;
}

// Pixels of a one-colour skin, lit or shaded: that channel well above the others.
int channelPixels(const Shot& s, int c) {
    int n = 0;
    for (std::size_t i = 0; i + 3 < s.px.size(); i += 4) {
        const int v = s.px[i + c], o1 = s.px[i + (c + 1) % 3], o2 = s.px[i + (c + 2) % 3];
        n += v > 90 && v > 3 * o1 && v > 3 * o2;
    }
    return n;
}
int redPixels(const Shot& s) { return channelPixels(s, 0); }
int bluePixels(const Shot& s) { return channelPixels(s, 2); }

std::string solidSkin(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    test::Rgba img(64, 64);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) img.set(x, y, r, g, b, 255);
    return test::encodePng(img);
}

TEST(SkinsRoad, TheViewerDrawsTheProfileSkinInARealWindow) {
    if (!fs::exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
    accounts_test::ConfigHome config;
    test::LaunchEnv data;
    test::FakeBackend backend;
    test::FakeLlm llm;
    llm.scriptFree({test::FakeLlm::chat(R"(["Knight", "Pirate"])")});
    backend.server().route("/olvane/api/skin/raw/Knight", test::FixtureRoute::ok(solidSkin(20, 20, 210), "image/png"));
    ProfileStore::instance().load();

    const fs::path skin = data.data() / "red.png";
    ASSERT_TRUE(util::writeFileAtomic(skin, solidSkin(210, 20, 20)));
    Profile p;
    p.name = "Красный";
    p.skin = util::pathToUtf8(skin);
    p = ProfileStore::instance().upsert(p);

    const nlohmann::json settings = {
        {"server_url", backend.baseUrl()},
        {pages::skins::kSkinServiceSetting, backend.server().baseUrl()},
        {"mc_profile_id", p.id},
        {ai::kFreeUrlSetting, llm.freeUrl()},
        {ai::kDeepSeekUrlSetting, llm.deepSeekUrl()},
        {ai::kGeminiUrlSetting, llm.geminiBase()},
        {"launcher_effects", false},
        {"launcher_balloons_enabled", false},
        {"telemetry_enabled", false},
    };
    ASSERT_TRUE(util::writeFileAtomic(data.data() / "launcher_settings.json", settings.dump(2)));

    const char* keep = std::getenv("OLVANE_SHOT_DIR");
    const fs::path shots = keep ? fs::path(keep) : data.data() / "shots";
    fs::create_directories(shots);
    const fs::path first = shots / "skins-viewer.png", second = shots / "skins-viewer-later.png";
    const fs::path third = shots / "skins-ai-preview.png";
    const std::string script = "waitfor Загрузить .png 30; wait 40; shot " + first.string() + "; wait 45; shot " +
                               second.string() +
                               "; click Кот в киберпанк-костюме…; type рыцарь; click Подобрать; waitfor Knight 30;"
                               " wait 10; click Knight; waitfor Применить 30; wait 60; shot " + third.string();
    const std::vector<std::string> args{"-a", "-s", "-screen 0 1280x800x24", "/usr/bin/env",
                                        "ASAN_OPTIONS=detect_leaks=0", "OLVANE_HOME=" + data.data().string(),
                                        mc::test::pageShotBinary(), "--app", "--page", "skins", "--out", "", "--do", script};
    const auto r = runCapture("/usr/bin/xvfb-run", args, data.data(), 300);
    ASSERT_EQ(r.exitCode, 0) << r.output;

    const Shot a = readShot(first), b = readShot(second);
    ASSERT_GT(a.w, 0);
    ASSERT_GT(b.w, 0);
    // the model covers a good part of the 336 x 420 viewer, in the skin's red
    EXPECT_GT(redPixels(a), 15000) << "red pixels: " << redPixels(a);
    EXPECT_GT(redPixels(b), 15000);
    // it sways: the same page three quarters of a second later is not the same picture
    EXPECT_NE(a.px, b.px);
    // the matched player's skin is on the model now
    const Shot c = readShot(third);
    ASSERT_GT(c.w, 0);
    EXPECT_GT(bluePixels(c), 15000) << "blue pixels: " << bluePixels(c);
    EXPECT_LT(redPixels(c), 2000);
    EXPECT_EQ(llm.requests().size(), 1u);
}

} // namespace
} // namespace mc
