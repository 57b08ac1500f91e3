#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "core/base/jobs.h"
#include "core/base/thread_pool.h"
#include "core/base/thread_rules.h"
#include "core/net/downloader.h"
#include "core/net/http.h"
#include "support/fixture_server.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;
using mc::test::FixtureRoute;
using mc::test::FixtureServer;

// The test's own thread plays the UI thread while it lives.
struct AsMainThread {
    AsMainThread() { mc::markMainThread(); }
    ~AsMainThread() { mc::unmarkMainThread(); }
};

TEST(ThreadRules, BlockingCallsFailTheirCheckOnTheUiThreadAndPoolWorkers) {
    mc::test::TempDataDir data;
    FixtureServer srv;
    srv.route("/a", FixtureRoute::ok("a"));
    EXPECT_FALSE(mc::isMainThread());
    {
        AsMainThread ui;
        EXPECT_TRUE(mc::isMainThread());
        EXPECT_THROW(mc::http::get(srv.url("/a")), mc::ThreadRuleError);
        EXPECT_THROW(mc::downloadAll({}, {}), mc::ThreadRuleError);
    }
    EXPECT_FALSE(mc::isMainThread());
    EXPECT_EQ(srv.hits("/a"), 0u);
    EXPECT_NE(data.readLog().find("[threads] http::request called on the UI thread"), std::string::npos);

    // A pool worker may make a request, but never wait for the pool it runs on.
    auto onWorker = mc::ThreadPool::instance().submit([&] {
        EXPECT_TRUE(mc::onPoolWorker());
        EXPECT_EQ(mc::http::get(srv.url("/a")).body, "a");
        mc::downloadAll({}, {});
    });
    EXPECT_THROW(onWorker.get(), mc::ThreadRuleError);
    EXPECT_FALSE(mc::onPoolWorker());
    // Elsewhere the same calls go ahead.
    EXPECT_EQ(mc::downloadAll({}, {}).failed, 0);
}

TEST(ThreadRules, CancellingAJobStopsItsSlowRequestWithinASecond) {
    mc::test::TempDataDir data;
    FixtureServer srv;
    FixtureRoute slow = FixtureRoute::ok("late");
    slow.delay = 20s;
    srv.route("/slow", slow);
    srv.route("/file", slow);

    struct Case {
        const char* name;
        mc::JobManager::Work work;
    };
    // The short forms take no token: the job's own is seen by them anyway.
    const Case cases[] = {
        // a work that returns is done: a caller of get looks at what came back, as every real one does
        {"get", [&](mc::Job&) { if (mc::http::get(srv.url("/slow"), {}, 60).cancelled) throw mc::CancelledError(); }},
        {"getString", [&](mc::Job&) { mc::http::getString(srv.url("/slow")); }},
        {"downloadFile", [&](mc::Job&) { mc::http::downloadFile(srv.url("/file"), data.path() / "f.bin", 1u << 20); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto job = mc::JobManager::instance().start(c.name, c.work);
        std::this_thread::sleep_for(300ms);  // the request is on the wire
        const auto t0 = std::chrono::steady_clock::now();
        job->cancel();
        EXPECT_TRUE(mc::JobManager::instance().waitIdle(5s));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
        EXPECT_EQ(job->state(), mc::JobState::Cancelled);
    }
    EXPECT_TRUE(mc::test::partFilesBelow(data.path()).empty());
    // Outside a job nothing is ambient.
    EXPECT_EQ(mc::currentCancelToken(), nullptr);
}

} // namespace
