// The App's background presence loop against the fake backend, on a short
// tick: roles, pings, play time, the first update check, job pruning, and
// how quickly it stops.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "accounts/accounts_test_util.h"
#include "app/app.h"
#include "core/base/main_thread.h"
#include "core/files/files.h"
#include "core/files/settings.h"
#include "launch/game_session.h"
#include "launch/launch_test_util.h"
#include "online/machine_id.h"
#include "online/telemetry.h"
#include "support/blank_pages.h"
#include "support/fake_backend.h"
#include "support/test_env.h"

namespace mc {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Jobs of that title listed now that were not in before.
int jobsTitled(const std::string& title, const std::vector<std::shared_ptr<Job>>& before = {}) {
    int n = 0;
    // Jobs are compared by pointer, so a new job with the same title as one in the snapshot still
    // counts. The snapshot's shared_ptrs keep the old jobs alive, so their addresses cannot be
    // reused.
    for (const auto& j : JobManager::instance().jobs())
        n += j->title() == title && std::find(before.begin(), before.end(), j) == before.end();
    return n;
}

class PresenceLoop : public ::testing::Test {
protected:
    accounts_test::ConfigHome config;
    test::LaunchEnv data;
    test::FakeBackend backend;
    // Optional so that SetUp can build it after the server address is set, and TearDown can
    // destroy it while the backend and the folders above still exist.
    std::optional<App> app;
    std::thread loop;

    void SetUp() override {
        Settings::instance().set<std::string>("server_url", backend.baseUrl());
        backend::setTelemetryKeyForTesting(std::string(test::FakeBackend::kTelemetryKey));
        app.emplace(test::blankPages());
        app->createPages(nullptr);
    }
    void TearDown() override {
        // The loop thread works on a raw pointer to the App, so it is joined first. Jobs then end,
        // and what they queued for the main thread runs while the App is still there.
        stop();
        JobManager::instance().cancelAll();
        JobManager::instance().waitIdle(30s);
        drainMainThread();
        app.reset();
        drainMainThread();
        backend::setTelemetryKeyForTesting(std::nullopt);
    }
    void stop() {
        app->stopBackground = true;
        // Tests call this themselves and TearDown calls it again; the joinable check makes the
        // second call, or one before the loop was started, do nothing.
        if (loop.joinable()) loop.join();
    }
    std::vector<std::string> statuses() const {
        std::vector<std::string> out;
        for (const auto& p : backend.pings()) out.push_back(json::parse(p).value("status", "?"));
        return out;
    }
};

TEST_F(PresenceLoop, TicksReportPresencePlayTimeAndPruneOldJobs) {
    backend.setRoles(backend::hwid(), {.isDeveloper = true, .betaAccess = false});
    auto game = std::make_shared<GameSession>();  // a game of some other launch
    // app->session stays unset: the loop can learn of this game only through the registry.
    game->state = GameSession::Running;
    SessionRegistry::instance().add(game);
    test::FakeClock clock;
    JobManager::instance().start("Старая задача", [](Job&) {});
    ASSERT_TRUE(JobManager::instance().waitIdle(10s));
    // The job has to be finished before the clock jumps, so that its end already lies in the past
    // when the loop prunes.
    clock.advance(61000);

    const auto before = JobManager::instance().jobs();
    // Set before the thread exists, so the loop sees it from its first tick and nothing writes it
    // concurrently.
    app->presenceTick = 20ms;
    loop = std::thread(&App::backgroundLoop, &*app);
    ASSERT_TRUE(test::drainMainUntil([&] { return app->roleDeveloper; }));
    EXPECT_FALSE(app->roleBeta);
    // the first update check follows the start wait, on the UI thread
    ASSERT_TRUE(test::drainMainUntil([&] { return jobsTitled("Проверка обновлений", before) == 1; }));
    // tick 60: play time, the ping, the prune
    ASSERT_TRUE(test::drainMainUntil([&] { return backend.pings().size() >= 3; }, 30s));
    ASSERT_TRUE(test::drainMainUntil([&] { return jobsTitled("Старая задача") == 0; }, 10s));
    // With the loop joined, it can no longer add pings or rewrite the stats file while they are
    // read.
    stop();

    const auto sent = statuses();
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[0], "online");
    EXPECT_EQ(sent[1], "in_minecraft");
    EXPECT_EQ(sent[2], "in_minecraft");
    const json stats = json::parse(util::readFile(data.path() / "telemetry_stats.json").value_or("{}"));
    const auto launcherTime = stats.value("launcherTime", 0);
    // Time is counted in ticks, not by the wall clock: 60 ticks of 20 ms last about 1.2 s, yet
    // count as at least 60.
    EXPECT_GE(launcherTime, 60);
    EXPECT_EQ(launcherTime % 5, 0);
    EXPECT_EQ(stats.value("gameTime", 0), launcherTime);  // the game ran the whole time
    // The registry is shared by the whole process, so the game must not look running to later
    // tests.
    game->state = GameSession::Exited;
}

TEST_F(PresenceLoop, StopDuringTheStartWaitSkipsTheUpdateCheck) {
    const auto before = JobManager::instance().jobs();
    loop = std::thread(&App::backgroundLoop, &*app);  // the real one-second tick
    ASSERT_TRUE(test::drainMainUntil([&] { return backend.pings().size() == 1; }));
    const auto t0 = std::chrono::steady_clock::now();
    stop();
    // The limit is half of one tick, so stopping has to cut the wait short rather than sit it out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    // Runs anything the loop had queued, so that a check still waiting in the queue would be
    // counted below.
    drainMainThread();
    EXPECT_EQ(jobsTitled("Проверка обновлений", before), 0);
    EXPECT_EQ(statuses(), std::vector<std::string>{"online"});
}

} // namespace
} // namespace mc
