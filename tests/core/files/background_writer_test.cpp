/*
 * Checks the shared background writer and the settings save that goes through it: jobs are posted
 * under a key, run on another thread and are awaited with a timed flush. A first job that blocks
 * on a future makes the order predictable, since later posts pile up behind it and can merge. The
 * writer outlives the tests, so jobs that capture locals have to finish before those locals go.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/files/background_writer.h"
#include "core/files/files.h"
#include "core/files/settings.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;

TEST(BackgroundWriter, WritesOffTheCallingThreadInOrderAndMergesRepeats) {
    auto& writer = mc::BackgroundWriter::instance();
    std::mutex m;
    std::vector<std::string> order;
    std::promise<void> release;
    // A shared future can be copied into the job's lambda; a plain one is move-only and would make
    // the lambda move-only as well.
    auto gate = release.get_future().share();
    std::atomic<bool> offThread{true};
    const auto caller = std::this_thread::get_id();
    auto record = [&](std::string what) {
        // The label is captured by value because the parameter is gone once record returns; the
        // rest refers to locals of the test.
        return [&, what] {
            if (std::this_thread::get_id() == caller) offThread = false;
            std::lock_guard lock(m);
            order.push_back(what);
        };
    };
    // the first write holds the writer, so the rest queue up behind it
    writer.post("gate", [gate] { gate.wait(); });
    writer.post("a", record("a1"));
    writer.post("b", record("b1"));
    writer.post("a", record("a2"));  // replaces a1 where it stood
    // The gate is still closed, so the flush must time out. Opening it before the posts could let
    // a1 run before a2 arrives to replace it.
    EXPECT_FALSE(writer.flush(50ms));
    release.set_value();
    EXPECT_TRUE(writer.flush(5s));
    EXPECT_TRUE(offThread.load());
    EXPECT_EQ(order, (std::vector<std::string>{"a2", "b1"}));
    writer.post("a", [] { throw std::runtime_error("disk gone"); });  // logged, the writer goes on
    writer.post("c", record("c"));
    EXPECT_TRUE(writer.flush(5s));
    EXPECT_EQ(order.back(), "c");
}

TEST(BackgroundWriter, SettingsRevisionAndBackgroundSave) {
    mc::test::TempDataDir data;
    mc::Settings s;
    const auto file = data / "launcher_settings.json";
    s.load(file);
    const auto r0 = s.revision();
    s.set<int>("mc_ram_mb", 4096);
    const auto r1 = s.revision();
    EXPECT_NE(r1, r0);
    s.set<int>("mc_ram_mb", 4096);  // no change, same revision
    EXPECT_EQ(s.revision(), r1);
    s.set<std::string>("launcher_theme", "dark");
    EXPECT_NE(s.revision(), r1);

    s.saveInBackground();
    // The save runs on the writer's thread, so the dirty flag and the file are checked only after
    // the flush.
    EXPECT_TRUE(mc::BackgroundWriter::instance().flush(5s));
    EXPECT_FALSE(s.isDirty());
    EXPECT_NE(mc::util::readFile(file).value_or("").find("\"mc_ram_mb\": 4096"), std::string::npos);
    const auto beforeLoad = s.revision();
    s.load(file);
    // A load moves the revision even though the file holds the same values as memory.
    EXPECT_NE(s.revision(), beforeLoad);
    EXPECT_EQ(s.get<int>("mc_ram_mb", 0), 4096);
}

} // namespace
