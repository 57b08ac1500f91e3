// The dialogs that belong to the App rather than to a page, so they show over
// any page: the game's crash, the update offer (with the check that fills it)
// and the Microsoft sign-in.

#include "app/app.h"
#include "app/desktop_open.h"
#include "app/ms_login.h"
#include "app/startup_notice.h"
#include "core/base/main_thread.h"
#include "core/base/system.h"
#include "core/files/settings.h"
#include "online/backend_url.h"
#include "ui/fonts.h"
#include "ui/lucide_icons.h"
#include "ui/motion.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace mc {

namespace {

// A null job counts as not running, so callers need no check of their own before the first
// download was started.
bool updateJobRunning(const std::shared_ptr<Job>& job) { return job && job->state() == JobState::Running; }

} // namespace

// The record is copied, so drawGlobalModals can read it on later frames. A second crash while the
// dialog is open replaces what it shows.
void App::showCrash(const CrashInfo& info) {
    crash = info;
    crashOpen = true;
    requestFrames(3);
}

// The job only fetches; its result goes back through postToMain, so the App's dialog state is
// changed on the main thread. An offer opens the dialog whoever asked, while "no update" and "no
// answer" are told only when userAsked is true.
void App::checkUpdates(bool userAsked) {
    runJob(
        "Проверка обновлений",
        [userAsked](Job&) {
            std::optional<updater::UpdateInfo> offer;
            // Only FeedUnavailable is handled here; another exception leaves the job body. The
            // message is copied into the posted task because e may be gone by the time that task
            // runs.
            try {
                offer = updater::fetchUpdateInfo();
            } catch (const updater::FeedUnavailable& e) {
                // no answer is no news: said only to a user who asked
                if (userAsked)
                    postToMain([text = std::string(e.what())] {
                        if (App* app = App::instance()) app->toast(text, 3);
                    });
                // Ends the job here, so a feed that did not answer is not reported as "У вас
                // последняя версия" below.
                return;
            }
            // The task owns its offer, as the job's locals may be gone when it runs. The App is
            // looked up then instead of being captured, since it may no longer exist.
            postToMain([offer = std::move(offer), userAsked] {
                App* app = App::instance();
                if (!app) return;
                if (offer) {
                    app->update = offer;
                    app->updateOpen = true;
                    app->requestFrames(3);
                } else if (userAsked) {
                    app->toast("У вас последняя версия", 1);
                }
            });
        },
        {}, !userAsked);
}

// Each dialog is drawn from the App's own fields, so other code opens one by filling its data and
// setting its flag, and the closing buttons only clear that flag.
void App::drawGlobalModals() {
    const ui::Palette& pal = ui::palette();

    if (ui::beginModal("##crash", &crashOpen, ImVec2(ui::scaled(560), 0))) {
        ui::textColored(ui::icon::bug, pal.danger, 26);
        ImGui::SameLine();
        ImGui::BeginGroup();
        ui::pushFont(ui::fontBold, 19);
        ImGui::TextUnformatted("Игра завершилась с ошибкой");
        ui::popFont();
        ui::textMuted("Сборка: %s  •  код выхода %d", crash.instanceName.c_str(), crash.exitCode);
        ImGui::EndGroup();
        ImGui::Dummy(ImVec2(0, ui::scaled(6)));
        // The colour is pushed before BeginChild, which paints the background. EndChild is called
        // whatever BeginChild returned, as ImGui requires.
        ImGui::PushStyleColor(ImGuiCol_ChildBg, pal.input);
        ImGui::BeginChild("##crashtxt", ImVec2(-1, ui::scaled(220)), false);
        ui::pushFont(nullptr, 13);
        // The log is printed as it is: a percent sign in it is not read as a format, and the end
        // pointer spares a search for the terminator.
        ImGui::TextUnformatted(crash.logExcerpt.c_str(), crash.logExcerpt.c_str() + crash.logExcerpt.size());
        ui::popFont();
        ImGui::EndChild();
        ImGui::PopStyleColor();
        ImGui::Dummy(ImVec2(0, ui::scaled(6)));
        if (ui::button("Анализ ИИ", ui::Primary, ImVec2(0, 0), ui::icon::sparkles)) {
            crashOpen = false;
            // The path is stored before navigate, so it is already set when the crash page opens.
            Settings::instance().set<std::string>("crash_focus", crash.relativePath);
            navigate(PageCrashes);
        }
        ImGui::SameLine();
        if (ui::button("Открыть лог", ui::Outline, ImVec2(0, 0), ui::icon::file_text))
            app::openInDesktop(crash.file);
        ImGui::SameLine();
        if (ui::button("Закрыть", ui::Ghost)) crashOpen = false;
        ui::endModal();
    }

    // update is tested first because the body dereferences it; without an offer the modal is not
    // even begun.
    if (update && ui::beginModal("##update", &updateOpen, ImVec2(ui::scaled(480), 0))) {
        const updater::UpdateInfo& offer = *update;
        ui::textColored(ui::icon::cloud_download, pal.accentText, 26);
        ImGui::SameLine();
        ImGui::BeginGroup();
        ui::pushFont(ui::fontBold, 19);
        ImGui::Text("%s %s", offer.toStable ? "Переход на версию" : "Доступно обновление", offer.version.c_str());
        ui::popFont();
        ui::textMuted("Текущая версия: %s  •  канал: %s", updater::kVersion, offer.channel.c_str());
        ImGui::EndGroup();
        if (!offer.notes.empty()) {
            ImGui::Dummy(ImVec2(0, ui::scaled(4)));
            ui::textMutedWrapped(offer.notes);
        }
        ImGui::Dummy(ImVec2(0, ui::scaled(8)));
        if (updateJobRunning(updateJob)) {
            const std::string status = updateJob->status();
            ui::textMuted("%s", status.c_str());
            const float progress = updateJob->progress();
            // A negative progress means the share is not known: 0.4 passes false as the last
            // argument, -1 passes true.
            ui::progressBar(progress, ImVec2(-1, ui::scaled(6)), progress < 0);
        } else {
            // The reason of a failed download stays above the button, which is drawn again.
            // Pressing it for another try replaces updateJob, and the old message goes with it.
            if (updateJob && updateJob->state() == JobState::Failed) {
                const std::string message = updateJob->message();
                ImGui::PushStyleColor(ImGuiCol_Text, pal.danger);
                // TextUnformatted does not wrap by itself; position 0 wraps at the right edge of
                // the window.
                ImGui::PushTextWrapPos(0.0f);
                ImGui::TextUnformatted(message.c_str(), message.c_str() + message.size());
                ImGui::PopTextWrapPos();
                ImGui::PopStyleColor();
            }
            // Read once for both the label and the action, so "Обновить" goes with the download
            // job and "Скачать" with opening the site.
            const bool installed = updater::isInstalled();
            if (ui::button(installed ? "Обновить" : "Скачать", ui::Primary, ImVec2(ui::scaled(140), 0),
                           ui::icon::download)) {
                if (installed) {
                    // The capture copies the whole offer: here the name refers to the App's own
                    // record, which a later check may replace while the job runs.
                    updateJob = JobManager::instance().start("Обновление лаунчера", [offer](Job& job) {
                        updater::downloadAndApply(offer, job.progressCallback(), job.cancelToken());
                    });
                } else {
                    app::openLinkInDesktop(backend::baseUrl());
                }
            }
            if (!offer.mandatory) {
                ImGui::SameLine();
                if (ui::button("Позже", ui::Ghost)) updateOpen = false;
            }
        }
        ui::endModal();
    }
    // A mandatory offer comes back the frame after it was closed, unless it is being downloaded.
    if (update && update->mandatory && !updateOpen && !updateJobRunning(updateJob)) updateOpen = true;

    common::drawMicrosoftLogin(*this, &msLoginOpen);
    app::drawStartupNotice(*this);
}

} // namespace mc
