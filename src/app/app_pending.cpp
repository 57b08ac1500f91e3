// Stand-ins for the sidebar, the jobs panel and the toasts until their own
// files land; this file goes away then.

#include "app/app.h"

namespace mc {

void App::drawSidebar() {}

std::shared_ptr<Job> App::runJob(const std::string& title, JobManager::Work work, JobManager::Work onDone, bool) {
    return JobManager::instance().start(title, std::move(work), std::move(onDone));
}

void App::drawJobs() {}

void App::toast(const std::string& text, int kind) {
    toasts.push_back({text, kind, ImGui::GetCurrentContext() ? ImGui::GetTime() : 0.0});
    if (toasts.size() > 5) toasts.pop_front();
    requestFrames(3);
}

void App::drawToasts() {}

} // namespace mc
