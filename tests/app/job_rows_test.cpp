// Jobs panel rows, the jobs card and the completion of jobs started from the
// UI, on the real job manager.

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "app/job_rows.h"
#include "core/base/main_thread.h"

namespace {

namespace jobs = mc::app::jobs;
using mc::Job;
using mc::JobManager;
using mc::JobState;

// One toast as the completion reported it. In these tests kind 2 comes with warnings and kind 3
// with a failure.
struct Toasted {
    std::string text;
    int kind;
};

// Work runs on the job manager while completions wait for the main thread, whose part the test
// plays. The toasts are therefore added during drainMainThread(), on the same thread that reads
// them.
class JobRows : public ::testing::Test {
protected:
    // The main thread's queue is shared by the whole process, so anything an earlier test left
    // there is run before this one starts counting toasts.
    void SetUp() override { mc::drainMainThread(); }
    // Runs a job to its end and its completion on this thread.
    std::shared_ptr<Job> runToEnd(const std::string& title, JobManager::Work work, JobManager::Work onDone, bool quiet,
                                  bool cancelFirst = false) {
        // completion() wraps onDone together with the rules for toasts, and the wrapped callback
        // is what the manager receives. The lambda records each toast in place of showing it.
        auto job = JobManager::instance().start(
            title, std::move(work),
            jobs::completion(title, std::move(onDone), quiet,
                             [this](const std::string& t, int k) { toasts.push_back({t, k}); }));
        if (cancelFirst) job->cancel();
        // The order matters: a completion is queued when its work ends, so draining before the
        // manager is idle could find nothing and leave the toasts empty.
        EXPECT_TRUE(JobManager::instance().waitIdle(std::chrono::seconds(10)));
        mc::drainMainThread();
        return job;
    }
    std::vector<Toasted> toasts;
};

TEST_F(JobRows, RowsByState) {
    struct Case {
        JobState state;
        float progress;
        std::string line;
        bool danger, cancellable, bar, indeterminate;
    };
    // Any negative progress means unknown, -0.01 as much as -1, while 0.4 gives a measured bar.
    // Only a running job shows its status, a bar and a way to cancel.
    const Case cases[] = {
        {JobState::Running, 0.4f, "Скачивание", false, true, true, false},
        {JobState::Running, -1.0f, "Скачивание", false, true, true, true},
        {JobState::Running, -0.01f, "Скачивание", false, true, true, true},
        {JobState::Done, 1.0f, "Готово", false, false, false, false},
        {JobState::Cancelled, 0.3f, "Отменено", false, false, false, false},
        {JobState::Failed, 0.3f, "Нет места на диске", true, false, false, false},
    };
    for (const auto& c : cases) {
        jobs::JobView v;
        v.title = "Установка";
        v.state = c.state;
        // The status is the same in every case, so the ended states prove that the row drops it: a
        // failure shows its message, and a finished job with no message shows "Готово".
        v.status = "Скачивание";
        v.message = c.state == JobState::Failed ? "Нет места на диске" : (c.state == JobState::Cancelled ? "Отменено" : "");
        v.progress = c.progress;
        const auto r = jobs::row(v);
        SCOPED_TRACE(static_cast<int>(c.state));
        EXPECT_EQ(r.title, "Установка");
        EXPECT_EQ(r.statusLine, c.line);
        EXPECT_EQ(r.danger, c.danger);
        EXPECT_EQ(r.cancellable, c.cancellable);
        EXPECT_EQ(r.showProgress, c.bar);
        // Without a bar the flag has no meaning, so it is not compared for ended jobs.
        if (c.bar) {
            EXPECT_EQ(r.indeterminate, c.indeterminate);
        }
    }
}

TEST_F(JobRows, FailureToastAfterOnDoneUnlessQuiet) {
    // onDone that itself toasts: both, onDone's first.
    auto j = runToEnd(
        "Установка сборки", [](Job&) { throw std::runtime_error("Нет места на диске"); },
        [this](Job& job) { toasts.push_back({"onDone " + std::to_string(static_cast<int>(job.state())), 0}); },
        false);
    ASSERT_EQ(toasts.size(), 2u);
    // The 2 is the job's state as a number, here Failed: the outcome is already settled when
    // onDone runs, so onDone can act on it.
    EXPECT_EQ(toasts[0].text, "onDone 2");
    EXPECT_EQ(toasts[1].text, "Установка сборки: Нет места на диске");
    EXPECT_EQ(toasts[1].kind, 3);
    // The panel still lists it with its message in the danger colour.
    const auto r = jobs::row(jobs::view(*j));
    EXPECT_TRUE(r.danger);
    EXPECT_EQ(r.statusLine, "Нет места на диске");

    // No onDone: only the toast.
    toasts.clear();
    // An empty onDone must not be called, and the toast must come all the same.
    runToEnd("Экспорт", [](Job&) { throw std::runtime_error("Нет доступа"); }, {}, false);
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0].text, "Экспорт: Нет доступа");

    // Quiet: no toast, onDone still runs.
    toasts.clear();
    bool done = false;
    runToEnd("Проверка обновлений", [](Job&) { throw std::runtime_error("сеть"); }, [&](Job&) { done = true; }, true);
    EXPECT_TRUE(done);
    EXPECT_TRUE(toasts.empty());

    // A failure that is not a standard exception.
    runToEnd("Импорт", [](Job&) { throw 42; }, {}, false);
    // A thrown int carries no text, so a fixed message takes its place and the job still ends as a
    // failure. The quiet case left the list empty, so the one toast is from this job.
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0].text, "Импорт: Неизвестная ошибка");
}

TEST_F(JobRows, WarningsOfADoneJobAreItsMessageRowAndToast) {
    struct Case {
        std::string name;
        JobManager::Work work;
        JobState state;
        std::string message;
        int toastKind;  // -1: none
    };
    const Case cases[] = {
        // said by the job itself, and by a call deep inside it that has no job at hand
        {"two warnings", [](Job& j) { j.warn("Нет зависимости «A»"); mc::warnCurrentJob("Нет зависимости «B»"); },
         JobState::Done, "Нет зависимости «A»\nНет зависимости «B»", 2},
        // a failure after a warning is a failure: its text alone
        {"warned, then failed", [](Job& j) { j.warn("Нет зависимости «A»"); throw std::runtime_error("Нет доступа"); },
         JobState::Failed, "Нет доступа", 3},
        {"warned, then cancelled", [](Job& j) { j.warn("Нет зависимости «A»"); throw mc::CancelledError(); },
         JobState::Cancelled, "Отменено", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        toasts.clear();
        auto j = runToEnd("Установка", c.work, {}, false);
        EXPECT_EQ(j->state(), c.state);
        // Warnings are joined by line breaks in the order they were given. A failure or a
        // cancellation replaces them with its own text.
        EXPECT_EQ(j->message(), c.message);
        const auto r = jobs::row(jobs::view(*j));
        EXPECT_EQ(r.warning, c.state == JobState::Done);
        if (c.state == JobState::Done) EXPECT_EQ(r.statusLine, c.message);
        // A cancelled job stays silent even if it had warned before.
        if (c.toastKind < 0) {
            EXPECT_TRUE(toasts.empty());
            continue;
        }
        // Exactly one toast, so two warnings share it and do not give one each.
        ASSERT_EQ(toasts.size(), 1u);
        EXPECT_EQ(toasts[0].text, "Установка: " + c.message);
        EXPECT_EQ(toasts[0].kind, c.toastKind);
    }
    // quiet keeps it to the panel
    toasts.clear();
    runToEnd("Проверка", [](Job& j) { j.warn("частично"); }, {}, true);
    EXPECT_TRUE(toasts.empty());
}

TEST_F(JobRows, DoneAndCancelledGiveNoToast) {
    auto done = runToEnd("Готовая", [](Job&) {}, {}, false);
    EXPECT_EQ(jobs::row(jobs::view(*done)).statusLine, "Готово");
    // Cancelled in the panel: the work stops at its next look at the token.
    std::atomic<bool> go{false};
    // The work waits for go, which is set only after cancel(), so the token is already cancelled
    // when it is looked at. Without this gate the work could finish first and the job would end as
    // Done.
    auto job = JobManager::instance().start("Упрямая", [&](Job& j) {
        while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // This leaves the work by an exception that the manager counts as a cancellation and not
        // as a failure.
        j.cancelToken()->throwIfCancelled();
    }, jobs::completion("Упрямая", {}, false, [this](const std::string& t, int k) { toasts.push_back({t, k}); }));
    job->cancel();
    go = true;
    // The work refers to go on this stack, so it has to end before the test returns.
    ASSERT_TRUE(JobManager::instance().waitIdle(std::chrono::seconds(10)));
    mc::drainMainThread();
    EXPECT_EQ(job->state(), JobState::Cancelled);
    EXPECT_EQ(jobs::row(jobs::view(*job)).statusLine, "Отменено");
    EXPECT_TRUE(toasts.empty());
}

TEST_F(JobRows, JobsCardFollowsTheFirstRunningJob) {
    EXPECT_FALSE(jobs::jobsCard({}).shown);
    // These jobs are never started, so they count as running and their progress moves only when
    // the test sets it.
    auto a = std::make_shared<Job>("a");
    auto b = std::make_shared<Job>("b");
    b->setProgress(0.5f);
    auto card = jobs::jobsCard({a, b});
    EXPECT_TRUE(card.shown);
    EXPECT_EQ(card.count, 2);
    EXPECT_FALSE(card.hasProgress);  // the first is indeterminate; the second does not count
    a->setProgress(0.0f);
    card = jobs::jobsCard({a, b});
    // Zero is a known progress and gives an empty bar; a job whose progress was never set gives
    // none.
    EXPECT_TRUE(card.hasProgress);
    EXPECT_FLOAT_EQ(card.progress, 0.0f);
    a->setProgress(0.25f);
    EXPECT_FLOAT_EQ(jobs::jobsCard({a, b}).progress, 0.25f);
}

TEST_F(JobRows, EqualTitlesStayApart) {
    auto a = std::make_shared<Job>("Скачивание");
    auto b = std::make_shared<Job>("Скачивание");
    const auto r = jobs::rows({a, b});
    ASSERT_EQ(r.size(), 2u);
    // Titles can repeat, as with two downloads at once, so a row's id has to come from something
    // else or the two rows could not be told apart.
    EXPECT_NE(r[0].id, r[1].id);
}

} // namespace
