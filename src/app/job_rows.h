#pragma once
// What the jobs panel shows of each job, and the completion every job started
// from the UI gets (its caller's onDone, then the failure toast).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/jobs.h"

namespace mc::app::jobs {

// A consistent read of one job for one frame.
struct JobView {
    const void* id = nullptr;  // the job's address: rows of equal titles stay apart
    std::string title;
    JobState state = JobState::Running;
    std::string status;
    std::string message;
    float progress = -1;
};
JobView view(const Job& job);

struct Row {
    const void* id = nullptr;
    std::string title;
    bool cancellable = false;  // running: a cancel button
    std::string statusLine;
    bool danger = false;       // the error message, wrapped, in the danger colour; else muted
    bool warning = false;      // done with warnings: them, wrapped, in the warning colour
    bool showProgress = false; // running: a bar over the full width
    float progress = -1;
    bool indeterminate = false;
};
Row row(const JobView& job);
std::vector<Row> rows(const std::vector<std::shared_ptr<Job>>& jobs);

// The failure toast of a finished job: "<title>: <message>" for a failed job
// unless quiet; empty otherwise.
std::string failureToast(const std::string& title, const Job& job, bool quiet);
// The same for a job done with warnings.
std::string warningToast(const std::string& title, const Job& job, bool quiet);

using Toaster = std::function<void(const std::string& text, int kind)>;
// The completion runJob hands the job manager: onDone first (when set), then
// the failure (or warning) toast through toast.
JobManager::Work completion(std::string title, JobManager::Work onDone, bool quiet, Toaster toast);

// The sidebar's jobs card: shown while jobs run; the progress line follows
// the first running job and is absent while that one is indeterminate.
struct JobsCard {
    bool shown = false;
    int count = 0;
    bool hasProgress = false;
    float progress = 0;
};
JobsCard jobsCard(const std::vector<std::shared_ptr<Job>>& active);

} // namespace mc::app::jobs
