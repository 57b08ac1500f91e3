// Launching from the App without a window: the launch job around the real
// launch, the stand-in game, and what the App does when games report back.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "accounts/accounts_test_util.h"
#include "accounts/profile_store.h"
#include "app/app.h"
#include "app/holds.h"
#include "core/base/main_thread.h"
#include "core/base/system.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "core/files/settings.h"
#include "install/manifest.h"
#include "instances/instance_store.h"
#include "launch/arg_file.h"
#include "launch/game_session.h"
#include "launch/launch_test_util.h"
#include "launch/prepare.h"
#include "launch/session_registry.h"
#include "launch/stats_store.h"
#include "multiplayer/p2p_mesh.h"
#include "support/blank_pages.h"
#include "support/fake_backend.h"
#include "support/fixture_publisher.h"
#include "support/java_fixtures.h"
#include "support/scoped_env.h"
#include "support/stand_in_game.h"
#include "support/test_env.h"

namespace mc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class AppLaunch : public ::testing::Test {
protected:
    accounts_test::ConfigHome config;
    test::LaunchEnv data;  // first: settings reset before the publisher sets its addresses
    test::FakeBackend backend;
    test::FixturePublisher pub;
    test::JavaServices java;
    std::optional<test::StandInVersion> game;
    std::optional<App> app;
    Profile steve;

    void SetUp() override {
        drainMainThread();
        VersionManifest::instance().clear();
        InstanceStore::instance().load();
        ProfileStore::instance().load();
        auto& s = Settings::instance();
        s.set<std::string>("server_url", backend.baseUrl());
        s.set<std::string>("authlib_injector_index_url", pub.server().url("/authlib/latest.json"));
        s.set<std::string>("authlib_injector_fallback_url", pub.server().url("/authlib/fallback.jar"));
        p2p::Mesh::instance().setLanPort(std::nullopt);
        app.emplace(test::blankPages());
        app->createPages(nullptr);
    }
    void TearDown() override {
        test::endGames();
        JobManager::instance().waitIdle(30s);
        drainMainThread();
        app.reset();
        drainMainThread();
        p2p::Mesh::instance().setLanPort(std::nullopt);
        VersionManifest::instance().clear();
        Settings::instance().resetKeeping({});
    }

    bool needGame() {
        auto jdk = test::machineJava();
        if (!jdk) return false;
        game.emplace(pub, java, *jdk);
        return true;
    }

    void signIn() {
        Profile p;
        p.name = "Steve";
        steve = ProfileStore::instance().upsert(p);
        Settings::instance().set<std::string>("mc_profile_id", steve.id);
    }

    Instance makeInstance(const std::string& name, const std::string& jvmArgs) {
        Instance rec;
        rec.name = name;
        rec.mcVersion = test::StandInVersion::kVersion;
        rec.jvmArgs = jvmArgs;
        return InstanceStore::instance().create(rec);
    }

    LaunchRequest requestFor(const Instance& inst) const {
        LaunchRequest r;
        r.instanceId = inst.id;
        r.instanceName = inst.name;
        r.mcVersion = inst.mcVersion;
        return r;
    }

    // Launches and waits for the App to take the new game over.
    std::shared_ptr<GameSession> launchAndAdopt(const LaunchRequest& r) {
        const auto before = app->session;
        app->launch(r);
        EXPECT_TRUE(app->isLaunching());
        EXPECT_TRUE(test::drainMainUntil([&] { return !app->isLaunching(); }, 60s));
        EXPECT_NE(app->session, before) << (app->launchJob ? app->launchJob->message() : "");
        return app->session;
    }

    bool toasted(const std::string& text, int kind) const {
        for (const auto& t : app->toasts)
            if (t.text == text && t.kind == kind) return true;
        return false;
    }
    int toastCount(const std::string& text) const {
        int n = 0;
        for (const auto& t : app->toasts) n += t.text == text;
        return n;
    }
};

TEST_F(AppLaunch, WithoutAProfileNothingStarts) {
    Instance inst = makeInstance("Без профиля", "");
    app->launch(requestFor(inst));
    EXPECT_EQ(app->launchJob, nullptr);
    EXPECT_TRUE(toasted("Сначала создайте профиль игрока", 2));
    EXPECT_EQ(app->currentPage, PageProfiles);
}

TEST_F(AppLaunch, AFailedLaunchIsOneErrorToastAndBookedAsPlayed) {
    signIn();
    LaunchRequest r;
    r.instanceId = "no-such-instance";
    r.instanceName = "Пропавшая";
    r.mcVersion = "1.20.1";
    r.loader = LoaderType::Fabric;
    app->launch(r);
    ASSERT_NE(app->launchJob, nullptr);
    EXPECT_EQ(app->launchJob->title(), "Запуск Пропавшая");
    // a second launch while the first job runs is ignored, silently
    const auto job = app->launchJob;
    app->launch(r);
    EXPECT_EQ(app->launchJob, job);
    ASSERT_TRUE(test::drainMainUntil([&] { return !app->isLaunching() && !app->toasts.empty(); }, 30s));
    EXPECT_TRUE(toasted("Не удалось запустить игру: Сборка не найдена", 3));
    EXPECT_EQ(app->toasts.size(), 1u);
    EXPECT_EQ(app->session, nullptr);
    const auto played = util::readFile(data.path() / "telemetry_stats.json").value_or("");
    EXPECT_NE(played.find("\"lastAssembly\":\"Пропавшая (fabric)\""), std::string::npos) << played;
}

// Launch files that cannot stay in temp (another user's sticky folder: they
// could put their own files in place of ours) go to the private runtime
// folder, and the user is told why once, not at every launch.
TEST_F(AppLaunch, LaunchFilesLeavingTempAreToldOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to build another user's folder";
    if (!needGame()) GTEST_SKIP() << "no JDK";
    signIn();
    argfile::forgetFallbackNotice();
    test::TempDir runtime;
    ASSERT_EQ(::chmod(runtime.path().c_str(), 0700), 0);
    test::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().c_str());
    const fs::path temp = paths::tempDir();
    fs::create_directories(temp);
    ASSERT_EQ(::chown(temp.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(temp.c_str(), 01777), 0);
    const Instance inst = makeInstance("Временная папка", "");
    for (int i = 0; i < 2; ++i) {
        const auto s = launchAndAdopt(requestFor(inst));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->argFile.parent_path(), runtime / ("olvane-launch-" + std::to_string(::geteuid())));
        ASSERT_TRUE(test::drainMainUntil([&] { return s->state.load() == GameSession::Exited; }, 60s));
    }
    int told = 0;
    for (const auto& t : app->toasts)
        told += t.kind == 2 && t.text.find("принадлежит другому пользователю") != std::string::npos;
    EXPECT_EQ(told, 1);
    ::chown(temp.c_str(), ::geteuid(), ::getegid());
    ::chmod(temp.c_str(), 0700);
}

TEST_F(AppLaunch, AnEarlierGameEndingLeavesTheNewerGameItsPortAndWindow) {
    if (!needGame()) GTEST_SKIP() << "no JDK";
    signIn();
    Settings::instance().set<bool>("mc_hide_on_launch", true);
    auto& mesh = p2p::Mesh::instance();
    const Instance first = makeInstance("Первая", "-Dstandin.mode=lan");
    // a modern client's lines, the second in the XML layout with its chat in German
    const Instance second = makeInstance("Вторая", "-Dstandin.mode=lan -Dstandin.log=xml -Dstandin.lang=de");

    const auto older = launchAndAdopt(requestFor(first));
    ASSERT_TRUE(older);
    EXPECT_EQ(app->launchJob->title(), "Запуск Первая");
    EXPECT_TRUE(toasted("Игра запущена", 1));
    EXPECT_TRUE(app->isGameRunning());
    EXPECT_TRUE(app->games.hidden());
    ASSERT_TRUE(test::drainMainUntil([&] { return mesh.lanPort().has_value(); }, 30s));
    EXPECT_EQ(mesh.lanPort(), older->lanPort());
    // kept for a later connect, but announced only while a network is joined
    for (const auto& t : app->toasts) EXPECT_EQ(t.text.find("Мир открыт для сети"), std::string::npos);

    // a running game does not stop a second launch
    const auto newer = launchAndAdopt(requestFor(second));
    ASSERT_TRUE(newer);
    EXPECT_NE(newer, older);
    ASSERT_TRUE(test::drainMainUntil([&] { return newer->lanPort() && mesh.lanPort() == newer->lanPort(); }, 30s));

    // play time is booked in whole seconds
    while (util::nowMs() - newer->startMs < 1100) std::this_thread::sleep_for(20ms);
    // every game holds its instance and the game files, not only the newest
    const own::Claims reset = app::holds::resetVanilla();
    EXPECT_EQ(own::heldBy(reset.list), "Игра «Первая»");
    EXPECT_EQ(own::heldBy(own::instanceKey(first.id), own::Use::Write), "Игра «Первая»");
    EXPECT_EQ(own::heldBy(own::instanceKey(second.id), own::Use::Write), "Игра «Вторая»");

    test::writeTextFile(older->gameDir / "standin-stop", "");
    ASSERT_TRUE(test::drainMainUntil([&] { return toastCount("Игра закрыта") == 1; }, 30s));
    EXPECT_EQ(older->exitCode.load(), 0);
    EXPECT_FALSE(own::heldBy(own::instanceKey(first.id), own::Use::Write));
    EXPECT_EQ(own::heldBy(reset.list), "Игра «Вторая»");
    EXPECT_EQ(mesh.lanPort(), newer->lanPort());  // the newer world is still hosted
    EXPECT_TRUE(app->games.hidden());             // and the window waits for the newer game
    EXPECT_TRUE(app->isGameRunning());
    EXPECT_FALSE(app->quitRequested);

    test::writeTextFile(newer->gameDir / "standin-stop", "");
    ASSERT_TRUE(test::drainMainUntil([&] { return toastCount("Игра закрыта") == 2; }, 30s));
    EXPECT_EQ(mesh.lanPort(), std::nullopt);
    EXPECT_FALSE(app->games.hidden());
    EXPECT_FALSE(app->isGameRunning());
    EXPECT_FALSE(app->quitRequested);  // reopen on close is the default
    EXPECT_FALSE(own::heldBy(reset.list));

    const nlohmann::json stats = StatsStore::instance().profileTime(steve.id);
    EXPECT_TRUE(stats["instances"].contains(first.id)) << stats.dump();
    EXPECT_TRUE(stats["instances"].contains(second.id)) << stats.dump();
}

TEST_F(AppLaunch, AGameThatEndedBeforeItWasTakenOverIsStillHandled) {
    // The completion of the launch job can run after the game's own exit
    // reached the UI thread; the exit and the crash are not lost, and the
    // window is not left minimised for a game that is over.
    signIn();
    Settings::instance().set<bool>("mc_hide_on_launch", true);
    Settings::instance().set<bool>("mc_reopen_on_close", false);
    for (int code : {0, 3}) {
        auto s = std::make_shared<GameSession>();
        s->instanceName = "Быстрая";
        s->gameDir = data.path() / "quick";
        s->startMs = util::nowMs() - 1000;
        s->finished(code);
        drainMainThread();  // nobody listens yet

        app->toasts.clear();
        auto job = JobManager::instance().start("Запуск Быстрая", [](Job&) {},
                                                [this, s](Job& j) { app->launchFinished(j, s); });
        ASSERT_TRUE(test::drainMainUntil([&] { return !app->toasts.empty() && !job->running(); }));
        drainMainThread();
        EXPECT_EQ(app->session, s);
        EXPECT_TRUE(toasted("Игра запущена", 1));
        EXPECT_EQ(toastCount("Игра закрыта"), code == 0 ? 1 : 0) << code;
        EXPECT_EQ(app->crashOpen, code != 0) << code;
        EXPECT_FALSE(app->games.hidden()) << code;
        EXPECT_FALSE(app->quitRequested) << code;  // nothing was minimised, so nothing to quit for
        EXPECT_FALSE(app->isGameRunning());
        app->crashOpen = false;
    }
}

TEST_F(AppLaunch, HiddenWithoutReopenQuitsWhenTheGameEnds) {
    if (!needGame()) GTEST_SKIP() << "no JDK";
    signIn();
    Settings::instance().set<bool>("mc_hide_on_launch", true);
    Settings::instance().set<bool>("mc_reopen_on_close", false);
    Settings::instance().set<bool>("mc_console_popout", true);
    const Instance inst = makeInstance("Выход", "-Dstandin.mode=exit3");
    const auto s = launchAndAdopt(requestFor(inst));
    ASSERT_TRUE(s);
    EXPECT_EQ(app->currentPage, PageConsole);
    ASSERT_TRUE(test::drainMainUntil([&] { return app->quitRequested; }, 30s));
    EXPECT_EQ(s->exitCode.load(), 3);
    EXPECT_EQ(toastCount("Игра закрыта"), 0);  // an exit other than 0 is not announced
    EXPECT_TRUE(app->crashOpen);
    EXPECT_EQ(app->crash.exitCode, 3);
}

} // namespace
} // namespace mc
