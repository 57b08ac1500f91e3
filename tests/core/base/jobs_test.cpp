#include <atomic>
#include <chrono>
#include <functional>
#include <filesystem>
#include <future>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/jobs.h"
#include "core/base/main_thread.h"
#include "core/base/system.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

bool contains(const std::vector<std::shared_ptr<mc::Job>>& list, const std::shared_ptr<mc::Job>& j) {
    return std::find(list.begin(), list.end(), j) != list.end();
}

class Jobs : public ::testing::Test {
protected:
    void SetUp() override { mc::drainMainThread(); }
    // Job threads wake the main thread after the job is final; let them end before the
    // next test installs its own wake function.
    void TearDown() override {
        for (const auto& job : started)
            EXPECT_TRUE(mc::test::drainMainUntil([&] { return job.use_count() <= 2; }));
    }
    std::shared_ptr<mc::Job> start(std::string title, mc::JobManager::Work work,
                                   mc::JobManager::Work onDone = {}) {
        auto job = mc::JobManager::instance().start(std::move(title), std::move(work), std::move(onDone));
        started.push_back(job);
        return job;
    }
    std::vector<std::shared_ptr<mc::Job>> started;
};

TEST_F(Jobs, OutcomeOfTheWorkFunction) {
    struct Case {
        const char* name;
        mc::JobManager::Work work;
        mc::JobState state;
        std::string message;
        std::string logLine;  // expected "[job]" line, "" for none
    };
    const Case cases[] = {
        {"returns", [](mc::Job&) {}, mc::JobState::Done, "", ""},
        // work that ran to its end is done, however late the cancel came
        {"returns after cancel", [](mc::Job& j) { j.cancel(); }, mc::JobState::Done, "", ""},
        {"throws CancelledError", [](mc::Job& j) { j.cancel(); j.cancelToken()->throwIfCancelled(); },
         mc::JobState::Cancelled, "Отменено", ""},
        {"throws runtime_error", [](mc::Job&) { throw std::runtime_error("Нет места на диске"); },
         mc::JobState::Failed, "Нет места на диске", "[job] 'Установка 1.20.1' failed: Нет места на диске"},
        {"throws int", [](mc::Job&) { throw 5; }, mc::JobState::Failed, "Неизвестная ошибка", ""},
        // a cancel that some layer wrapped into an error of its own is still a cancel
        {"throws a wrapped cancel",
         [](mc::Job& j) { j.cancel(); throw std::runtime_error("Не удалось скачать индекс ресурсов: Отменено"); },
         mc::JobState::Cancelled, "Отменено", ""},
        {"throws int after cancel", [](mc::Job& j) { j.cancel(); throw 5; }, mc::JobState::Cancelled, "Отменено", ""},
        // library errors reach the user in Russian; the log keeps their own words
        {"empty work", mc::JobManager::Work{}, mc::JobState::Failed, "Внутренняя ошибка программы",
         "[job] 'Установка 1.20.1' failed: bad_function_call"},
        {"throws nlohmann parse_error", [](mc::Job&) { auto v = nlohmann::json::parse("{oops"); (void)v; },
         mc::JobState::Failed, "Повреждённые данные JSON", "[job] 'Установка 1.20.1' failed: [json.exception.parse_error"},
        {"throws nlohmann type_error", [](mc::Job&) { (void)nlohmann::json("x").get<int>(); },
         mc::JobState::Failed, "Неверный формат данных", "[job] 'Установка 1.20.1' failed: [json.exception.type_error"},
        {"throws filesystem_error",
         [](mc::Job&) { std::filesystem::create_directory("/proc/olvane-no-such/x/y"); },
         mc::JobState::Failed, "Файл или папка не найдены: /proc/olvane-no-such/x/y",
         "[job] 'Установка 1.20.1' failed: filesystem error"},
        {"throws bad_alloc", [](mc::Job&) { throw std::bad_alloc(); }, mc::JobState::Failed,
         "Недостаточно памяти", "[job] 'Установка 1.20.1' failed: std::bad_alloc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mc::test::TempDataDir data;
        int done = 0;
        mc::JobState stateSeen = mc::JobState::Running;
        std::string messageSeen;
        // what the work holds (a busy mark) is free once the job reads ended
        auto mark = std::make_shared<int>(0);
        const std::weak_ptr<int> markSeen = mark;
        bool markFreeAtDone = false;
        mc::JobManager::Work work = c.work;
        if (work) work = [mark = std::move(mark), inner = c.work](mc::Job& j) { inner(j); };
        mark.reset();  // an empty work holds none
        auto job = start("Установка 1.20.1", std::move(work), [&](mc::Job& j) {
            ++done;
            stateSeen = j.state();
            messageSeen = j.message();
            markFreeAtDone = markSeen.expired();
        });
        ASSERT_TRUE(mc::test::drainMainUntil([&] { return done > 0; }));
        mc::drainMainThread();  // nothing else may arrive: onDone is posted exactly once
        EXPECT_EQ(done, 1);
        EXPECT_EQ(stateSeen, c.state);
        EXPECT_EQ(messageSeen, c.message);
        EXPECT_TRUE(markFreeAtDone);
        EXPECT_EQ(job->state(), c.state);
        EXPECT_EQ(job->message(), c.message);

        const std::string log = data.readLog();
        auto first = log.find("[job]");
        if (c.logLine.empty()) {
            EXPECT_EQ(first, std::string::npos) << log;
        } else {
            auto pos = log.find(c.logLine);
            ASSERT_NE(pos, std::string::npos) << log;
            EXPECT_EQ(log.find("[job]", first + 1), std::string::npos) << "one line only:\n" << log;
            auto lineStart = log.rfind('\n', pos);
            lineStart = lineStart == std::string::npos ? 0 : lineStart;
            std::string head = log.substr(lineStart, pos - lineStart);
            EXPECT_NE(head.find("ERROR"), std::string::npos) << log;
        }
    }
}

TEST_F(Jobs, EmptyOnDonePostsNothing) {
    mc::test::TempDataDir data;
    auto job = start("Экспорт", [](mc::Job&) {});
    // Once the job's thread let go, only the list and this test hold the job (two references
    // here): no pending callback does.
    ASSERT_TRUE(waitFor([&] { return job->state() != mc::JobState::Running && job.use_count() == 3; }));
    mc::drainMainThread();
    EXPECT_EQ(data.readLog().find("[main]"), std::string::npos);
}

TEST_F(Jobs, ProgressAdapterSetsStatusProgressAndWakes) {
    auto wakes = std::make_shared<std::atomic<int>>(0);
    mc::setMainWakeCallback([wakes] { ++*wakes; });
    auto job = start("Скачивание", [](mc::Job& j) {
        auto report = j.progressCallback();
        report("Библиотеки 3/10", 0.3f);
    });
    ASSERT_TRUE(waitFor([&] { return job->state() == mc::JobState::Done; }));
    mc::setMainWakeCallback({});
    EXPECT_EQ(job->status(), "Библиотеки 3/10");
    EXPECT_FLOAT_EQ(job->progress(), 0.3f);
    EXPECT_GE(wakes->load(), 2);  // start and the report; the finish's wake may still be on its way
}

TEST_F(Jobs, ActiveAndJobsLists) {
    std::promise<void> release;
    auto gate = release.get_future().share();
    auto& mgr = mc::JobManager::instance();
    auto job = start("Запуск", [gate](mc::Job&) { gate.wait(); });
    EXPECT_EQ(job->title(), "Запуск");
    EXPECT_EQ(job->state(), mc::JobState::Running);
    EXPECT_LT(job->progress(), 0.0f);
    EXPECT_TRUE(contains(mgr.active(), job));
    EXPECT_TRUE(contains(mgr.jobs(), job));
    release.set_value();
    ASSERT_TRUE(waitFor([&] { return job->state() == mc::JobState::Done; }));
    EXPECT_FALSE(contains(mgr.active(), job));
    EXPECT_TRUE(contains(mgr.jobs(), job));
}

TEST_F(Jobs, PruneRemovesFinishedJobsOlderThanAMinute) {
    mc::test::FakeClock clock;
    auto& mgr = mc::JobManager::instance();
    std::promise<void> release;
    auto gate = release.get_future().share();

    auto quick = start("Быстрая", [](mc::Job&) {});
    auto slow = start("Долгая", [gate](mc::Job&) { gate.wait(); });
    EXPECT_EQ(quick->startMs(), clock.now());
    ASSERT_TRUE(waitFor([&] { return quick->state() == mc::JobState::Done; }));

    clock.advance(59000);
    mgr.prune();
    EXPECT_TRUE(contains(mgr.jobs(), quick));
    clock.advance(1000);  // exactly 60000 ms: not yet more than a minute
    mgr.prune();
    EXPECT_TRUE(contains(mgr.jobs(), quick));
    clock.advance(1);
    mgr.prune();
    EXPECT_FALSE(contains(mgr.jobs(), quick));

    // A running job is never removed, however old; once it ends, the next prune takes it.
    clock.advance(120000);
    mgr.prune();
    EXPECT_TRUE(contains(mgr.jobs(), slow));
    release.set_value();
    ASSERT_TRUE(waitFor([&] { return slow->state() == mc::JobState::Done; }));
    mgr.prune();
    EXPECT_FALSE(contains(mgr.jobs(), slow));
}

TEST_F(Jobs, ShutdownCancelsRunningJobsAndWaitsWithinTheBound) {
    auto& mgr = mc::JobManager::instance();
    // a long operation that only stops when asked
    auto job = start("Долгая установка", [](mc::Job& j) {
        while (true) {
            j.cancelToken()->throwIfCancelled();
            std::this_thread::sleep_for(5ms);
        }
    });
    mc::JobHandle handle = job;
    EXPECT_TRUE(handle.running());
    EXPECT_FALSE(mgr.waitIdle(50ms));  // still working: the bound passes first
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(mgr.shutdown(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_EQ(job->state(), mc::JobState::Cancelled);
    EXPECT_EQ(mgr.runningThreads(), 0);
    // The job thread let go of it: only the list and this test keep it.
    EXPECT_EQ(job.use_count(), 3);

    // A page's handle does not keep the job alive.
    std::weak_ptr<mc::Job> weak = job;
    started.clear();
    job.reset();
    mc::test::FakeClock clock(mc::util::nowMs() + 120000);
    mgr.prune();
    EXPECT_TRUE(weak.expired());
    EXPECT_FALSE(handle.running());
    EXPECT_EQ(handle.lock(), nullptr);
    handle.cancel();  // nothing to cancel: no effect
}

TEST_F(Jobs, ShutdownGivesUpAfterTheBoundOnAJobThatIgnoresCancel) {
    std::promise<void> release;
    auto gate = release.get_future().share();
    auto job = start("Упрямая", [gate](mc::Job&) { gate.wait(); });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(mc::JobManager::instance().shutdown(100ms));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_TRUE(job->cancelRequested());
    release.set_value();
    EXPECT_TRUE(mc::JobManager::instance().waitIdle(10s));
    EXPECT_EQ(job->state(), mc::JobState::Done);  // it ran to its end after all
}

TEST(SubProgress, MapsTheChildOntoItsSpanOfTheParent) {
    std::vector<std::pair<std::string, float>> seen;
    mc::ProgressCallback parent = [&](const std::string& t, float f) { seen.emplace_back(t, f); };
    auto libs = mc::subProgress(parent, 0.0f, 0.4f);
    auto procs = mc::subProgress(parent, 0.4f, 1.0f);
    auto half = mc::subProgress(procs, 0.0f, 0.5f);  // nests
    libs("a", 0.5f);
    libs("b", -1.0f);
    procs("c", 0.5f);
    procs("d", 7.0f);
    half("e", 1.0f);
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_FLOAT_EQ(seen[0].second, 0.2f);
    EXPECT_LT(seen[1].second, 0.0f);  // indeterminate stays indeterminate
    EXPECT_FLOAT_EQ(seen[2].second, 0.7f);
    EXPECT_FLOAT_EQ(seen[3].second, 1.0f);  // never past its span
    EXPECT_FLOAT_EQ(seen[4].second, 0.7f);
    EXPECT_EQ(seen[4].first, "e");
    EXPECT_FALSE(mc::subProgress({}, 0.0f, 1.0f));
}

TEST(CancelToken, ThrowsOnlyOnceSet) {
    mc::CancelToken token;
    EXPECT_NO_THROW(token.throwIfCancelled());
    token.cancelled = true;
    try {
        token.throwIfCancelled();
        ADD_FAILURE() << "expected CancelledError";
    } catch (const mc::CancelledError& e) {
        EXPECT_STREQ(e.what(), "Операция отменена");
    }
}

} // namespace
