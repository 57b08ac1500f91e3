#pragma once
// Background jobs with progress and cooperative cancellation.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/cancel.h"

namespace mc {

// The numbers are those the jobs panel and the files of old versions use.
enum class JobState : int { Running = 0, Done = 1, Failed = 2, Cancelled = 3 };

class Job {
public:
    explicit Job(std::string title);
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    const std::string& title() const { return titleText; }
    std::int64_t startMs() const { return started; }
    JobState state() const { return static_cast<JobState>(stateValue.load()); }
    bool running() const { return state() == JobState::Running; }

    // Fraction done 0..1, negative while indeterminate.
    float progress() const { return fraction.load(); }
    void setProgress(float f);
    void setStatus(std::string text);
    std::string status() const;
    // Outcome once ended: "" when done, the error text when failed; a job
    // done with warnings holds them, one per line.
    std::string message() const;

    // Something the user should know although the work completes (a part that
    // could not be had). Logged; the job still ends Done, saying it.
    void warn(std::string text);

    // Asks the work to stop; it decides when (the token is never reset).
    void cancel() { token.cancelled.store(true); }
    bool cancelRequested() const { return token.cancelled.load(); }
    // For long operations run by the work function.
    const CancelToken* cancelToken() const { return &token; }

    // Adapter that reports into this job (status, progress, wake). It refers to
    // the job: use it only inside the work function.
    ProgressCallback progressCallback();

private:
    friend class JobManager;
    // Job thread only, after the work function ended.
    void finish(JobState finalState, std::string message);

    const std::string titleText;
    const std::int64_t started;
    mutable std::mutex mutex;  // guards the two texts
    std::string statusText;
    std::string messageText;
    std::vector<std::string> warnings;
    std::atomic<float> fraction{-1.0f};
    std::atomic<int> stateValue{static_cast<int>(JobState::Running)};
    CancelToken token;
};

// What a page keeps of a job it started: it does not keep the job alive.
class JobHandle {
public:
    JobHandle() = default;
    JobHandle(const std::shared_ptr<Job>& job) : ref(job) {}  // NOLINT: implicit on purpose

    std::shared_ptr<Job> lock() const { return ref.lock(); }
    // True while the job exists and has not ended.
    bool running() const {
        auto j = ref.lock();
        return j && j->running();
    }
    void cancel() const {
        if (auto j = ref.lock()) j->cancel();
    }
    void reset() { ref.reset(); }

private:
    std::weak_ptr<Job> ref;
};

// Adds a warning to the job whose work runs on this thread (Job::warn); with
// no job it is only logged. Lets deep calls speak without a job handed down.
void warnCurrentJob(std::string text);

// Makes job the current one on this thread for its lifetime (the job manager
// does it for every work function).
class ScopedCurrentJob {
public:
    explicit ScopedCurrentJob(Job* job);
    ~ScopedCurrentJob();
    ScopedCurrentJob(const ScopedCurrentJob&) = delete;
    ScopedCurrentJob& operator=(const ScopedCurrentJob&) = delete;

private:
    Job* previous;
};

class JobManager {
public:
    using Work = std::function<void(Job&)>;
    // Lives until the process exits.
    static JobManager& instance();

    std::shared_ptr<Job> start(std::string title, Work work, Work onDone = {});
    std::vector<std::shared_ptr<Job>> jobs() const;
    std::vector<std::shared_ptr<Job>> active() const;
    void prune();

    // Sets the cancel token of every running job.
    void cancelAll();
    // Waits until no job thread runs any more (its work ended and its
    // completion was posted); false when the bound passed first.
    bool waitIdle(std::chrono::milliseconds bound);
    // For the App's shut-down: cancelAll, then waitIdle.
    bool shutdown(std::chrono::milliseconds bound);
    // Job threads still running.
    int runningThreads() const;
    // The end of a program whose jobs outlived their bound: with none left it
    // returns; else the process ends at once with code, the log written out,
    // without destroying what those jobs may still read (statics, paths).
    void exitIfRunning(int code);

private:
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<Job>> list;
    std::condition_variable idle;
    int threads = 0;  // guarded by mutex

    void threadEnded();
    static void run(const std::shared_ptr<Job>& job, Work& work, Work& onDone);
};

} // namespace mc
