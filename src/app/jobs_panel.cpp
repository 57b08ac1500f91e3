// Jobs in the UI: runJob with its uniform failure toast, and the floating
// jobs panel at the bottom left of the content area, sized from the window.

#include <algorithm>

#include "app/app.h"
#include "app/job_rows.h"
#include "app/sidebar_model.h"
#include "core/files/settings.h"
#include "ui/fonts.h"
#include "ui/lucide_icons.h"
#include "ui/motion.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace mc {

// For work that claims nothing: forwards an empty claim set, so both overloads share one
// completion path.
std::shared_ptr<Job> App::runJob(const std::string& title, JobManager::Work work, JobManager::Work onDone, bool quiet) {
    return runJob(title, own::Claims{}, std::move(work), std::move(onDone), quiet);
}

// Wraps onDone and the toast into one completion and hands it to own::startJob with the claims.
// The title is used twice, for the job and as the start of the toast text.
std::shared_ptr<Job> App::runJob(const std::string& title, own::Claims claims, JobManager::Work work,
                                 JobManager::Work onDone, bool quiet) {
    // The completion runs on the UI thread later; it finds the App then, so a
    // job that outlives its App (tests, shut-down) toasts nowhere.
    auto done = app::jobs::completion(title, std::move(onDone), quiet, [](const std::string& text, int kind) {
        if (App* app = App::instance()) app->toast(text, kind);
    });
    return own::startJob(title, std::move(claims), std::move(work), std::move(done));
}

void App::drawJobs() {
    if (!jobsPanelOpen) return;
    // These shared pointers keep every listed job alive until the function returns, so the
    // addresses kept as row ids stay valid while the rows are drawn.
    const auto list = JobManager::instance().jobs();
    const auto rows = app::jobs::rows(list);
    const ui::Palette& pal = ui::palette();
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    using ui::scaled;

    // Beside the sidebar's bottom, as wide as the window leaves and never taller
    // than it: the header with the close button stays put, the rows scroll.
    const auto side = app::sidebar::layout(vp->WorkSize.x, vp->WorkSize.y, ui::uiScale(),
                                           Settings::instance().get("launcher_hidden_tabs"));
    const float margin = scaled(12);
    const float x = vp->WorkPos.x + scaled(side.width) + margin;
    // Example at scale 1 with a sidebar of 220 and the window at 0: x is 232, so a 600 wide window
    // leaves 600 - 12 - 232 = 356. At 400 only 156 would remain and the minimum of 160 wins.
    const float width = std::max(std::min(scaled(420), vp->WorkPos.x + vp->WorkSize.x - margin - x), scaled(160));
    const float maxHeight = vp->WorkSize.y - 2 * margin;
    // The pivot (0, 1) puts the panel's bottom left corner at this point, so it grows upwards as
    // rows are added.
    ImGui::SetNextWindowPos(ImVec2(x, vp->WorkPos.y + vp->WorkSize.y - margin), ImGuiCond_Always, ImVec2(0, 1));
    ImGui::SetNextWindowSize(ImVec2(width, 0), ImGuiCond_Always);
    // Height 0 above asks for a fit to the content; this limits that fit to maxHeight and pins the
    // width.
    ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0), ImVec2(width, maxHeight));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(scaled(16), scaled(14)));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, scaled(14));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, pal.card);
    ImGui::PushStyleColor(ImGuiCol_Border, pal.borderStrong);
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                   ImGuiWindowFlags_NoMove | ImGuiWindowFlags_AlwaysAutoResize;
    if (ImGui::Begin("##jobs", &jobsPanelOpen, flags)) {
        const float inner = ImGui::GetContentRegionAvail().x;
        const float closeSize = scaled(28);
        const std::string title = std::string(ui::icon::activity) + "  Задачи";
        ui::sectionTitle(title.c_str());
        ImGui::SameLine(ImGui::GetCursorStartPos().x + inner - closeSize);
        // Closing only clears the flag. The rest of this frame is still drawn, which keeps the
        // Begin/End and push/pop pairs balanced.
        if (ui::iconButton(ui::icon::x, "Закрыть", closeSize, ui::Ghost)) jobsPanelOpen = false;

        // the rows' height of the last frame: the child fits them up to what the window leaves
        ImGuiStorage* store = ImGui::GetStateStorage();
        const ImGuiID heightKey = ImGui::GetID("rows-height");
        // The cursor already counts the top padding and the header, so only the bottom padding is
        // added to get the height the rows cannot use.
        const float used = ImGui::GetCursorPosY() + ImGui::GetStyle().WindowPadding.y;
        const float room = std::max(maxHeight - used, scaled(40));
        // The first frame has no stored height and takes the whole room. Later, with a room of
        // 500, a stored 180 gives a child of 180 without a scrollbar, and 700 gives 500 with one.
        const float wanted = store->GetFloat(heightKey, room);
        ImGui::BeginChild("##rows", ImVec2(inner, std::min(wanted, room)), false,
                          wanted > room ? 0 : ImGuiWindowFlags_NoScrollbar);
        const float rowWidth = ImGui::GetContentRegionAvail().x;
        if (rows.empty()) ui::textMuted("%s", "Нет активных задач");
        for (const auto& r : rows) {
            // The cancel buttons share icon and label; the job's address in the ID stack keeps a
            // click on one from counting for another.
            ImGui::PushID(r.id);
            ImGui::Dummy(ImVec2(0, scaled(2)));
            const float cancelSize = scaled(24);
            const float titleWidth = r.cancellable ? rowWidth - cancelSize - scaled(8) : rowWidth;
            ui::pushFont(ui::fontSemibold, 0);
            ui::textClipped(r.title, titleWidth);
            ui::popFont();
            if (r.cancellable) {
                ImGui::SameLine(rowWidth - cancelSize);
                if (ui::iconButton(ui::icon::x, "Отменить", cancelSize, ui::Ghost))
                    for (const auto& j : list)
                        if (j.get() == r.id) j->cancel();
            }
            ui::pushFont(nullptr, 13.5f);
            if (r.danger || r.warning) {
                ImGui::PushStyleColor(ImGuiCol_Text, r.danger ? pal.danger : pal.warning);
                ImGui::PushTextWrapPos(0.0f);
                // Drawn unformatted, because a job's message may contain a percent sign that a
                // format call would interpret.
                ImGui::TextUnformatted(r.statusLine.c_str(), r.statusLine.c_str() + r.statusLine.size());
                ImGui::PopTextWrapPos();
                ImGui::PopStyleColor();
            } else {
                ui::textClipped(r.statusLine, rowWidth, pal.textMuted);
            }
            ui::popFont();
            if (r.showProgress) ui::progressBar(r.progress, ImVec2(-1, scaled(5)), r.indeterminate);
            ImGui::PopID();
        }
        // Measured inside the child, before EndChild returns the cursor to the panel. The position
        // includes the scroll offset, so it gives the full height of the rows; the spacing after
        // the last item is taken off.
        const float content = ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y;
        ImGui::EndChild();
        // Kept at 1 or more, since BeginChild reads a height of 0 as all the remaining space.
        store->SetFloat(heightKey, std::max(content, 1.0f));
    }
    // End is due even when Begin returned false, so it and the pops for two colours and three
    // style variables stand outside the if.
    ImGui::End();
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar(3);
}

} // namespace mc
