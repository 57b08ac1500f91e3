#pragma once
// Background jobs with progress and cooperative cancellation.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace mc {

class CancelledError : public std::runtime_error {
public:
    CancelledError() : std::runtime_error("Операция отменена") {}
};

struct CancelToken {
    std::atomic<bool> cancelled{false};
    void throwIfCancelled() const {
        if (cancelled.load()) throw CancelledError();
    }
};

// Status text and fraction 0..1; a negative fraction means indeterminate.
using ProgressCallback = std::function<void(const std::string&, float)>;

enum JobState : int { JobRunning = 0, JobDone = 1, JobFailed = 2, JobCancelled = 3 };

struct Job {
    explicit Job(std::string t);

    std::string title;
    mutable std::mutex mutex;
    std::string statusText;
    std::string messageText;
    std::atomic<float> progress{-1.0f};
    std::atomic<int> state{JobRunning};
    CancelToken cancel;
    std::int64_t startMs = 0;

    void setStatus(std::string text);
    std::string status() const;
    std::string message() const;
    void finish(int finalState, std::string message);
    // Adapter that reports into this job (status, progress, wake).
    ProgressCallback progressCallback();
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

private:
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<Job>> list;
};

} // namespace mc
