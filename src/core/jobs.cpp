#include "core/jobs.h"

#include <exception>
#include <system_error>
#include <utility>
#include <thread>

#include "core/log.h"
#include "core/main_thread.h"
#include "core/system.h"

namespace mc {

Job::Job(std::string t) : title(std::move(t)), startMs(util::nowMs()) {}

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

void Job::finish(int finalState, std::string message) {
    {
        std::lock_guard lock(mutex);
        messageText = std::move(message);
    }
    // The message is in place before the state: a reader seeing the final state sees its text.
    state.store(finalState);
    wakeMainThread();
}

// The adapter refers to this job: use it only while the job is alive (inside its work function).
ProgressCallback Job::progressCallback() {
    return [this](const std::string& text, float fraction) {
        {
            std::lock_guard lock(mutex);
            statusText = text;
        }
        progress.store(fraction);
        wakeMainThread();
    };
}

JobManager& JobManager::instance() {
    // Never destroyed: detached job threads may outlive static destruction.
    static JobManager& manager = *new JobManager;
    return manager;
}

namespace {

void runJob(const std::shared_ptr<Job>& job, JobManager::Work& work, JobManager::Work& onDone) {
    try {
        work(*job);  // an empty work function throws std::bad_function_call
        job->finish(job->cancel.cancelled.load() ? JobCancelled : JobDone, "");
    } catch (const CancelledError&) {
        job->finish(JobCancelled, "Отменено");
    } catch (const std::exception& e) {
        log::error("job", "'{}' failed: {}", job->title, e.what());
        job->finish(JobFailed, e.what());
    } catch (...) {
        job->finish(JobFailed, "Неизвестная ошибка");
    }
    if (onDone) {
        postToMain([job, done = std::move(onDone)] { done(*job); });
    }
}

} // namespace

std::shared_ptr<Job> JobManager::start(std::string title, Work work, Work onDone) {
    auto job = std::make_shared<Job>(std::move(title));
    {
        std::lock_guard lock(mutex);
        list.push_back(job);
    }
    // Shared so that a failed thread start can still finish the job and post onDone.
    auto fns = std::make_shared<std::pair<Work, Work>>(std::move(work), std::move(onDone));
    try {
        std::thread([job, fns] { runJob(job, fns->first, fns->second); }).detach();
    } catch (const std::system_error& e) {
        // Otherwise the job would stay "running" in the list for ever.
        Work failStart = [&e](Job&) { throw std::runtime_error(e.what()); };
        runJob(job, failStart, fns->second);
    }
    wakeMainThread();
    return job;
}

std::vector<std::shared_ptr<Job>> JobManager::jobs() const {
    std::lock_guard lock(mutex);
    return list;
}

std::vector<std::shared_ptr<Job>> JobManager::active() const {
    std::lock_guard lock(mutex);
    std::vector<std::shared_ptr<Job>> out;
    for (const auto& j : list)
        if (j->state.load() == JobRunning) out.push_back(j);
    return out;
}

void JobManager::prune() {
    std::lock_guard lock(mutex);
    const std::int64_t now = util::nowMs();
    std::erase_if(list, [now](const std::shared_ptr<Job>& j) {
        return j->state.load() != JobRunning && now - j->startMs > 60000;
    });
}

} // namespace mc
