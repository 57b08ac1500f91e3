/*
 * Copies what a job reports into a plain view, then maps its state to the texts and flags of a
 * row, so drawing works on values that no longer change. The same state and message decide the
 * toast after a job ends: completion runs the caller's callback, then asks for a failure and a
 * warning text, of which at most one is non-empty for a finished job. A separate summary condenses
 * the active jobs into a count and one progress value.
 */
#include "app/job_rows.h"

#include <algorithm>

namespace mc::app::jobs {

JobView view(const Job& job) {
    JobView v;
    v.id = &job;
    v.title = job.title();
    // State first: once it reads final, the message is final too.
    v.state = job.state();
    v.status = job.status();
    v.message = job.message();
    v.progress = job.progress();
    return v;
}

Row row(const JobView& job) {
    Row r;
    r.id = job.id;
    r.title = job.title;
    switch (job.state) {
    case JobState::Running:
        r.cancellable = true;
        r.statusLine = job.status;
        r.showProgress = true;
        // Negative progress means the extent is unknown. The cap leaves it negative: -1 stays -1
        // with indeterminate set, 0.4 stays 0.4, 1.2 becomes 1.
        r.indeterminate = job.progress < 0;
        r.progress = std::min(job.progress, 1.0f);
        break;
    case JobState::Done:
        r.warning = !job.message.empty();
        r.statusLine = r.warning ? job.message : "Готово";
        break;
    case JobState::Cancelled: r.statusLine = "Отменено"; break;
    case JobState::Failed:
        r.statusLine = job.message;
        r.danger = true;
        break;
    }
    return r;
}

std::vector<Row> rows(const std::vector<std::shared_ptr<Job>>& jobs) {
    std::vector<Row> out;
    out.reserve(jobs.size());
    for (const auto& j : jobs)
        if (j) out.push_back(row(view(*j)));
    return out;
}

std::string failureToast(const std::string& title, const Job& job, bool quiet) {
    if (quiet || job.state() != JobState::Failed) return {};
    return title + ": " + job.message();
}

std::string warningToast(const std::string& title, const Job& job, bool quiet) {
    if (quiet || job.state() != JobState::Done || job.message().empty()) return {};
    return title + ": " + job.message();
}

JobManager::Work completion(std::string title, JobManager::Work onDone, bool quiet, Toaster toast) {
    // The lambda owns its title and callbacks because it runs after this function has returned;
    // either callback may be empty and is tested before its call.
    return [title = std::move(title), onDone = std::move(onDone), quiet, toast = std::move(toast)](Job& job) {
        if (onDone) onDone(job);
        const std::string text = failureToast(title, job, quiet);
        if (!text.empty() && toast) toast(text, 3);
        const std::string warning = warningToast(title, job, quiet);
        if (!warning.empty() && toast) toast(warning, 2);
    };
}

JobsCard jobsCard(const std::vector<std::shared_ptr<Job>>& active) {
    JobsCard card;
    card.count = static_cast<int>(active.size());
    card.shown = card.count > 0;
    if (card.shown && active.front()) {
        // Read once, so the value tested is the value shown even if the job moves on meanwhile.
        const float p = active.front()->progress();
        if (p >= 0) {
            card.hasProgress = true;
            card.progress = std::min(p, 1.0f);
        }
    }
    return card;
}

} // namespace mc::app::jobs
