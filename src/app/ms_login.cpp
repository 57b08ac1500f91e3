/*
 * Runs one sign-in attempt at a time around a shared MsState record. The first open frame makes
 * the record and starts a job; signIn fills in the code and page address and then waits for the
 * user, while each frame copies the texts and shows the error, the code or a connecting spinner.
 * finished stores an error or closes the dialog. Once closed, the next draw call cancels a running
 * job and drops the record, so reopening starts afresh.
 */
#include "app/ms_login.h"

#include <imgui.h>

#include "accounts/ms_device_code.h"
#include "accounts/ms_session.h"
#include "app/app.h"
#include "core/base/main_thread.h"
#include "core/base/system.h"
#include "platform/window.h"
#include "ui/fonts.h"
#include "ui/lucide_icons.h"
#include "ui/motion.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace mc::common {

namespace {

// The sign-in under way; UI thread only.
std::shared_ptr<MsState> g_state;

void signIn(const std::shared_ptr<MsState>& state, Job& job) {
    job.setStatus("Получение кода…");
    DeviceCode code = auth::startDeviceCode();
    {
        // The lock covers just the two assignments. Holding it through the polling below would
        // stall the dialog, which takes the same mutex every frame.
        std::lock_guard lock(state->mutex);
        state->userCode = code.userCode;
        state->verificationUri = code.verificationUri;
    }
    wakeMainThread();  // the code shows without waiting for input
    job.setStatus("Ожидание входа в браузере…");
    const MsLoginResult result = auth::pollDeviceCode(code, job.cancelToken());
    // Once signed in, the profile is kept even when the dialog was closed meanwhile.
    auth::storeSignIn(result);
}

void finished(const std::shared_ptr<MsState>& state, Job& job) {
    std::lock_guard lock(state->mutex);
    // Any other end state, such as a cancelled job, sets no error and shows no toast.
    if (job.state() == JobState::Failed) {
        state->error = job.message();
    } else if (job.state() == JobState::Done) {
        if (App* app = App::instance()) {
            app->toast("Вход выполнен", 1);
            app->msLoginOpen = false;
        }
    }
    if (App* app = App::instance()) app->requestFrames(3);
}

void start() {
    auto state = std::make_shared<MsState>();
    // Both callbacks capture the record themselves, so resetting g_state while the job runs leaves
    // them a valid one to write to.
    g_state = state;
    state->job = JobManager::instance().start(
        "Вход Microsoft", [state](Job& job) { signIn(state, job); },
        [state](Job& job) { finished(state, job); });
}

void codeBox(const std::string& code) {
    const ui::Palette& pal = ui::palette();
    ui::pushFont(ui::fontBold, 33);
    const ImVec2 size = ImGui::CalcTextSize(code.c_str(), code.c_str() + code.size());
    const float w = ImGui::GetContentRegionAvail().x;
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(p, ImVec2(p.x + w, p.y + size.y + ui::scaled(24)), ui::colorU32(pal.accentSoft, 1.0f),
                      ui::scaled(12));
    dl->AddText(ImVec2(p.x + (w - size.x) * 0.5f, p.y + ui::scaled(12)), ui::colorU32(pal.text),
                code.c_str(), code.c_str() + code.size());
    ui::popFont();
    // The box is the text height plus 24, 12 above and 12 below; moving down by 32 leaves a gap of
    // 8 under it.
    ImGui::SetCursorScreenPos(ImVec2(p.x, p.y + size.y + ui::scaled(32)));
}

} // namespace

void drawMicrosoftLogin(App& app, bool* open) {
    if (!*open) {
        // A job that has already ended is not cancelled, so closing after a success just drops the
        // record.
        if (g_state && g_state->job && g_state->job->running()) g_state->job->cancel();
        g_state.reset();
        return;
    }
    // A failed attempt keeps its record, so it is not restarted on each frame; only a reset of
    // g_state leads here again.
    if (!g_state) start();
    if (!ui::beginModal("##mslogin", open, ImVec2(ui::scaled(460), 0))) return;
    // Kept for the frame: "Повторить" may drop the record below.
    const std::shared_ptr<MsState> state = g_state;

    // Copied so that the mutex is not held while drawing; the job may change the record during the
    // frame.
    std::string code, uri, error;
    {
        std::lock_guard lock(state->mutex);
        code = state->userCode;
        uri = state->verificationUri;
        error = state->error;
    }
    const ui::Palette& pal = ui::palette();
    ui::pushFont(ui::fontBold, 20);
    ImGui::TextUnformatted("Вход через Microsoft");
    ui::popFont();
    ImGui::Dummy(ImVec2(0, ui::scaled(4)));

    // Tested before the code because a failure does not clear userCode: when the wait fails after
    // the code was shown, both texts are set.
    if (!error.empty()) {
        ImGui::PushStyleColor(ImGuiCol_Text, pal.danger);
        ImGui::PushTextWrapPos(0.0f);
        ImGui::TextUnformatted(error.c_str(), error.c_str() + error.size());
        ImGui::PopTextWrapPos();
        ImGui::PopStyleColor();
        ImGui::Dummy(ImVec2(0, ui::scaled(8)));
        // the next frame makes a new record and a new job
        if (ui::button("Повторить", ui::Primary)) g_state.reset();
        ImGui::SameLine();
        if (ui::button("Закрыть", ui::Ghost)) *open = false;
    } else if (!code.empty()) {
        ui::textMutedWrapped(
            "1. Откройте страницу входа Microsoft\n2. Введите код ниже и войдите в аккаунт с купленной Minecraft");
        ImGui::Dummy(ImVec2(0, ui::scaled(8)));
        codeBox(code);
        if (ui::button("Открыть страницу входа", ui::Primary, ImVec2(0, 0), ui::icon::external_link)) {
            // The code is put on the clipboard before the browser opens, so the user can paste it
            // there at once.
            if (app.window) platform::setClipboardText(app.window, code);
            else ImGui::SetClipboardText(code.c_str());
            util::openUrl(uri);
        }
        ImGui::SameLine();
        if (ui::button("Копировать код", ui::Outline, ImVec2(0, 0), ui::icon::copy)) {
            ImGui::SetClipboardText(code.c_str());
            app.toast("Код скопирован", 1);
        }
        ImGui::Dummy(ImVec2(0, ui::scaled(6)));
        ui::spinner(ui::scaled(7), ui::scaled(2), ui::colorU32(pal.accent));
        ImGui::SameLine();
        ui::textMuted("Ожидание подтверждения… (%s)", uri.c_str());
        ImGui::Dummy(ImVec2(0, ui::scaled(4)));
        // Clearing the flag is enough: the next call sees it and cancels the job.
        if (ui::button("Отмена", ui::Ghost)) *open = false;
    } else {
        ui::spinner(ui::scaled(10), 2.5f, ui::colorU32(pal.accent));
        ImGui::SameLine();
        ui::textMuted("%s", "Подключение к Microsoft…");
    }
    ui::endModal();
}

} // namespace mc::common
