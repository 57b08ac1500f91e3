/*
 * Exercises the worker pool and the main-thread callback queue through their public calls, reading
 * outcomes back from futures, counters and log text. The pool tests lean on scope: leaving the
 * inner block destroys the pool, which finishes its queued tasks, so checks after the block see
 * completed work. The queue and its wake callback are process-wide, so a fixture resets them
 * around the tests that use them. Where the log is checked, the temporary data folder is set up
 * before any task can throw.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/main_thread.h"
#include "core/base/thread_pool.h"
#include "support/test_env.h"

namespace {

int countOccurrences(const std::string& text, const std::string& needle) {
    // The search resumes one character after the start of each hit, so overlapping matches count
    // too: "aa" occurs twice in "aaa".
    int n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

// The whole log line holding `needle`, or "" when there is none.
std::string lineWith(const std::string& log, const std::string& needle) {
    auto pos = log.find(needle);
    if (pos == std::string::npos) return {};
    // With "a\nERROR x\n" and needle "x" the hit is at 8 and the newline before it at 1, so the
    // line begins at 2 and seven characters, "ERROR x", come back.
    auto begin = log.rfind('\n', pos);
    begin = begin == std::string::npos ? 0 : begin + 1;
    // On a last line without a newline, find gives npos; the length is then huge and substr stops
    // at the end of the text.
    return log.substr(begin, log.find('\n', pos) - begin);
}

TEST(ThreadPool, WorkerCountForHardwareThreads) {
    struct Case { unsigned hw; int workers; };
    // The expected counts are twice the hardware threads, held between 6 and 16: 2 gives 6, 5
    // gives 10, 12 gives 16. Zero, which the standard library reports when the number is unknown,
    // stands apart with 8.
    const Case cases[] = {{0, 8}, {1, 6}, {2, 6}, {3, 6}, {4, 8}, {5, 10},
                          {6, 12}, {7, 14}, {8, 16}, {12, 16}, {256, 16}};
    for (const auto& c : cases)
        EXPECT_EQ(mc::ThreadPool::workerCountFor(c.hw), c.workers) << "hardware threads " << c.hw;
}

TEST(ThreadPool, ThrowingTasksAreLoggedAndTheWorkerGoesOn) {
    mc::test::TempDataDir data;
    // Declared outside the pool's block because the last task sets it by reference; it must
    // outlive the worker.
    std::promise<void> reached;
    {
        mc::ThreadPool pool(1);  // one worker: the last task proves it survived
        pool.enqueue([] { throw std::runtime_error("disk on fire"); });
        pool.enqueue([] { throw 42; });
        pool.enqueue(std::function<void()>{});
        pool.enqueue([&] { reached.set_value(); });
        // The wait is bounded so that a worker lost to an earlier throw shows up as a failed
        // assertion here.
        ASSERT_EQ(reached.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    const std::string log = data.readLog();
    const std::string named = lineWith(log, "[pool] Unhandled exception in task: disk on fire");
    // lineWith returns an empty string for a missing message, so this one check fails both when
    // the line is absent and when it lacks the ERROR level.
    EXPECT_NE(named.find("ERROR"), std::string::npos) << log;
    EXPECT_NE(lineWith(log, "[pool] Unhandled unknown exception in task").find("ERROR"), std::string::npos) << log;
    // An empty task counts as one throwing std::bad_function_call.
    EXPECT_NE(lineWith(log, "[pool] Unhandled exception in task: bad_function_call").find("ERROR"),
              std::string::npos) << log;
    // One entry for each of the three throwing tasks, and none for the task that fulfils the
    // promise.
    EXPECT_EQ(countOccurrences(log, "[pool]"), 3) << log;
}

TEST(ThreadPool, SubmitDeliversResultAndExceptionThroughTheFuture) {
    mc::test::TempDataDir data;
    mc::ThreadPool pool(2);
    auto ok = pool.submit([] { return std::string("done"); });
    // The return type is spelled out because a lambda that only throws would deduce void, and the
    // future would carry no int.
    auto bad = pool.submit([]() -> int { throw std::runtime_error("no such file"); });
    EXPECT_EQ(ok.get(), "done");
    try {
        bad.get();
        ADD_FAILURE() << "expected an exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "no such file");
    }
    // An exception handed to the future belongs to its holder, so the pool must not also log it as
    // unhandled.
    EXPECT_EQ(data.readLog().find("[pool]"), std::string::npos);
}

TEST(ThreadPool, DestructorRunsEveryQueuedTask) {
    std::atomic<int> ran{0};
    {
        mc::ThreadPool pool(2);
        // Keep both workers busy for a moment so the rest is still queued at destruction.
        for (int i = 0; i < 2; ++i)
            pool.enqueue([&] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); ++ran; });
        for (int i = 0; i < 500; ++i) pool.enqueue([&] { ++ran; });
    }
    // 2 sleeping tasks plus 500 short ones; a smaller number means the destructor dropped queued
    // work.
    EXPECT_EQ(ran.load(), 502);
}

TEST(ThreadPool, InstanceIsOneSharedPool) {
    auto& a = mc::ThreadPool::instance();
    EXPECT_EQ(&a, &mc::ThreadPool::instance());
    // 6 and 16 are the lowest and highest counts in the table of workerCountFor, so the bounds
    // hold whatever the hardware reports.
    EXPECT_GE(a.workerCount(), 6u);
    EXPECT_LE(a.workerCount(), 16u);
    EXPECT_EQ(a.submit([] { return 7; }).get(), 7);
}

class MainQueue : public ::testing::Test {
protected:
    void SetUp() override {
        // The callback goes first, so that nothing run by the drain can wake through a function
        // left by an earlier test.
        mc::setMainWakeCallback({});
        mc::drainMainThread();  // leftovers of other tests
    }
    // The wake functions set in these tests capture locals by reference, so none may stay
    // installed after the test body has ended.
    void TearDown() override { mc::setMainWakeCallback({}); }
};

TEST_F(MainQueue, WakeWithoutCallbackDoesNothingAndPostWakes) {
    mc::wakeMainThread();

    std::atomic<int> wakes{0};
    mc::setMainWakeCallback([&] { ++wakes; });
    mc::wakeMainThread();
    EXPECT_EQ(wakes.load(), 1);

    // Posting from another thread wakes the UI; the callback waits for the drain.
    bool ran = false;
    // The join puts the post and its wake before the checks below. The counter is atomic because
    // this wake comes from the other thread, while ran is a plain bool since its callback runs in
    // the drain on this thread.
    std::thread([&] { mc::postToMain([&] { ran = true; }); }).join();
    EXPECT_EQ(wakes.load(), 2);
    EXPECT_FALSE(ran);
    mc::drainMainThread();
    EXPECT_TRUE(ran);
}

TEST_F(MainQueue, WakeCallbackMayPostWithoutDeadlock) {
    // The wake function runs outside the queue lock, so it may use the queue itself.
    int wakes = 0;
    // The outer post makes the first wake, whose nested post makes the second. The guard on 1
    // stops it there; without it each wake would post and wake again without end.
    mc::setMainWakeCallback([&] { if (++wakes == 1) mc::postToMain([] {}); });
    mc::postToMain([] {});
    EXPECT_EQ(wakes, 2);
    mc::drainMainThread();
}

TEST_F(MainQueue, CallbackPostedDuringDrainRunsAtTheNextDrain) {
    std::vector<int> order;
    // The first drain takes only what was queued when it began: it appends 1, queues the nested
    // callback, then appends 2. A callback that posts itself again therefore cannot keep one drain
    // going forever.
    mc::postToMain([&] {
        order.push_back(1);
        mc::postToMain([&] { order.push_back(3); });
    });
    mc::postToMain([&] { order.push_back(2); });
    mc::drainMainThread();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    mc::drainMainThread();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(MainQueue, ThrowingCallbackIsLoggedAndTheOthersRun) {
    mc::test::TempDataDir data;
    bool first = false, third = false;
    mc::postToMain([&] { first = true; });
    mc::postToMain([] { throw std::runtime_error("bad texture"); });
    mc::postToMain([&] { third = true; });
    mc::drainMainThread();
    EXPECT_TRUE(first);
    EXPECT_TRUE(third);
    const std::string log = data.readLog();
    EXPECT_EQ(countOccurrences(log, "[main]"), 1) << log;
    EXPECT_NE(lineWith(log, "[main] Exception in main-thread callback: bad texture").find("ERROR"),
              std::string::npos) << log;

    // A non-standard exception must not abandon the drain either.
    bool after = false;
    mc::postToMain([] { throw 7; });
    mc::postToMain([&] { after = true; });
    mc::drainMainThread();
    EXPECT_TRUE(after);
    // The log still holds the entry for the bad texture, so the count is 1 + 1.
    EXPECT_EQ(countOccurrences(data.readLog(), "[main]"), 2);
}

} // namespace
