// The skins page drawn headless with a windowless App, against the fake
// backend, a fake public skin service and the fake language model: the viewer
// and where its skin comes from, applying, switching, resetting and syncing a
// skin, and the search by nickname and by description.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <thread>

#include "accounts/accounts_test_util.h"
#include "accounts/ms_endpoints.h"
#include "accounts/profile_store.h"
#include "app/app.h"
#include "app/dialog_runner.h"
#include "core/base/jobs.h"
#include "core/base/main_thread.h"
#include "core/base/system.h"
#include "core/base/thread_pool.h"
#include "core/base/user_message.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "core/files/settings.h"
#include "launch/launch_test_util.h"
#include "online/ai_client.h"
#include "online/ai_key.h"
#include "pages/page_table.h"
#include "pages/skins_model.h"
#include "support/blank_pages.h"
#include "support/closed_port.h"
#include "support/fake_backend.h"
#include "support/fake_llm.h"
#include "support/fake_portal.h"
#include "support/fixture_server.h"
#include "support/skin_images.h"
#include "support/test_env.h"
#include "support/ui/harness.h"
#include "ui/images.h"
#include "ui/keys.h"
#include "ui/motion.h"

#include <imgui.h>
#include <imgui_internal.h>

namespace mc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Texture uploads as the page made them (the viewer's is 320 x 420 here).
struct Uploads {
    std::mutex mutex;
    int viewer = 0;  // uploads of a render-sized image
    int lastW = 0, lastH = 0;
    std::vector<unsigned char> lastPixels;
};

class SkinsPageTest : public ::testing::Test {
protected:
    accounts_test::ConfigHome config;  // the profiles' secret key stays out of the real one
    test::LaunchEnv data;  // first: settings reset before the fakes are pointed at
    test::FakeBackend backend;
    test::FixtureServer publicSkins;
    test::FixtureServer mojang;
    test::FakeLlm llm;
    std::shared_ptr<Uploads> uploads = std::make_shared<Uploads>();
    std::optional<App> app;
    test::ui::Harness ui;
    // The text of the last frame, from ImGui's text log.
    std::string drawn;
    test::ui::Harness::Draw draw = [this] {
        ImGui::LogToBuffer();
        app->pages[PageSkins]->draw(*app);
        drawn = ImGui::GetCurrentContext()->LogBuffer.c_str();
        ImGui::LogFinish();
    };

    const std::string steveSkin = test::encodePng(test::syntheticSkin(64));

    void SetUp() override {
        auto& s = Settings::instance();
        s.set<std::string>("server_url", backend.baseUrl());
        s.set<std::string>(pages::skins::kSkinServiceSetting, publicSkins.baseUrl());
        s.set<std::string>(auth::kGameServicesSetting, mojang.baseUrl());
        s.set<std::string>(ai::kFreeUrlSetting, llm.freeUrl());
        s.set<std::string>(ai::kDeepSeekUrlSetting, llm.deepSeekUrl());
        s.set<std::string>(ai::kGeminiUrlSetting, llm.geminiBase());
        mc::ui::Images::instance().setGlOps(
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
        app.emplace(test::onlyPage(PageSkins, &makeSkinsPage));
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
    // One colour all over: the rendered model shows it (shaded).
    static std::string solidSkin(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        test::Rgba img(64, 64);
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x) img.set(x, y, r, g, b, 255);
        return test::encodePng(img);
    }
    // The last render is mostly red: the viewer shows a solidSkin(200, 30, 30).
    bool viewerShowsRed() {
        std::lock_guard lock(uploads->mutex);
        int red = 0, drawn = 0;
        for (std::size_t i = 0; i + 3 < uploads->lastPixels.size(); i += 4) {
            if (uploads->lastPixels[i + 3] < 255) continue;
            ++drawn;
            red += uploads->lastPixels[i] > 3 * uploads->lastPixels[i + 1] + 20;
        }
        return drawn > 1000 && red > drawn * 9 / 10;
    }
    // Every task handed to the pool before now has ended, and what it posted
    // to the UI queue ran: each worker is held at once by a task of its own.
    void poolDone() {
        ThreadPool& pool = ThreadPool::instance();
        auto all = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(pool.workerCount()));
        for (std::size_t i = 0; i < pool.workerCount(); ++i) pool.enqueue([all] { all->arrive_and_wait(); });
        all->wait();
        drainMainThread();
    }
    // Clicks once the layout has settled: cards measure their height a frame late.
    bool press(const std::string& label) {
        ui.frames(3, draw);
        return ui.clickLabel(label, draw);
    }
    void pressToggle() {
        ui.frames(3, draw);
        const auto toggle = ui.widgets().find("", "toggle");
        ASSERT_TRUE(toggle);
        ui.click(toggle->centre(), draw);
    }
    void typeInto(const std::string& hint, const std::string& text) {
        ASSERT_TRUE(press(hint)) << hint;
        ui.type(text, draw);
    }
    std::string lastToast() const { return app->toasts.empty() ? std::string() : app->toasts.back().text; }
    bool shown(const std::string& label) { return ui.widgets().find(label).has_value(); }
    bool says(const std::string& text) const { return drawn.find(text) != std::string::npos; }
    bool enabled(const std::string& label) {
        auto w = ui.widgets().find(label);
        return w && w->enabled;
    }
    // Frames until the viewer has stopped rendering (no skin shown): true when
    // 20 frames in a row rendered nothing; a busy machine gets ten times the
    // few seconds this takes when idle.
    bool viewerIdle() {
        const auto end = std::chrono::steady_clock::now() + 60s;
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

// A moving model is drawn at the animation's pace; a still one is drawn once
// and asks for no frames, until the pointer turns it.
TEST_F(SkinsPageTest, AStillSkinIsDrawnOnceAndLeavesTheLoopIdle) {
    test::writeTextFile(data / "still.png", test::encodePng(test::syntheticSkin(64)));
    makeProfile("Steve", "offline", util::pathToUtf8(data / "still.png"));
    ASSERT_TRUE(until([&] { return viewerUploads() > 0; }));
    ui.frame(draw);
    EXPECT_TRUE(mc::ui::isAnimating()) << "the rest pose breathes";

    ASSERT_TRUE(press("Стоп"));
    // the segment's marker eases into place first, and the new profile's
    // skin sync (its spinner) ends on a busy machine only when its answer lands
    ASSERT_TRUE(until([] { return !mc::ui::isAnimating(); }, 30s));
    const int drawnBefore = viewerUploads();
    const auto asked = mc::ui::frameRequestCount();
    ui.frames(30, draw);
    EXPECT_EQ(viewerUploads(), drawnBefore) << "a still model is not drawn again";
    EXPECT_EQ(mc::ui::frameRequestCount(), asked);
    EXPECT_FALSE(mc::ui::isAnimating());

    // turned by hand it is drawn again, and rests once let go
    const auto viewer = ui.widgets().find("skin-viewer");
    ASSERT_TRUE(viewer);
    ui.moveTo(viewer->centre(), draw);
    ui.mouseDown(draw);
    for (int i = 1; i <= 6; ++i) ui.moveTo(ImVec2(viewer->centre().x + 10.0f * i, viewer->centre().y), draw);
    ui.mouseUp(draw);
    ui.frames(3, draw);
    const int turned = viewerUploads();
    EXPECT_GT(turned, drawnBefore);
    ui.frames(30, draw);
    EXPECT_EQ(viewerUploads(), turned);
    EXPECT_FALSE(mc::ui::isAnimating());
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

// At the smallest window and scale 1.5 the card column is narrow: the upload
// control, "Найти" and "Подобрать" stay inside their cards.
TEST_F(SkinsPageTest, NarrowCardsKeepTheirControlsInside) {
    makeProfile("Алекс");
    for (const float scale : {1.0f, 1.5f}) {
        test::ui::Harness narrow(scale);
        narrow.displaySize = ImVec2(480, 900);
        for (int i = 0; i < 4; ++i) {
            drainMainThread();
            narrow.frame(draw);
        }
        for (const char* label : {"Загрузить .png", "Найти", "Подобрать"}) {
            const auto w = narrow.widgets().find(label);
            ASSERT_TRUE(w) << label << " at " << scale;
            ASSERT_FALSE(w->windows.empty());
            EXPECT_LE(w->max.x, w->windows.front().inner.z + 0.5f) << label << " leaves its card at " << scale;
            EXPECT_GE(w->min.x, w->windows.front().inner.x - 0.5f) << label << " at " << scale;
        }
    }
}

TEST_F(SkinsPageTest, AFoundSkinIsAppliedAsANewCopyEachTimeAndSynced) {
    test::FakeClock clock;
    signInNetwork("Steve");
    const Profile steve = makeProfile("Steve");
    const std::string notch = solidSkin(200, 30, 30);
    serveRawSkin("Notch", notch);

    // an empty nickname asks nothing
    ASSERT_TRUE(until([&] { return backend.requests("/api/skin/raw/Steve").size() == 1; }));
    until([] { return false; }, 200ms);
    backend.clearLog();
    ASSERT_TRUE(press("Найти"));
    ui.key(mc::ui::keys::Enter, draw);
    ui.frames(3, draw);
    EXPECT_TRUE(backend.requests().empty());

    typeInto("Например, Notch", "Notch");
    ASSERT_TRUE(press("Найти"));
    ASSERT_TRUE(until([&] { return viewerShowsRed(); })) << "the found skin is shown";
    EXPECT_GE(backend.requests("/api/skin/raw/Notch").size(), 1u);

    ASSERT_TRUE(press("Применить"));
    EXPECT_EQ(lastToast(), "Скин применён к профилю «Steve»");
    const fs::path first = paths::skinsDir() / ("Steve_" + std::to_string(clock.now()) + ".png");
    EXPECT_EQ(stored(steve.id).skin, util::pathToUtf8(first));
    EXPECT_EQ(util::readFile(first).value_or(""), notch);
    ASSERT_TRUE(until([&] { return backend.uploads() == 1; }));
    EXPECT_EQ(backend.skin("Steve")->png, notch);
    EXPECT_EQ(backend.skin("Steve")->model, "classic");
    EXPECT_FALSE(shown("Повторить"));

    clock.advance(1500);
    ASSERT_TRUE(press("Применить"));
    const fs::path second = paths::skinsDir() / ("Steve_" + std::to_string(clock.now()) + ".png");
    EXPECT_EQ(stored(steve.id).skin, util::pathToUtf8(second));
    EXPECT_TRUE(fs::exists(first)) << "older copies stay";
    EXPECT_TRUE(fs::exists(second));
    // the same picture again: the unforced sync finds it on the server already
    ui.frames(5, draw);
    JobManager::instance().waitIdle(5s);
    until([] { return false; }, 500ms);
    EXPECT_EQ(backend.uploads(), 1u);
}

TEST_F(SkinsPageTest, SlimToggleStoresTheModelAndResetIsOfferedOnlyForAnOfflineSkinFile) {
    signInNetwork("Steve");
    test::writeTextFile(data / "steve.png", steveSkin);
    const Profile steve = makeProfile("Steve", "offline", util::pathToUtf8(data / "steve.png"));
    // becoming active starts an unforced upload
    ASSERT_TRUE(until([&] { return backend.uploads() == 1; }));
    ASSERT_TRUE(shown("Сбросить"));

    pressToggle();
    EXPECT_EQ(stored(steve.id).skinModel, "slim");
    ASSERT_TRUE(until([&] { return backend.uploads() == 2; }));
    EXPECT_EQ(backend.skin("Steve")->model, "slim");

    ASSERT_TRUE(press("Сбросить"));
    EXPECT_EQ(stored(steve.id).skin, "");
    ASSERT_TRUE(until([&] { return backend.hits("/api/skin/reset") == 1; }));
    ui.frames(2, draw);
    EXPECT_FALSE(shown("Сбросить")) << "no file, nothing to reset";

    // a Microsoft profile: the model is stored, the skin server hears nothing
    Profile ms;
    ms.name = "MsPlayer";
    ms.type = "microsoft";
    ms.uuid = "ab12";
    ms.skin = util::pathToUtf8(data / "steve.png");
    ms = ProfileStore::instance().upsert(ms);
    Settings::instance().set<std::string>("mc_profile_id", ms.id);
    until([] { return false; }, 300ms);  // its file is in the viewer: classic arms
    EXPECT_FALSE(shown("Сбросить"));
    backend.clearLog();
    pressToggle();
    EXPECT_EQ(stored(ms.id).skinModel, "slim");
    until([] { return false; }, 300ms);
    EXPECT_EQ(backend.hits("/api/skin/upload"), 0u);
}

// After a reset the server holds no skin of the profile, but it may answer
// for the old one until the reset lands: the viewer shows the default skin at
// once and keeps it, whatever the order of the answers.
TEST_F(SkinsPageTest, AResetShowsTheDefaultSkinWhateverTheServerAnswersFirst) {
    signInNetwork("Steve");
    test::writeTextFile(data / "red.png", solidSkin(200, 30, 30));
    makeProfile("Steve", "offline", util::pathToUtf8(data / "red.png"));
    ASSERT_TRUE(until([&] { return backend.uploads() == 1 && viewerShowsRed(); }));
    serveRawSkin("MHF_Steve", steveSkin);
    const auto release = std::make_shared<std::atomic<bool>>(false);
    backend.server().setGate([release](const httplib::Request& req, httplib::Response&) {
        for (int i = 0; i < 3000 && !*release && req.path == "/olvane/api/skin/reset"; ++i)
            std::this_thread::sleep_for(10ms);
        return false;
    });
    const int before = viewerUploads();
    ASSERT_TRUE(press("Сбросить"));
    ASSERT_TRUE(until([&] { return viewerUploads() > before && !viewerShowsRed(); }));
    EXPECT_GE(backend.hits("/api/skin/raw/MHF_Steve"), 1u);
    until([] { return false; }, 500ms);  // the old skin would be back by now
    EXPECT_FALSE(viewerShowsRed());
    *release = true;
    ASSERT_TRUE(until([&] { return backend.hits("/api/skin/reset") == 1 && !backend.skin("Steve"); }));
    until([] { return false; }, 300ms);
    EXPECT_FALSE(viewerShowsRed());
    EXPECT_EQ(backend.hits("/api/skin/raw/Steve"), 0u) << "the old skin was never asked for";
}

TEST_F(SkinsPageTest, AFailedSyncOffersAForcedRetryAndOnlyTheNewestOutcomeIsShown) {
    ui.displaySize.x = 1040;  // the failure text needs two lines in the right column
    test::writeTextFile(data / "steve.png", steveSkin);
    const Profile steve = makeProfile("Steve", "offline", util::pathToUtf8(data / "steve.png"));
    // no network account yet: the upload fails and says why
    ASSERT_TRUE(until([&] { return shown("Повторить"); }));
    EXPECT_EQ(backend.uploads(), 0u);
    // beside a long message the button still stands inside the card (its inner right edge)
    ui.frames(3, draw);
    EXPECT_LE(ui.widgets().find("Повторить")->max.x, ui.displaySize.x - 24 - 16);

    signInNetwork("Steve");
    ASSERT_TRUE(press("Повторить"));
    ASSERT_TRUE(until([&] { return backend.uploads() == 1 && !shown("Повторить"); }));

    // the file goes missing while another profile is active; back on Steve the
    // unforced sync fails on it
    fs::rename(data / "steve.png", data / "aside.png");
    const Profile other = makeProfile("Other");
    ui.frames(2, draw);
    Settings::instance().set<std::string>("mc_profile_id", steve.id);
    ASSERT_TRUE(until([&] { return shown("Повторить"); }));
    // the same file again: a retry uploads although the server mark says nothing changed
    fs::rename(data / "aside.png", data / "steve.png");
    ASSERT_TRUE(press("Повторить"));
    ASSERT_TRUE(until([&] { return backend.uploads() == 2 && !shown("Повторить"); }));

    // a slow failing upload, then a quick reset: the late failure is not shown
    auto slow = test::FixtureRoute::status(500, R"({"success":false,"error":"slow"})");
    slow.delay = 800ms;
    backend.fail("/api/skin/upload", slow);
    backend.clearLog();
    pressToggle();  // slim: a new mark, so an upload
    ASSERT_TRUE(press("Сбросить"));
    ASSERT_TRUE(until([&] { return backend.hits("/api/skin/reset") == 1 && backend.hits("/api/skin/upload") == 1; }));
    until([] { return false; }, 1500ms);
    EXPECT_FALSE(shown("Повторить"));
    EXPECT_EQ(stored(steve.id).skin, "");
}

TEST_F(SkinsPageTest, AMicrosoftSkinGoesToTheAccountInAJobAndShowsAtOnce) {
    test::SessionBus bus;
    test::FakePortal portal(bus);
    Profile ms;
    ms.name = "MsPlayer";
    ms.type = "microsoft";
    ms.uuid = "ab12";
    ms.authData = {{"access_token", "game-token-1"}, {"meta", {{"exp", util::nowMs() + 3600000}}}};
    ms = ProfileStore::instance().upsert(ms);
    Settings::instance().set<std::string>("mc_profile_id", ms.id);
    publicSkins.route("/skin/ab12", test::FixtureRoute::ok(steveSkin, "image/png"));
    ASSERT_TRUE(until([&] { return viewerUploads() > 0; }));
    ASSERT_FALSE(viewerShowsRed());

    // the account answers only once the viewer has been seen with the new skin
    const auto release = std::make_shared<std::atomic<bool>>(false);
    mojang.setGate([release](const httplib::Request& req, httplib::Response&) {
        for (int i = 0; i < 6000 && !*release && req.path == "/minecraft/profile/skins"; ++i)
            std::this_thread::sleep_for(10ms);
        return false;
    });
    mojang.route("/minecraft/profile/skins", test::FixtureRoute::json(R"({"id":"ab12"})"));
    test::writeTextFile(data / "red skin.png", solidSkin(200, 30, 30));
    portal.answer(0, {"file://" + (data / "red%20skin.png").string()});
    ASSERT_TRUE(press("Загрузить .png"));
    ASSERT_TRUE(until([] { return !app::dialogs::anyOpen(); }));
    ASSERT_EQ(portal.calls().size(), 1u);
    EXPECT_EQ(portal.calls()[0].title, "Скин Minecraft");
    // the viewer shows it (decoded on the pool) before the account has it; success is said only after
    EXPECT_TRUE(until([&] { return viewerShowsRed(); }));
    EXPECT_TRUE(until([&] { return mojang.requests("/minecraft/profile/skins").size() == 1; }));
    EXPECT_TRUE(app->toasts.empty());
    *release = true;
    ASSERT_TRUE(until([&] { return !app->toasts.empty(); }));
    EXPECT_EQ(lastToast(), "Скин обновлён в аккаунте Mojang");
    EXPECT_EQ(app->toasts.back().kind, 1);
    const auto reqs = mojang.requests("/minecraft/profile/skins");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer game-token-1");
    EXPECT_EQ(stored(ms.id).skin, "") << "the profile itself is not changed";
    EXPECT_FALSE(fs::exists(paths::skinsDir()) && !fs::is_empty(paths::skinsDir())) << "no copy is kept";

    // refused by the account: the job runner says so
    mojang.route("/minecraft/profile/skins", test::FixtureRoute::status(400, R"({"errorMessage":"Скин отклонён"})"));
    app->toasts.clear();
    ASSERT_TRUE(press("Загрузить .png"));
    ASSERT_TRUE(until([] { return !app::dialogs::anyOpen(); }));
    ASSERT_TRUE(until([&] { return !app->toasts.empty(); }));
    EXPECT_EQ(lastToast(), "Загрузка скина в Mojang: Mojang: Скин отклонён");

    // not a skin: refused before anything is sent
    test::writeTextFile(data / "text.png", "not an image");
    portal.answer(0, {"file://" + (data / "text.png").string()});
    app->toasts.clear();
    ASSERT_TRUE(press("Загрузить .png"));
    ASSERT_TRUE(until([] { return !app::dialogs::anyOpen(); }));
    EXPECT_EQ(lastToast(), "Файл не является PNG");
    EXPECT_EQ(app->toasts.back().kind, 3);
    until([] { return false; }, 300ms);
    EXPECT_EQ(mojang.requests("/minecraft/profile/skins").size(), 2u);
}

TEST_F(SkinsPageTest, AiMatchingShowsTilesThatPreviewTheirSkins) {
    llm.scriptFree({test::FakeLlm::chat(R"(["Knight", "Pirate", "Ninja"])")});
    serveRawSkin("Pirate", solidSkin(200, 30, 30));
    ui.frames(2, draw);
    typeInto("Кот в киберпанк-костюме…", "рыцарь");
    ASSERT_TRUE(press("Подобрать"));
    // busy until its answer is taken on the UI thread
    ui.frame(draw);
    ASSERT_TRUE(shown("Думаю…"));
    EXPECT_FALSE(enabled("Думаю…"));
    ui.key(mc::ui::keys::Enter, draw);
    ASSERT_TRUE(until([&] { return shown("Knight"); }));
    EXPECT_EQ(llm.requests().size(), 1u) << "Enter while busy asks nothing";
    EXPECT_FALSE(says("постоянный список")) << "the model's own names are not called a fallback";
    EXPECT_TRUE(enabled("Подобрать"));

    ui.frames(3, draw);
    const auto knight = ui.widgets().find("Knight", "tile");
    const auto pirate = ui.widgets().find("Pirate", "tile");
    ASSERT_TRUE(knight && pirate);
    EXPECT_FLOAT_EQ(pirate->min.x - knight->min.x, 104);
    EXPECT_FLOAT_EQ(pirate->min.y, knight->min.y);

    // a tile previews like a search; without a profile nothing can be applied
    ui.click(pirate->centre(), draw);
    ASSERT_TRUE(until([&] { return viewerShowsRed(); }));
    EXPECT_FALSE(shown("Применить"));

    // a player without a skin: the error toast
    ASSERT_TRUE(press("Knight"));
    ASSERT_TRUE(until([&] { return !app->toasts.empty(); }));
    EXPECT_EQ(lastToast(), "Скин игрока Knight не найден");
    EXPECT_EQ(app->toasts.back().kind, 3);
    ui.frames(3, draw);
    EXPECT_TRUE(says("Скин игрока Knight не найден"));
    EXPECT_FALSE(says("Показан в 3D-просмотре")) << drawn;
}

// The card says "shown" only once the skin is in the viewer; until then, and
// after a failure, nothing can be applied.
TEST_F(SkinsPageTest, ThePreviewCardSaysShownOnlyOnceTheSkinIs) {
    makeProfile("Steve");
    test::FixtureRoute slow = test::FixtureRoute::ok(solidSkin(200, 30, 30), "image/png");
    auto gate = std::make_shared<std::atomic<bool>>(false);
    slow.handler = [gate, png = slow.body](const httplib::Request&, httplib::Response& res) {
        // bounded: a failed assertion must not leave the server stuck
        for (int i = 0; i < 6000 && !gate->load(); ++i) std::this_thread::sleep_for(5ms);
        res.set_content(png, "image/png");
    };
    backend.server().route("/olvane/api/skin/raw/Notch", slow);
    typeInto("Например, Notch", "Notch");
    ASSERT_TRUE(press("Найти"));
    ui.frames(3, draw);
    EXPECT_TRUE(says("Загрузка скина…"));
    EXPECT_FALSE(says("Показан в 3D-просмотре")) << drawn;
    EXPECT_FALSE(enabled("Применить"));
    gate->store(true);
    ASSERT_TRUE(until([&] { return viewerShowsRed(); }));
    ui.frames(2, draw);
    EXPECT_TRUE(says("Показан в 3D-просмотре слева"));
    EXPECT_TRUE(enabled("Применить"));
    // applied: the viewer holds the profile's skin now, and the card says so
    ASSERT_TRUE(press("Применить"));
    ui.frames(3, draw);
    EXPECT_FALSE(says("Показан в 3D-просмотре")) << drawn;
    EXPECT_TRUE(says("В 3D-просмотре сейчас скин профиля")) << drawn;
}

// The profile's own skin answering after a skin found later: the later one
// keeps the viewer and the card's "shown"; and a found skin answering after
// the viewer was asked for the profile's again leaves it to the profile.
TEST_F(SkinsPageTest, TheViewerShowsTheSkinAskedForLastWhicheverAnswersFirst) {
    auto profileGate = std::make_shared<std::atomic<bool>>(false);
    test::FixtureRoute gated = test::FixtureRoute::ok(steveSkin, "image/png");
    gated.handler = [profileGate, png = gated.body](const httplib::Request&, httplib::Response& res) {
        for (int i = 0; i < 6000 && !profileGate->load(); ++i) std::this_thread::sleep_for(5ms);
        res.set_content(png, "image/png");
    };
    backend.server().route("/olvane/api/skin/raw/Steve", gated);
    serveRawSkin("Notch", solidSkin(200, 30, 30));
    makeProfile("Steve");
    typeInto("Например, Notch", "Notch");
    ASSERT_TRUE(until([&] { return backend.requests("/api/skin/raw/Steve").size() == 1; }))
        << "the profile's skin is asked for first";
    ASSERT_TRUE(press("Найти"));
    ASSERT_TRUE(until([&] { return viewerShowsRed(); }));
    profileGate->store(true);
    poolDone();
    ui.frames(3, draw);
    EXPECT_TRUE(viewerShowsRed()) << "the profile's late skin took the viewer";
    EXPECT_TRUE(says("Показан в 3D-просмотре слева")) << drawn;

    // the other way round: the found skin comes after the viewer turned to the profile's again
    auto foundGate = std::make_shared<std::atomic<bool>>(false);
    test::FixtureRoute slow = test::FixtureRoute::ok(solidSkin(200, 30, 30), "image/png");
    slow.handler = [foundGate, png = slow.body](const httplib::Request&, httplib::Response& res) {
        for (int i = 0; i < 6000 && !foundGate->load(); ++i) std::this_thread::sleep_for(5ms);
        res.set_content(png, "image/png");
    };
    backend.server().route("/olvane/api/skin/raw/Notch", slow);
    ASSERT_TRUE(press("Найти"));
    serveRawSkin("Alex", steveSkin);
    makeProfile("Alex");
    ASSERT_TRUE(until([&] { return !viewerShowsRed(); })) << "the profile's skin is shown";
    foundGate->store(true);
    poolDone();
    ui.frames(3, draw);
    EXPECT_FALSE(viewerShowsRed()) << "the found skin took the viewer back";
    EXPECT_TRUE(says("В 3D-просмотре сейчас скин профиля")) << drawn;
    EXPECT_FALSE(says("Показан в 3D-просмотре")) << drawn;
}

// A server error and an unreachable server are failures of the request, never
// "не найден", and the card does not claim a skin is on show.
TEST_F(SkinsPageTest, AFailedLookupSaysTheRequestFailed) {
    makeProfile("Steve");
    backend.server().route("/olvane/api/skin/raw/Notch", test::FixtureRoute::status(500, "boom"));
    typeInto("Например, Notch", "Notch");
    ASSERT_TRUE(press("Найти"));
    const std::string failed = "Не удалось получить скин игрока Notch: ";
    ASSERT_TRUE(until([&] { return lastToast().starts_with(failed); }));
    EXPECT_EQ(lastToast(), failed + httpStatusMessage(500));
    ui.frames(3, draw);
    EXPECT_TRUE(says(failed)) << drawn;
    EXPECT_FALSE(says("не найден")) << drawn;
    EXPECT_FALSE(says("Показан в 3D-просмотре")) << drawn;
    EXPECT_FALSE(enabled("Применить"));

    Settings::instance().set<std::string>("server_url", mc::test::closedUrl() + "/olvane");
    app->toasts.clear();
    ASSERT_TRUE(press("Найти"));
    ASSERT_TRUE(until([&] { return !app->toasts.empty(); }));
    EXPECT_EQ(lastToast(), failed + netFailureText(NetFailure::Refused));
    ui.frames(3, draw);
    EXPECT_FALSE(says("не найден")) << drawn;
    EXPECT_FALSE(says("Показан в 3D-просмотре")) << drawn;
}

// Without the assistant the fixed names come with a line that says they are not its answer.
TEST_F(SkinsPageTest, AnUnreachableAssistantsFixedListIsLabelled) {
    ai::setApiKey("sk-skins-test-0001");
    Settings::instance().set<bool>("olvane_ai_use_deepseek", true);
    Settings::instance().set<std::string>(ai::kDeepSeekUrlSetting, mc::test::closedUrl() + "/chat/completions");
    ui.frames(2, draw);
    typeInto("Кот в киберпанк-костюме…", "рыцарь");
    ASSERT_TRUE(press("Подобрать"));
    ASSERT_TRUE(until([&] { return shown("MHF_Steve"); }));
    ui.frames(2, draw);
    EXPECT_TRUE(says("Нейросеть недоступна: " + netFailureText(NetFailure::Refused))) << drawn;
    EXPECT_TRUE(says("постоянный список известных игроков")) << drawn;
    EXPECT_TRUE(llm.requests().empty());
}

} // namespace
} // namespace mc
