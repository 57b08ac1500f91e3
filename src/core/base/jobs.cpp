#include "core/base/jobs.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "core/base/log.h"
#include "core/base/main_thread.h"
#include "core/base/system.h"
#include "core/base/user_message.h"

namespace mc {

namespace {
thread_local Job* ambientJob = nullptr;
}

Job::Job(std::string t) : titleText(std::move(t)), started(util::nowMs()) {}

void Job::setProgress(float f) {
    fraction.store(f);
    wakeMainThread();
}

void Job::setStatus(std::string text) {
    {
        std::lock_guard lock(mutex);
        statusText = std::move(text);
    }
    wakeMainThread();
}

std::string Job::status() const {
    std::lock_guard lock(mutex);
    return statusText;
}

std::string Job::message() const {
    std::lock_guard lock(mutex);
    return messageText;
}

void Job::warn(std::string text) {
    log::warn("job", "'{}': {}", titleText, text);
    std::lock_guard lock(mutex);
    warnings.push_back(std::move(text));
}

void warnCurrentJob(std::string text) {
    if (ambientJob)
        ambientJob->warn(std::move(text));
    else
        log::warn("job", "{}", text);
}

ScopedCurrentJob::ScopedCurrentJob(Job* job) : previous(ambientJob) {
    ambientJob = job;
}

ScopedCurrentJob::~ScopedCurrentJob() {
    ambientJob = previous;
}

void Job::finish(JobState finalState, std::string message) {
    {
        std::lock_guard lock(mutex);
        if (finalState == JobState::Done && message.empty()) {
            for (const auto& w : warnings) message += (message.empty() ? "" : "\n") + w;
        }
        messageText = std::move(message);
    }
    // The message is in place before the state: a reader seeing the final state sees its text.
    stateValue.store(static_cast<int>(finalState));
    wakeMainThread();
}

ProgressCallback Job::progressCallback() {
    return [this](const std::string& text, float f) {
        {
            std::lock_guard lock(mutex);
            statusText = text;
        }
        fraction.store(f);
        wakeMainThread();
    };
}

JobManager& JobManager::instance() {
    // Never destroyed: job threads may outlive static destruction.
    static JobManager& manager = *new JobManager;
    return manager;
}

void JobManager::run(const std::shared_ptr<Job>& job, Work& work, Work& onDone) {
    ScopedCancelToken ambient(job->cancelToken());
    ScopedCurrentJob current(job.get());
    JobState state = JobState::Done;
    std::string message;
    try {
        work(*job);  // an empty work function throws std::bad_function_call
        // Work that ran to its end is done, however late a cancel came: a
        // work that stops early throws CancelledError after undoing its part.
    } catch (const CancelledError&) {
        state = JobState::Cancelled;
        message = "Отменено";
    } catch (const std::exception& e) {
        if (job->cancelRequested()) {
            // Whatever a cancelled transfer turned into on its way up, the
            // user asked for the stop: it is no failure.
            state = JobState::Cancelled;
            message = "Отменено";
        } else {
            // The log keeps the library's own words; the user reads Russian.
            log::error("job", "'{}' failed: {}", job->title(), e.what());
            state = JobState::Failed;
            message = userMessage(std::current_exception());
        }
    } catch (...) {
        state = job->cancelRequested() ? JobState::Cancelled : JobState::Failed;
        message = job->cancelRequested() ? "Отменено" : "Неизвестная ошибка";
    }
    // What the work holds (a mark, a hold) ends before the job reads ended:
    // whoever sees it ended, onDone included, sees them free.
    work = nullptr;
    job->finish(state, message);
    if (onDone) {
        postToMain([job, done = std::move(onDone)] { done(*job); });
    }
}

std::shared_ptr<Job> JobManager::start(std::string title, Work work, Work onDone) {
    auto job = std::make_shared<Job>(std::move(title));
    {
        std::lock_guard lock(mutex);
        list.push_back(job);
        ++threads;
    }
    // Shared so that a failed thread start can still finish the job and post onDone.
    auto fns = std::make_shared<std::pair<Work, Work>>(std::move(work), std::move(onDone));
    try {
        std::thread([this, job, fns]() mutable {
            run(job, fns->first, fns->second);
            // Release the job before counting this thread out, so a waiter sees
            // nothing of it alive.
            fns.reset();
            job.reset();
            threadEnded();
        }).detach();
    } catch (const std::system_error& e) {
        // Otherwise the job would stay "running" in the list for ever.
        Work failStart = [e](Job&) { throw e; };
        fns->first = nullptr;
        run(job, failStart, fns->second);
        threadEnded();
    }
    wakeMainThread();
    return job;
}

void JobManager::threadEnded() {
    {
        std::lock_guard lock(mutex);
        --threads;
    }
    idle.notify_all();
}

std::vector<std::shared_ptr<Job>> JobManager::jobs() const {
    std::lock_guard lock(mutex);
    return list;
}

std::vector<std::shared_ptr<Job>> JobManager::active() const {
    std::lock_guard lock(mutex);
    std::vector<std::shared_ptr<Job>> out;
    for (const auto& j : list)
        if (j->running()) out.push_back(j);
    return out;
}

void JobManager::prune() {
    std::lock_guard lock(mutex);
    const std::int64_t now = util::nowMs();
    std::erase_if(list, [now](const std::shared_ptr<Job>& j) {
        return !j->running() && now - j->startMs() > 60000;
    });
}

void JobManager::cancelAll() {
    for (const auto& j : active()) j->cancel();
}

bool JobManager::waitIdle(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex);
    return idle.wait_for(lock, bound, [this] { return threads == 0; });
}

bool JobManager::shutdown(std::chrono::milliseconds bound) {
    cancelAll();
    const bool done = waitIdle(bound);
    if (!done) log::warn("job", "{} job(s) still running at shut-down", runningThreads());
    return done;
}

void JobManager::exitIfRunning(int code) {
    if (runningThreads() == 0) return;
    log::warn("job", "Leaving {} job(s) to the process's end", runningThreads());
    log::closeFile();
    std::fflush(nullptr);
    std::_Exit(code);
}

int JobManager::runningThreads() const {
    std::lock_guard lock(mutex);
    return threads;
}

} // namespace mc
