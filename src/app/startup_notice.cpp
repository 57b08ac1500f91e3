#include "app/startup_notice.h"

#include "app/app.h"
#include "core/files.h"
#include "core/log.h"
#include "core/paths.h"
#include "instances/data_location.h"
#include "ui/fonts.h"
#include "ui/lucide_icons.h"
#include "ui/motion.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace mc::app {

namespace startup_notice {

bool retry(StartupNotice& notice) {
    std::optional<paths::LocationProblem> problem = paths::recheckLocation();
    if (!problem) {
        log::info("paths", "The data folder {} is usable now; starting again", util::pathToUtf8(notice.folder));
        return true;
    }
    notice.folder = problem->folder;
    notice.reason = problem->reason;
    notice.status = "Папка всё ещё недоступна.";
    return false;
}

void keepDefault(StartupNotice& notice) {
    paths::setDataDirLocation({});
    log::info("paths", "Location file removed: the default data folder stays");
    notice.open = false;
}

} // namespace startup_notice

void drawStartupNotice(App& app) {
    if (!app.startupNotice) return;
    StartupNotice& notice = *app.startupNotice;
    const ui::Palette& pal = ui::palette();
    if (!ui::beginModal("##datafolder", &notice.open, ImVec2(ui::scaled(560), 0))) return;
    const float width = ImGui::GetContentRegionAvail().x;
    ui::textColored(ui::icon::triangle_alert, pal.warning, 26);
    ImGui::SameLine();
    ui::pushFont(ui::fontBold, 19);
    ImGui::TextUnformatted("Папка данных недоступна");
    ui::popFont();
    ImGui::Dummy(ImVec2(0, ui::scaled(4)));
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted("Лаунчер открыт с папкой по умолчанию: выбранную папку данных сейчас использовать нельзя.");
    ImGui::PopTextWrapPos();
    ImGui::Dummy(ImVec2(0, ui::scaled(4)));
    ui::textClipped(util::pathToUtf8(notice.folder), width);
    ImGui::PushStyleColor(ImGuiCol_Text, pal.danger);
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(notice.reason.c_str(), notice.reason.c_str() + notice.reason.size());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    ImGui::Dummy(ImVec2(0, ui::scaled(4)));
    ui::textClipped("Папка по умолчанию: " + util::pathToUtf8(notice.defaultFolder), width, pal.textMuted);
    if (!notice.status.empty()) ui::textMutedWrapped(notice.status);
    ImGui::Dummy(ImVec2(0, ui::scaled(8)));
    if (ui::button("Повторить", ui::Primary, ImVec2(0, 0), ui::icon::refresh_cw)) {
        if (startup_notice::retry(notice)) {
            notice.open = false;
            app.restartRequested = true;
            app.quitRequested = true;
        }
        app.requestFrames(3);
    }
    const char* keep = "Оставить папку по умолчанию";
    ui::sameLineOrWrap(ui::buttonWidth(keep));
    if (ui::button(keep, ui::Outline)) {
        startup_notice::keepDefault(notice);
        app.toast("Лаунчер будет использовать папку по умолчанию", 0);
    }
    ui::endModal();
}

} // namespace mc::app
