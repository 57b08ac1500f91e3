#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/jobs.h"
#include "core/base/main_thread.h"
#include "core/base/ownership.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;
using mc::own::Claim;
using mc::own::Use;

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(Ownership, WhichHoldsClash) {
    const std::string inst = mc::own::instanceKey("a");
    const std::string world = mc::own::worldKey("a", "World");
    const std::string mod = mc::own::modKey("a", "mods", "x.jar");
    const std::string worlds = mc::own::worldsKey("a");
    struct Case {
        std::string held;
        Use heldUse;
        std::string wanted;
        Use wantedUse;
        bool clash;
    };
    const std::vector<Case> cases{
        // one thing
        {inst, Use::Keep, inst, Use::Keep, false},  // two games of one instance
        {inst, Use::Keep, inst, Use::Read, true},   // export while an install writes into it
        {inst, Use::Read, inst, Use::Keep, true},   // install or launch during an export
        {inst, Use::Read, inst, Use::Read, false},  // two exports
        {inst, Use::Keep, inst, Use::Write, true},  // delete while a game runs
        {inst, Use::Read, inst, Use::Write, true},  // delete while an export runs
        {inst, Use::Write, inst, Use::Keep, true},  // launch while it is deleted
        {world, Use::Read, world, Use::Write, true},  // world deleted during its backup
        {mod, Use::Write, mod, Use::Write, true},     // toggle during its update
        // a thing and what is inside it, both ways round
        {inst, Use::Keep, mod, Use::Write, false},  // a mod switched off while the game runs
        {inst, Use::Read, mod, Use::Write, true},   // a mod switched off during an export
        {inst, Use::Read, world, Use::Read, false},
        {inst, Use::Keep, world, Use::Read, false},  // a world backup while a pack installs
        // a game writes every world of its instance
        {worlds, Use::Write, world, Use::Read, true},   // world backup while the game runs
        {worlds, Use::Write, world, Use::Write, true},  // world deleted while the game runs
        {worlds, Use::Write, inst, Use::Keep, false},   // an install or a world import beside the game
        {worlds, Use::Write, inst, Use::Read, true},    // instance export while the game runs
        {worlds, Use::Write, mc::own::worldsKey("ab"), Use::Write, false},
        {world, Use::Read, inst, Use::Write, true},  // instance deleted during a world backup
        {mod, Use::Write, inst, Use::Keep, false},
        {mod, Use::Write, inst, Use::Read, true},
        {mod, Use::Keep, inst, Use::Write, true},
        // unrelated things
        {mod, Use::Write, mc::own::modKey("a", "mods", "y.jar"), Use::Write, false},
        {inst, Use::Write, mc::own::instanceKey("ab"), Use::Write, false},
        {inst, Use::Write, mc::own::modKey("ab", "mods", "x.jar"), Use::Write, false},
        {world, Use::Write, mc::own::modKey("a", "saves", "World"), Use::Write, false},
        // a resource pack and a shader pack of one file name
        {mc::own::modKey("a", "resourcepacks", "p.zip"), Use::Write, mc::own::modKey("a", "shaderpacks", "p.zip"),
         Use::Write, false},
        {mc::own::profileKey("a"), Use::Write, inst, Use::Write, false},
        {mc::own::kGameFiles, Use::Keep, mc::own::kGameFiles, Use::Write, true},
        {mc::own::kGameFiles, Use::Keep, mc::own::instanceKey("Vanilla"), Use::Write, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.held + " then " + c.wanted);
        mc::own::Hold first = mc::own::tryTake({{c.held, c.heldUse}}, "first");
        EXPECT_EQ(mc::own::heldBy(c.wanted, c.wantedUse).has_value(), c.clash);
        std::string blocker;
        mc::own::Hold second = mc::own::tryTakeOrNull({{c.wanted, c.wantedUse}}, "second", &blocker);
        EXPECT_EQ(second.empty(), c.clash);
        if (c.clash) {
            EXPECT_EQ(blocker, "first");
        }
    }
    EXPECT_TRUE(mc::own::holders().empty());
    // the default instance is one thing under both of its names
    EXPECT_EQ(mc::own::instanceKey(""), mc::own::instanceKey("Vanilla"));
}

TEST(Ownership, AllOrNothingAndRelease) {
    mc::own::Hold held = mc::own::tryTake({{mc::own::modKey("a", "mods", "m.jar"), Use::Write}}, "Обновление m");
    // the second claim clashes: the first is not kept either
    try {
        mc::own::tryTake({{mc::own::profileKey("p"), Use::Write}, {mc::own::instanceKey("a"), Use::Write}},
                         "Удаление сборки");
        ADD_FAILURE() << "taken over a held mod";
    } catch (const mc::own::BusyError& e) {
        EXPECT_STREQ(e.what(), "Занято: Обновление m");
        EXPECT_EQ(e.holder(), "Обновление m");
    }
    EXPECT_FALSE(mc::own::heldBy(mc::own::profileKey("p"), Use::Write));
    EXPECT_EQ(mc::own::heldBy(mc::own::instanceKey("a"), Use::Write), "Обновление m");

    mc::own::Hold moved = std::move(held);
    EXPECT_TRUE(held.empty());
    EXPECT_EQ(mc::own::holders(), std::vector<std::string>{"Обновление m"});
    moved.release();
    EXPECT_FALSE(mc::own::heldBy(mc::own::instanceKey("a"), Use::Write));
}

class OwnedJobs : public ::testing::Test {
protected:
    void SetUp() override { mc::drainMainThread(); }
    void TearDown() override {
        for (const auto& job : started) {
            job->cancel();
            EXPECT_TRUE(mc::test::drainMainUntil([&] { return job.use_count() <= 2; }));
        }
        EXPECT_TRUE(mc::own::holders().empty());
    }
    std::shared_ptr<mc::Job> start(std::string title, mc::own::Claims claims, mc::JobManager::Work work) {
        auto job = mc::own::startJob(std::move(title), std::move(claims), std::move(work));
        started.push_back(job);
        return job;
    }
    std::vector<std::shared_ptr<mc::Job>> started;
};

// Work that runs until released, so a test decides when the holder ends.
struct Gate {
    std::atomic<bool> entered{false};
    std::atomic<bool> open{false};
    mc::JobManager::Work work() {
        return [this](mc::Job& job) {
            entered = true;
            while (!open && !job.cancelRequested()) std::this_thread::sleep_for(1ms);
        };
    }
};

TEST_F(OwnedJobs, HeldFromTheStartAndFreeBeforeTheEndIsSeen) {
    Gate gate;
    const std::string key = mc::own::worldKey("a", "W");
    auto backup = start("Бэкап мира W", {{{key, Use::Read}}}, gate.work());
    // held already when start returns, before the thread ran anything
    EXPECT_EQ(mc::own::heldBy(key, Use::Write), "Бэкап мира W");
    EXPECT_FALSE(mc::own::heldBy(key, Use::Read));
    gate.open = true;
    ASSERT_TRUE(waitFor([&] { return !backup->running(); }));
    EXPECT_EQ(backup->state(), mc::JobState::Done);
    EXPECT_FALSE(mc::own::heldBy(key, Use::Write));
}

TEST_F(OwnedJobs, RefusedAtOnceWithTheHoldersName) {
    Gate gate;
    auto game = mc::own::tryTake({{mc::own::instanceKey("Vanilla"), Use::Keep}, {mc::own::kGameFiles, Use::Keep}},
                                 "Игра «Vanilla»");
    std::atomic<bool> ran{false};
    auto reset = start("Сброс Vanilla",
                       {{{mc::own::kGameFiles, Use::Write}, {mc::own::instanceKey("Vanilla"), Use::Write}},
                        mc::own::WhenBusy::Refuse},
                       [&](mc::Job&) { ran = true; });
    ASSERT_TRUE(waitFor([&] { return !reset->running(); }));
    EXPECT_EQ(reset->state(), mc::JobState::Failed);
    EXPECT_EQ(reset->message(), "Занято: Игра «Vanilla»");
    EXPECT_FALSE(ran);
}

TEST_F(OwnedJobs, WaitsNamingTheHolderThenRuns) {
    Gate gate;
    const std::string key = mc::own::instanceKey("a");
    auto exportJob = start("Экспорт A", {{{key, Use::Read}}}, gate.work());
    std::atomic<bool> ran{false};
    auto del = start("Удаление сборки", {{{key, Use::Write}}}, [&](mc::Job&) {
        ran = true;
        // nobody else holds it while the removal runs
        EXPECT_EQ(mc::own::holders(), std::vector<std::string>{"Удаление сборки"});
    });
    ASSERT_TRUE(waitFor([&] { return del->status() == "Ожидание: Экспорт A"; }));
    EXPECT_TRUE(del->running());
    EXPECT_FALSE(ran);
    // what waits holds nothing yet: a second reader is not held up by it
    EXPECT_FALSE(mc::own::heldBy(key, Use::Read));
    gate.open = true;
    ASSERT_TRUE(waitFor([&] { return !del->running(); }));
    EXPECT_EQ(del->state(), mc::JobState::Done);
    EXPECT_TRUE(ran);
}

TEST_F(OwnedJobs, CancelledWaitEndsAtOnce) {
    Gate gate;
    const std::string key = mc::own::profileKey("p");
    auto renewal = start("Обновление сессии", {{{key, Use::Keep}}}, gate.work());
    std::atomic<bool> ran{false};
    auto del = start("Удаление профиля", {{{key, Use::Write}}}, [&](mc::Job&) { ran = true; });
    ASSERT_TRUE(waitFor([&] { return del->status() == "Ожидание: Обновление сессии"; }));
    const auto asked = std::chrono::steady_clock::now();
    del->cancel();
    ASSERT_TRUE(waitFor([&] { return !del->running(); }));
    // woken by the cancel, not by the holder's end; bounded far above a wake-up
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s);
    EXPECT_EQ(del->state(), mc::JobState::Cancelled);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(renewal->running());
    gate.open = true;
}

TEST_F(OwnedJobs, WorkThatThrowsFreesWhatItHeld) {
    const std::string key = mc::own::modKey("a", "mods", "m.jar");
    auto job = start("Обновление m", {{{key, Use::Write}}}, [](mc::Job&) { throw std::runtime_error("disk"); });
    ASSERT_TRUE(waitFor([&] { return !job->running(); }));
    EXPECT_EQ(job->state(), mc::JobState::Failed);
    EXPECT_FALSE(mc::own::heldBy(key, Use::Write));
}

TEST_F(OwnedJobs, WorkOnAThingGoneDuringTheWaitFailsWithoutWorking) {
    Gate gate;
    const std::string key = mc::own::instanceKey("a");
    std::atomic<bool> there{true};
    auto removal = start("Удаление сборки", {{{key, Use::Write}}}, [&](mc::Job& job) {
        gate.work()(job);
        there = false;
    });
    ASSERT_TRUE(waitFor([&] { return mc::own::heldBy(key, Use::Read).has_value(); }));
    std::atomic<bool> ran{false};
    mc::own::Claim read{key, Use::Read, [&]() -> std::optional<std::string> {
                            if (there) return std::nullopt;
                            return std::string("Сборка удалена");
                        }};
    auto exportJob = start("Экспорт A", {{read}}, [&](mc::Job&) { ran = true; });
    ASSERT_TRUE(waitFor([&] { return exportJob->status() == "Ожидание: Удаление сборки"; }));
    gate.open = true;
    ASSERT_TRUE(waitFor([&] { return !exportJob->running(); }));
    EXPECT_EQ(exportJob->state(), mc::JobState::Failed);
    EXPECT_EQ(exportJob->message(), "Сборка удалена");
    EXPECT_FALSE(ran);
    EXPECT_FALSE(mc::own::heldBy(key, Use::Write)) << "released after the failure";
}

} // namespace
