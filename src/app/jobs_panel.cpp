// Jobs in the UI: runJob with its uniform failure toast, and the floating
// jobs panel at the bottom left of the content area.

#include "app/app.h"
#include "app/job_rows.h"
#include "ui/fonts.h"
#include "ui/lucide_icons.h"
#include "ui/motion.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace mc {

std::shared_ptr<Job> App::runJob(const std::string& title, JobManager::Work work, JobManager::Work onDone, bool quiet) {
    // The completion runs on the UI thread later; it finds the App then, so a
    // job that outlives its App (tests, shut-down) toasts nowhere.
    auto done = app::jobs::completion(title, std::move(onDone), quiet, [](const std::string& text, int kind) {
        if (App* app = App::instance()) app->toast(text, kind);
    });
    return JobManager::instance().start(title, std::move(work), std::move(done));
}

void App::drawJobs() {
    if (!jobsPanelOpen) return;
    const auto list = JobManager::instance().jobs();
    const auto rows = app::jobs::rows(list);
    const ui::Palette& pal = ui::palette();
    const ImGuiViewport* vp = ImGui::GetMainViewport();

    ImGui::SetNextWindowPos(ImVec2(vp->WorkPos.x + ui::scaled(246), vp->WorkPos.y + vp->WorkSize.y - ui::scaled(16)),
                            ImGuiCond_Always, ImVec2(0, 1));
    ImGui::SetNextWindowSize(ImVec2(ui::scaled(420), 0), ImGuiCond_Always);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(ui::scaled(16), ui::scaled(14)));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, ui::scaled(14));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, pal.card);
    ImGui::PushStyleColor(ImGuiCol_Border, pal.borderStrong);
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                   ImGuiWindowFlags_NoMove | ImGuiWindowFlags_AlwaysAutoResize;
    if (ImGui::Begin("##jobs", &jobsPanelOpen, flags)) {
        const std::string title = std::string(ui::icon::activity) + "  Задачи";
        ui::sectionTitle(title.c_str());
        ImGui::SameLine(ImGui::GetWindowWidth() - ui::scaled(48));
        if (ui::iconButton(ui::icon::x, "Закрыть", ui::scaled(28), ui::Ghost)) jobsPanelOpen = false;
        if (rows.empty()) ui::textMuted("%s", "Нет активных задач");
        for (const auto& r : rows) {
            ImGui::PushID(r.id);
            ImGui::Dummy(ImVec2(0, ui::scaled(2)));
            ui::pushFont(ui::fontSemibold, 0);
            ImGui::TextUnformatted(r.title.c_str(), r.title.c_str() + r.title.size());
            ui::popFont();
            if (r.cancellable) {
                ImGui::SameLine(ImGui::GetWindowWidth() - ui::scaled(48));
                if (ui::iconButton(ui::icon::x, "Отменить", ui::scaled(24), ui::Ghost))
                    for (const auto& j : list)
                        if (j.get() == r.id) j->cancel();
            }
            ui::pushFont(nullptr, 13.5f);
            if (r.danger) {
                ImGui::PushStyleColor(ImGuiCol_Text, pal.danger);
                ImGui::PushTextWrapPos(0.0f);
                ImGui::TextUnformatted(r.statusLine.c_str(), r.statusLine.c_str() + r.statusLine.size());
                ImGui::PopTextWrapPos();
                ImGui::PopStyleColor();
            } else {
                ui::textMuted("%s", r.statusLine.c_str());
            }
            ui::popFont();
            if (r.showProgress) ui::progressBar(r.progress, ImVec2(-1, ui::scaled(5)), r.indeterminate);
            ImGui::PopID();
        }
    }
    ImGui::End();
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar(3);
}

} // namespace mc
