// Two preparations of one game version never run at once: the later one waits
// (and says so in its job row), then finds the files the earlier one made.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "core/base/jobs.h"
#include "core/files/hash.h"
#include "core/files/util.h"
#include "install/manifest.h"
#include "install/version_files.h"
#include "instances/instance_store.h"
#include "launch/prepare.h"
#include "launch/preparing.h"
#include "launch_test_util.h"
#include "support/fixture_publisher.h"
#include "support/java_fixtures.h"

namespace mc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits until pred holds, at most 30 s (far beyond what the step takes).
template <class Pred>
bool waitFor(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class Preparing : public ::testing::Test {
protected:
    test::LaunchEnv env;
    test::FixturePublisher pub;
    test::JavaServices java;
    // The client jar stops at half its bytes until released.
    std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);

    void SetUp() override {
        VersionManifest::instance().clear();
        InstanceStore::instance().load();
        java.publishRuntime("java-runtime-gamma", "17.0.8", java.standardFiles("17.0.8"));
        test::FixtureRoute slow;
        const std::string jar = pub.clientJar;
        auto gate = release;
        slow.handler = [jar, gate](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(jar.size(), "application/java-archive",
                                     [jar, gate](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         const std::size_t half = jar.size() / 2;
                                         if (offset == half) waitFor([&] { return gate->load(); });
                                         const std::size_t end = offset < half ? half : jar.size();
                                         return sink.write(jar.data() + offset, end - offset);
                                     });
        };
        pub.server().route("/files/client.jar", slow);
    }
    void TearDown() override {
        *release = true;
        JobManager::instance().waitIdle(30s);
        drainMainThread();
        VersionManifest::instance().clear();
    }

    Instance makeInstance(const std::string& name) {
        Instance rec;
        rec.name = name;
        rec.mcVersion = test::FixturePublisher::kBase;
        return InstanceStore::instance().create(rec);
    }

    static std::shared_ptr<Job> prepare(const std::string& title, LaunchRequest r) {
        return JobManager::instance().start(title, [r](Job& job) { prepareGame(r, job); });
    }
};

// A repair and a launch of one instance (or a repair clicked twice): the
// second waits while the first fetches the client jar, then checks it and
// fetches nothing again; the jar is whole and verified.
TEST_F(Preparing, TheLaterPreparationOfAVersionWaitsThenFindsTheFiles) {
    const Instance inst = makeInstance("Одна");
    LaunchRequest repair = instanceLaunchRequest(inst);
    repair.verifyFiles = true;
    const LaunchRequest play = instanceLaunchRequest(inst);

    EXPECT_FALSE(preparing::instanceBusy(inst.id));
    const auto first = prepare("repair", repair);
    ASSERT_TRUE(waitFor([&] { return pub.server().hits("/files/client.jar") >= 1; }));
    EXPECT_TRUE(preparing::instanceBusy(inst.id));
    const auto second = prepare("launch", play);
    ASSERT_TRUE(waitFor([&] {
        return second->status() == "Ожидание: подготовка " + std::string(test::FixturePublisher::kBase) + " («repair»)";
    })) << second->status();
    EXPECT_TRUE(first->running());

    *release = true;
    ASSERT_TRUE(waitFor([&] { return !first->running() && !second->running(); }));
    EXPECT_EQ(first->state(), JobState::Done) << first->message();
    EXPECT_EQ(second->state(), JobState::Done) << second->message();
    EXPECT_EQ(pub.server().hits("/files/client.jar"), 1u);
    const fs::path jar = versions::versionJarPath(test::FixturePublisher::kBase);
    EXPECT_EQ(hash::sha1Hex(util::readFile(jar).value_or("")), hash::sha1Hex(pub.clientJar));
    EXPECT_TRUE(test::partFilesBelow(env.data()).empty());
    EXPECT_TRUE(waitFor([&] { return !preparing::instanceBusy(inst.id); }));
}

// A waiting preparation can be cancelled; the earlier one goes on unharmed.
// Other versions do not wait.
TEST_F(Preparing, AWaitingPreparationIsCancelledWithoutFetchingAnything) {
    const Instance a = makeInstance("A"), b = makeInstance("B");
    const auto first = prepare("first", instanceLaunchRequest(a));
    ASSERT_TRUE(waitFor([&] { return pub.server().hits("/files/client.jar") >= 1; }));
    const auto waiting = prepare("second", instanceLaunchRequest(b));
    ASSERT_TRUE(waitFor([&] { return waiting->status() == preparing::waitingText(a.mcVersion, "first"); }))
        << waiting->status();
    EXPECT_TRUE(preparing::instanceBusy(b.id));
    waiting->cancel();
    ASSERT_TRUE(waitFor([&] { return !waiting->running(); }));
    EXPECT_EQ(waiting->state(), JobState::Cancelled);
    EXPECT_TRUE(first->running());  // the cancel did not wait for the first

    // another version takes its own turn at once
    std::atomic<bool> otherRan{false};
    {
        const preparing::VersionTurn turn("fx-other", "other", nullptr, [&](const std::string&) { otherRan = true; });
    }
    EXPECT_FALSE(otherRan.load());

    *release = true;
    ASSERT_TRUE(waitFor([&] { return !first->running(); }));
    EXPECT_EQ(first->state(), JobState::Done) << first->message();
    EXPECT_EQ(pub.server().hits("/files/client.jar"), 1u);
}

} // namespace
} // namespace mc
