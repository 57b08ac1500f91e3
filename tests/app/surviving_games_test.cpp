// A game an earlier run of the launcher started, still running at the next
// start: found by its record, it holds its instance, its worlds and the game
// files as a game started now does, until its process ends. A record whose
// pid now names another process, or whose game ended, holds nothing.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/holds.h"
#include "app/surviving_games.h"
#include "core/base/main_thread.h"
#include "core/base/ownership.h"
#include "core/files/files.h"
#include "instances/instance_store.h"
#include "launch/game_record.h"
#include "support/test_env.h"

extern char** environ;

namespace mc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A process that is nobody's game: it runs until killed.
class Sleeper {
public:
    Sleeper() {
        char sleepName[] = "sleep";
        char forever[] = "600";
        char* argv[] = {sleepName, forever, nullptr};
        if (posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) pid = -1;
    }
    ~Sleeper() { stop(); }
    void stop() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
    }
    pid_t pid = -1;
};

class SurvivingGames : public ::testing::Test {
protected:
    test::TempDataDir data;
    Instance inst;
    void SetUp() override {
        InstanceStore::instance().load();
        Instance rec;
        rec.name = "Alpha";
        inst = InstanceStore::instance().create(rec);
    }
    void TearDown() override {
        EXPECT_TRUE(test::drainMainUntil([] { return own::holders().empty(); }, 60s));
    }
};

TEST_F(SurvivingGames, HoldWhatAGameHoldsUntilTheirProcessEnds) {
    Sleeper game;
    ASSERT_GT(game.pid, 0);
    const fs::path record = gamerecord::write(static_cast<std::uint64_t>(game.pid), inst.id, inst.name);
    ASSERT_FALSE(record.empty());

    const std::string title = "Игра «Alpha»";
    EXPECT_EQ(app::holdSurvivingGames(), std::vector<std::string>{title});
    // what a game started now refuses, this one refuses too, naming itself
    EXPECT_EQ(app::holds::blocker(app::holds::deleteInstance(inst.id)), title);
    EXPECT_EQ(app::holds::blocker(app::holds::deleteWorld(inst.id, "World")), title);
    EXPECT_EQ(app::holds::blocker(app::holds::resetVanilla()), title);
    EXPECT_EQ(app::holds::blocker(app::holds::readInstance(inst.id)), title);
    // an install beside it goes ahead, as beside any game
    EXPECT_FALSE(app::holds::blocker(app::holds::addTo(inst.id)));

    game.stop();
    EXPECT_TRUE(test::drainMainUntil([] { return own::holders().empty(); }, 60s));
    EXPECT_TRUE(test::drainMainUntil([&] { return !fs::exists(record); }, 60s)) << "the record goes with the game";
}

TEST_F(SurvivingGames, RecordsOfOtherProcessesHoldNothingAndAreRemoved) {
    Sleeper ended;
    ASSERT_GT(ended.pid, 0);
    const fs::path endedRecord = gamerecord::write(static_cast<std::uint64_t>(ended.pid), inst.id, inst.name);
    ASSERT_FALSE(endedRecord.empty());
    ended.stop();

    // this very process under the pid: started at another tick, or in another boot
    const auto self = static_cast<std::uint64_t>(::getpid());
    const auto ticks = gamerecord::startTicks(self);
    ASSERT_TRUE(ticks);
    struct Case {
        std::string name;
        std::string text;
    };
    const std::vector<Case> cases{
        {"other-tick.json", nlohmann::json{{"pid", self}, {"startTicks", *ticks + 1}, {"bootId", gamerecord::bootId()},
                                           {"instanceId", inst.id}, {"instanceName", "Alpha"}}
                                .dump()},
        {"other-boot.json", nlohmann::json{{"pid", self}, {"startTicks", *ticks}, {"bootId", "another boot"},
                                           {"instanceId", inst.id}, {"instanceName", "Alpha"}}
                                .dump()},
        {"damaged.json", "{\"pid\":"},
    };
    for (const Case& c : cases) test::writeTextFile(gamerecord::folder() / c.name, c.text);

    EXPECT_TRUE(app::holdSurvivingGames().empty());
    EXPECT_TRUE(own::holders().empty());
    EXPECT_FALSE(fs::exists(endedRecord));
    for (const Case& c : cases) EXPECT_FALSE(fs::exists(gamerecord::folder() / c.name)) << c.name;
}

} // namespace
} // namespace mc
