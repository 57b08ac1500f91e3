// The skins page drawn headless with a windowless App, against the fake
// backend, a fake public skin service and the fake language model: the viewer
// and where its skin comes from, applying, switching, resetting and syncing a
// skin, and the search by nickname and by description.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "accounts/ms_endpoints.h"
#include "accounts/profile_store.h"
#include "app/app.h"
#include "core/files.h"
#include "core/jobs.h"
#include "core/main_thread.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/system.h"
#include "launch/launch_test_util.h"
#include "online/ai_client.h"
#include "pages/page_table.h"
#include "pages/skins_model.h"
#include "support/fake_backend.h"
#include "support/fake_llm.h"
#include "support/fixture_server.h"
#include "support/skin_images.h"
#include "support/test_env.h"
#include "support/ui/harness.h"
#include "ui/images.h"

namespace mc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class BlankPage : public PageBase {
public:
    void draw(App&) override {}
};

PageFactories skinsOnly() {
    PageFactories f{};
    f.fill([]() -> std::unique_ptr<PageBase> { return std::make_unique<BlankPage>(); });
    f[PageSkins] = &makeSkinsPage;
    return f;
}

// Texture uploads as the page made them (the viewer's is 320 x 420 here).
struct Uploads {
    std::mutex mutex;
    int viewer = 0;  // uploads of a render-sized image
    int lastW = 0, lastH = 0;
    std::vector<unsigned char> lastPixels;
};

class SkinsPageTest : public ::testing::Test {
protected:
    test::LaunchEnv data;  // first: settings reset before the fakes are pointed at
    test::FakeBackend backend;
    test::FixtureServer publicSkins;
    test::FixtureServer mojang;
    test::FakeLlm llm;
    std::shared_ptr<Uploads> uploads = std::make_shared<Uploads>();
    std::optional<App> app;
    test::ui::Harness ui;
    test::ui::Harness::Draw draw = [this] { app->pages[PageSkins]->draw(*app); };

    const std::string steveSkin = test::encodePng(test::syntheticSkin(64));

    void SetUp() override {
        auto& s = Settings::instance();
        s.set<std::string>("server_url", backend.baseUrl());
        s.set<std::string>(pages::skins::kSkinServiceSetting, publicSkins.baseUrl());
        s.set<std::string>(auth::kGameServicesSetting, mojang.baseUrl());
        s.set<std::string>(ai::kFreeUrlSetting, llm.freeUrl());
        s.set<std::string>(ai::kDeepSeekUrlSetting, llm.deepSeekUrl());
        s.set<std::string>(ai::kGeminiUrlSetting, llm.geminiBase());
        ui::Images::instance().setGlOps(
            {[] {
                 static std::uint32_t next = 0;
                 return ++next;
             },
             [u = uploads](std::uint32_t, int w, int h, const unsigned char* px, bool) {
                 std::lock_guard lock(u->mutex);
                 if (w > 64) ++u->viewer;  // heads are small; the viewer's render is not
                 u->lastW = w;
                 u->lastH = h;
                 if (w > 64) u->lastPixels.assign(px, px + std::size_t(w) * h * 4);
             },
             [](std::uint32_t) {}});
        ProfileStore::instance().load();
        app.emplace(skinsOnly());
        app->createPages(nullptr);
    }
    void TearDown() override {
        JobManager::instance().waitIdle(30s);
        drainMainThread();
        app.reset();
        std::this_thread::sleep_for(50ms);
        drainMainThread();
        Settings::instance().resetKeeping({});
    }

    // Frames with the UI queue drained between them until pred holds.
    bool until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            drainMainThread();
            ui.frame(draw);
            if (pred()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    int viewerUploads() {
        std::lock_guard lock(uploads->mutex);
        return uploads->viewer;
    }
    Profile makeProfile(const std::string& name, const std::string& type = "offline", const std::string& skin = {}) {
        Profile p;
        p.name = name;
        p.type = type;
        p.skin = skin;
        p = ProfileStore::instance().upsert(p);
        Settings::instance().set<std::string>("mc_profile_id", p.id);
        return p;
    }
    Profile stored(const std::string& id) { return ProfileStore::instance().find(id).value(); }
    void serveRawSkin(const std::string& name, const std::string& png) {
        backend.server().route("/olvane/api/skin/raw/" + name, test::FixtureRoute::ok(png, "image/png"));
    }
    // A network account whose nickname is the profile's name, in use for every profile.
    void signInNetwork(const std::string& nickname) {
        const auto account = backend.addAccount("login-" + nickname, "secret-pass", nickname);
        Settings::instance().set<std::string>("profile_token", account.token);
    }
    bool shown(const std::string& label) { return ui.widgets().find(label).has_value(); }
    bool enabled(const std::string& label) {
        auto w = ui.widgets().find(label);
        return w && w->enabled;
    }
    // Frames until the viewer has stopped rendering (no skin shown): true when
    // 20 frames in a row rendered nothing within a few seconds.
    bool viewerIdle() {
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(20ms);
            drainMainThread();
            const int before = viewerUploads();
            ui.frames(20, draw);
            if (viewerUploads() == before) return true;
        }
        return false;
    }
};

TEST_F(SkinsPageTest, ViewerRendersALegacySkinFileAtMost320WideAndRefusesOddSizes) {
    test::writeTextFile(data / "legacy.png", test::encodePng(test::syntheticSkin(32)));
    makeProfile("Steve", "offline", util::pathToUtf8(data / "legacy.png"));
    ASSERT_TRUE(until([&] { return viewerUploads() > 0; }));
    {
        std::lock_guard lock(uploads->mutex);
        // the card is 336 px wide inside: the render stays at 320 x 420 and is stretched
        EXPECT_EQ(uploads->lastW, 320);
        EXPECT_EQ(uploads->lastH, 420);
        int opaque = 0;
        for (std::size_t i = 3; i < uploads->lastPixels.size(); i += 4) opaque += uploads->lastPixels[i] == 255;
        EXPECT_GT(opaque, 5000) << "the model is drawn";
    }
    // the model keeps moving: renders go on at most every 1/30 s (frames are 1/60 s)
    const int before = viewerUploads();
    ui.frames(20, draw);
    EXPECT_GE(viewerUploads() - before, 9);
    EXPECT_LE(viewerUploads() - before, 11);
    EXPECT_TRUE(backend.requests("/api/skin/raw/Steve").empty()) << "a readable file is not downloaded";

    // a 128 x 128 image is no skin: the viewer stops showing one
    test::Rgba big(128, 128);
    for (int i = 0; i < 128 * 128; ++i) big.px[i * 4 + 3] = 255;
    test::writeTextFile(data / "big.png", test::encodePng(big));
    makeProfile("Big", "offline", util::pathToUtf8(data / "big.png"));
    EXPECT_TRUE(viewerIdle());
}

TEST_F(SkinsPageTest, WithoutAFileTheSkinComesFromTheServerOfTheProfileKindAndARenameReloads) {
    serveRawSkin("Steve", steveSkin);
    const Profile steve = makeProfile("Steve");
    ASSERT_TRUE(until([&] { return viewerUploads() > 0; }));
    EXPECT_EQ(backend.requests("/api/skin/raw/Steve").size(), 1u);
    ui.frames(5, draw);
    EXPECT_EQ(backend.requests("/api/skin/raw/Steve").size(), 1u) << "loaded once per key";

    // the name is part of the key: a rename loads again, by the new name
    serveRawSkin("Alex", steveSkin);
    Profile renamed = steve;
    renamed.name = "Alex";
    ProfileStore::instance().upsert(renamed);
    ASSERT_TRUE(until([&] { return backend.requests("/api/skin/raw/Alex").size() == 1; }));

    // a Microsoft profile without a file: the public service, by uuid
    publicSkins.route("/skin/7c4d2f00aa", test::FixtureRoute::ok(steveSkin, "image/png"));
    Profile ms;
    ms.name = "Notch";
    ms.type = "microsoft";
    ms.uuid = "7c4d2f00aa";
    ms = ProfileStore::instance().upsert(ms);
    Settings::instance().set<std::string>("mc_profile_id", ms.id);
    const int before = viewerUploads();
    ASSERT_TRUE(until([&] { return publicSkins.hits("/skin/7c4d2f00aa") == 1 && viewerUploads() > before; }));
    EXPECT_TRUE(backend.requests("/api/skin/raw/Notch").empty());

    // a player the server does not know: nothing shown once loading ends
    makeProfile("Nobody");
    EXPECT_TRUE(viewerIdle());
    EXPECT_EQ(backend.requests("/api/skin/raw/Nobody").size(), 1u);
}

TEST_F(SkinsPageTest, WithoutAProfileTheHeaderAsksForOneAndNothingIsManaged) {
    ui.frames(3, draw);
    EXPECT_FALSE(shown("Загрузить .png"));
    EXPECT_FALSE(shown("Сбросить"));
    EXPECT_TRUE(shown("Найти"));
    EXPECT_TRUE(backend.requests().empty());
}

} // namespace
} // namespace mc
