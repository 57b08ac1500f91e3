// The home page drawn headless with a windowless App: the quick-launch
// selector and picker, the play button in both modes, the launch card and the
// running game's bar.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "accounts/profile_store.h"
#include "app/app.h"
#include "app/version_list.h"
#include "core/base/main_thread.h"
#include "core/base/system.h"
#include "core/files/paths.h"
#include "core/files/settings.h"
#include "install/manifest.h"
#include "instances/instance_store.h"
#include "launch/game_session.h"
#include "launch/launch_test_util.h"
#include "launch/session_registry.h"
#include "pages/page_table.h"
#include "support/blank_pages.h"
#include "support/closed_port.h"
#include "support/fixture_publisher.h"
#include "support/test_env.h"
#include "support/ui/harness.h"
#include "support/ui/layout_check.h"
#include "ui/theme.h"

namespace mc {
namespace {

using namespace std::chrono_literals;

class HomePageTest : public ::testing::Test {
protected:
    test::LaunchEnv data;  // first: settings reset before the publisher sets its addresses
    test::FixturePublisher pub;  // every service on 127.0.0.1
    std::optional<App> app;
    test::ui::Harness ui;
    test::ui::Harness::Draw draw = [this] { app->pages[PageHome]->draw(*app); };

    void SetUp() override {
        common::resetVersions();  // filled only when this test drains the UI queue
        VersionManifest::instance().clear();
        InstanceStore::instance().load();
        ProfileStore::instance().load();
        app.emplace(test::onlyPage(PageHome, &makeHomePage));
        // showing the page reloads the instances on the pool: a test's own
        // instance made while that walk runs would vanish when it lands
        const std::uint64_t before = InstanceStore::instance().revision();
        app->createPages(nullptr);
        ASSERT_TRUE(ui.framesUntil([&] { return InstanceStore::instance().revision() != before; }, draw));
    }
    void TearDown() override {
        if (app->launchJob) app->launchJob->cancel();
        JobManager::instance().waitIdle(30s);
        drainMainThread();
        app.reset();
        drainMainThread();
        Settings::instance().resetKeeping({});
    }

    void signIn() {
        Profile p;
        p.name = "Алекс";
        p = ProfileStore::instance().upsert(p);
        Settings::instance().set<std::string>("mc_profile_id", p.id);
    }
    Instance makeInstance(const std::string& name) {
        Instance rec;
        rec.name = name;
        rec.mcVersion = "1.20.1";
        rec.loaderType = "fabric";
        rec.loaderVersion = "0.15.11";
        return InstanceStore::instance().create(rec);
    }
    bool enabled(const std::string& label) {
        auto w = ui.widgets().find(label);
        return w && w->enabled;
    }
    std::string setting(const char* key) { return Settings::instance().get<std::string>(key, "?"); }
};

TEST_F(HomePageTest, VersionModePlaysTheSharedFolderOnceAVersionIsKnown) {
    // every manifest request waits until released: the list the page asked
    // for when shown lands first and is forgotten, as on a first run
    ASSERT_TRUE(test::drainMainUntil([&] { return !common::versionsLoading(); }));
    const auto release = std::make_shared<std::atomic<bool>>(false);
    pub.server().setGate([release](const httplib::Request& req, httplib::Response&) {
        for (int i = 0; i < 6000 && !*release && req.path == "/mc/game/version_manifest_v2.json"; ++i)
            std::this_thread::sleep_for(10ms);
        return false;
    });
    VersionManifest::instance().clear();
    std::filesystem::remove(paths::versionsDir() / "version_manifest_v2.json");
    common::resetVersions();

    signIn();
    ui.frames(2, draw);
    // no list yet and nothing stored: nothing to launch
    ASSERT_TRUE(ui.widgets().find("Играть"));
    EXPECT_FALSE(enabled("Играть"));

    Settings::instance().set<std::string>("mc_version", "1.16.5");
    Settings::instance().set<std::string>("mc_loader", "forge");
    // the preparation waits for the manifest until it has been seen and cancelled
    ui.frames(2, draw);
    ASSERT_TRUE(enabled("Играть"));
    ASSERT_TRUE(ui.clickLabel("Играть", draw));
    ASSERT_TRUE(app->launchJob);
    EXPECT_EQ(app->launchJob->title(), "Запуск Vanilla");
    ui.frames(2, draw);
    // while it is prepared: the button waits and the card offers to cancel
    ASSERT_TRUE(app->isLaunching());
    ASSERT_TRUE(ui.widgets().find("Запуск…"));
    EXPECT_FALSE(enabled("Запуск…"));
    ASSERT_TRUE(ui.clickLabel("Отмена", draw));
    EXPECT_TRUE(app->launchJob->cancelRequested());
    *release = true;
    ASSERT_TRUE(test::drainMainUntil([&] { return !app->isLaunching(); }, 30s));
    EXPECT_EQ(app->launchJob->state(), JobState::Cancelled);
    EXPECT_TRUE(app->toasts.empty());  // a cancelled launch says nothing
}

TEST_F(HomePageTest, AVersionListThatCannotBeHadSaysWhyAndRetries) {
    signIn();
    const std::string host = Settings::instance().get<std::string>("service_version_manifest", "");
    // the build the first frames started still reaches the fixture: let it end,
    // then forget what it fetched (in memory and on disk), as on a first run offline
    ASSERT_TRUE(test::drainMainUntil([&] { return !common::versionsLoading(); }));
    Settings::instance().set<std::string>("service_version_manifest", test::closedUrl());  // refused
    VersionManifest::instance().clear();
    std::filesystem::remove(paths::versionsDir() / "version_manifest_v2.json");
    common::resetVersions();
    ASSERT_TRUE(test::drainMainUntil([&] {
        ui.frame(draw);
        return ui.widgets().find("Список версий недоступен").has_value();
    }));
    ASSERT_TRUE(ui.widgets().find("Повторить"));
    EXPECT_FALSE(enabled("Играть"));
    // the reason and its retry stay inside the banner at every width: above the
    // bottom of the play button (the banner ends a margin below it), within the column
    for (const float width : {600.0f, 800.0f, 1000.0f, 1280.0f, 1600.0f}) {
        ui.displaySize = ImVec2(width, 900);
        ui.frames(3, draw);
        const auto retry = ui.widgets().find("Повторить");
        const auto text = ui.widgets().find("Список версий недоступен");
        const auto play = ui.widgets().find("Играть");
        ASSERT_TRUE(retry && text && play) << width;
        EXPECT_LE(retry->max.y, play->max.y + 0.5f) << width << ": the retry leaves the banner";
        EXPECT_LE(retry->max.x, width) << width;
        if (retry->max.y <= play->min.y) continue;  // the button has a row of its own below
        EXPECT_LE(retry->max.x, play->min.x) << width << ": the retry runs under the play button";
    }
    ui.displaySize = ImVec2(1280, 800);

    // a retry that fails again shows that it ran: the count of attempts
    // (the launcher's own retries now and then count too)
    const auto attempts = [] {
        const std::string text = common::versionsAttemptText();
        const std::string head = "Попыток: ";
        return text.rfind(head, 0) == 0 ? std::atoi(text.c_str() + head.size()) : 0;
    };
    ui.frames(2, draw);
    EXPECT_TRUE(ui.widgets().find(common::versionsAttemptText(), "text"));
    const int before = attempts();
    EXPECT_GE(before, 1);
    ASSERT_TRUE(ui.clickLabel("Повторить", draw));
    ASSERT_TRUE(test::drainMainUntil([&] {
        ui.frame(draw);
        return !common::versionsRetrying();
    }));
    ui.frame(draw);
    EXPECT_GT(attempts(), before);
    EXPECT_TRUE(ui.widgets().find(common::versionsAttemptText(), "text"));
    EXPECT_TRUE(ui.widgets().find("Список версий недоступен"));

    // while the retry runs the button waits, its label still reading on the
    // banner's gradient in every theme and accent
    Settings::instance().set<std::string>("service_version_manifest", host);
    const auto release = std::make_shared<std::atomic<bool>>(false);
    pub.server().setGate([release](const httplib::Request& req, httplib::Response&) {
        for (int i = 0; i < 6000 && !*release && req.path == "/mc/game/version_manifest_v2.json"; ++i)
            std::this_thread::sleep_for(10ms);
        return false;
    });
    ASSERT_TRUE(ui.clickLabel("Повторить", draw));
    for (const auto& theme : ui::themes())
        for (const auto& accent : ui::accents()) {
            ui::applyTheme(theme.id, accent.id, 1.0f);
            ui.frames(3, draw);
            ASSERT_TRUE(common::versionsRetrying());
            ASSERT_TRUE(ui.widgets().find("Повторить"));
            EXPECT_FALSE(enabled("Повторить"));
            for (const std::string& fault : test::ui::layoutFaults(ui.widgets(), ui.displaySize))
                EXPECT_EQ(fault.find("low contrast"), std::string::npos) << theme.id << " " << accent.id << ": " << fault;
        }
    ui::applyTheme("dark", "violet", 1.0f);
    *release = true;
    // on a busy machine the held retry may have given up meanwhile: asked again then
    ASSERT_TRUE(test::drainMainUntil([&] {
        ui.frame(draw);
        if (enabled("Повторить")) ui.clickLabel("Повторить", draw);
        return !ui.widgets().find("Список версий недоступен") && !common::versions().ids.empty();
    }, 60s));
    EXPECT_FALSE(ui.widgets().find("Повторить"));
}

TEST_F(HomePageTest, PickerChoosesTheInstanceThePlayButtonLaunches) {
    signIn();
    const Instance inst = makeInstance("Фабрика");
    ui.frames(2, draw);
    ASSERT_TRUE(ui.clickLabel("Сборка", draw));
    ui.frames(3, draw);
    ASSERT_TRUE(ui.clickLabel("Фабрика", draw)) << "the picker lists the instance";
    EXPECT_EQ(setting("classic_selected_instance_id"), inst.id);

    ui.frames(3, draw);
    ASSERT_TRUE(enabled("Играть"));  // an instance needs no version list
    ASSERT_TRUE(ui.clickLabel("Играть", draw));
    ASSERT_TRUE(app->launchJob);
    EXPECT_EQ(app->launchJob->title(), "Запуск Фабрика");

    // an instance that disappears falls back to version mode, silently
    app->launchJob->cancel();
    ASSERT_TRUE(test::drainMainUntil([&] { return !app->isLaunching(); }, 30s));
    ASSERT_TRUE(InstanceStore::instance().remove(inst.id));
    ui.frames(2, draw);
    EXPECT_EQ(setting("classic_selected_instance_id"), "Vanilla");
}

TEST_F(HomePageTest, WithoutAProfileThePlayButtonSendsToTheProfiles) {
    const Instance inst = makeInstance("Без профиля");
    Settings::instance().set<std::string>("classic_selected_instance_id", inst.id);
    // the instance needs no version list: the button is ready once the page lists it
    ASSERT_TRUE(ui.framesUntil([&] { return enabled("Играть"); }, draw));
    EXPECT_EQ(setting("classic_selected_instance_id"), inst.id);
    ASSERT_TRUE(ui.clickLabel("Играть", draw));
    EXPECT_EQ(app->launchJob, nullptr);
    EXPECT_EQ(app->currentPage, PageProfiles);
}

TEST_F(HomePageTest, ARunningGameReplacesThePlayButton) {
    auto game = std::make_shared<GameSession>();
    game->startMs = util::nowMs() - 125000;
    game->state = GameSession::Running;
    app->session = game;
    ui.frames(2, draw);
    EXPECT_FALSE(ui.widgets().find("Играть"));
    ASSERT_TRUE(ui.clickLabel("Закрыть", draw));
    EXPECT_TRUE(game->killed.load());
    ASSERT_TRUE(ui.clickLabel("Консоль", draw));
    EXPECT_EQ(app->currentPage, PageConsole);
    game->state = GameSession::Exited;
}

} // namespace
} // namespace mc
