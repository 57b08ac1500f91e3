/*
 * Shows that a data folder cannot be used and lets the user check it again, in two settings. With
 * an App on the default folder, drawStartupNotice draws a modal over it, and a retry that succeeds
 * asks the App to quit and restart. Without an App, runFolderRefusalWindow sets up its own GLFW
 * window and ImGui context and loops over drawFolderRefusal until a choice ends it. In both, a
 * failed check rewrites the notice in place, and the next frame drawn shows the new text.
 */
#include "app/startup_notice.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include "app/app.h"
#include "core/base/log.h"
#include "core/base/system.h"
#include "core/base/text.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "instances/data_location.h"
#include "platform/window.h"
#include "ui/fonts.h"
#include "ui/lucide_icons.h"
#include "ui/motion.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace mc::app {

namespace startup_notice {

// Leaves the notice untouched when the location check passes; closing the dialog and restarting is
// left to the caller. On failure folder and reason both come from the new check, so they describe
// the same problem.
bool retry(StartupNotice& notice) {
    std::optional<paths::LocationProblem> problem = paths::recheckLocation();
    if (!problem) {
        log::info("paths", "The data folder {} is usable now; starting again", util::pathToUtf8(notice.folder));
        return true;
    }
    notice.folder = problem->folder;
    notice.reason = problem->reason;
    // each retry reads differently, so a second one is seen to have run
    ++notice.retries;
    notice.status = "Проверено снова в " + util::formatClock(util::nowMs()) + " (" + std::to_string(notice.retries) +
                    "): папка всё ещё недоступна.";
    return false;
}

FolderRefusalNotice refusalNotice(const std::filesystem::path& folder, const paths::FolderCheck& check) {
    return FolderRefusalNotice{folder, paths::refusalText(check), paths::fixCommand(check), {}, 0};
}

// Runs paths::init again, after which dataDir can be read if it succeeds. The attempt is counted
// first, so the status line carries its number: the first failed retry shows 1.
bool recheckRefused(FolderRefusalNotice& notice) {
    ++notice.retries;
    if (paths::init()) {
        log::info("paths", "The data folder {} is usable now", util::pathToUtf8(paths::dataDir()));
        return true;
    }
    // Without a recorded refusal the earlier reason and command stay, and of the texts shown only
    // the status line changes.
    if (const auto& refused = paths::defaultFolderRefusal()) {
        notice.reason = paths::refusalText(*refused);
        notice.command = paths::fixCommand(*refused);
    }
    notice.status = "Проверено ещё раз (" + std::to_string(notice.retries) + "): папка всё ещё недоступна.";
    return false;
}

// The empty path is what drops the stored location. This run already uses the default folder, so
// closing the dialog is enough and no restart is asked for.
void keepDefault(StartupNotice& notice) {
    paths::setDataDirLocation({});
    log::info("paths", "Location file removed: the default data folder stays");
    notice.open = false;
}

} // namespace startup_notice

namespace {

// The warning glyph and title both folder windows open with.
void drawFolderTitle(const ui::Palette& pal) {
    ui::textColored(ui::icon::triangle_alert, pal.warning, 26);
    ImGui::SameLine();
    ui::pushFont(ui::fontBold, 19);
    ImGui::TextUnformatted("Папка данных недоступна");
    ui::popFont();
    ImGui::Dummy(ImVec2(0, ui::scaled(4)));
}

} // namespace

void drawStartupNotice(App& app) {
    if (!app.startupNotice) return;
    StartupNotice& notice = *app.startupNotice;
    const ui::Palette& pal = ui::palette();
    if (!ui::beginModal("##datafolder", &notice.open, ImVec2(ui::scaled(560), 0))) return;
    drawFolderTitle(pal);
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted("Лаунчер открыт с папкой по умолчанию: выбранную папку данных сейчас использовать нельзя.");
    ImGui::PopTextWrapPos();
    ImGui::Dummy(ImVec2(0, ui::scaled(4)));
    // the paths are what the user has to find: wrapped whole, never cut
    ImGui::PushTextWrapPos(0.0f);
    const std::string folder = util::pathToUtf8(notice.folder);
    ImGui::TextUnformatted(folder.c_str(), folder.c_str() + folder.size());
    ImGui::PopTextWrapPos();
    ImGui::PushStyleColor(ImGuiCol_Text, pal.danger);
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(notice.reason.c_str(), notice.reason.c_str() + notice.reason.size());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    ImGui::Dummy(ImVec2(0, ui::scaled(4)));
    ui::textMutedWrapped("Папка по умолчанию: " + util::pathToUtf8(notice.defaultFolder));
    if (!notice.status.empty()) ui::textMutedWrapped(notice.status);
    ImGui::Dummy(ImVec2(0, ui::scaled(8)));
    if (ui::button("Повторить", ui::Primary, ImVec2(0, 0), ui::icon::refresh_cw)) {
        if (startup_notice::retry(notice)) {
            notice.open = false;
            // quitRequested ends this run and restartRequested asks for a new one: the folder is
            // changed by starting again, not under a running App.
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

// Draws into the current ImGui window and returns the choice made in this frame. A failed retry
// gives None, like a frame without a click, but with the notice changed. The clipboard is reached
// through copy, so no window handle is needed here; with an empty copy the button does nothing.
RefusalChoice drawFolderRefusal(FolderRefusalNotice& notice, const std::function<void(const std::string&)>& copy) {
    const ui::Palette& pal = ui::palette();
    RefusalChoice choice = RefusalChoice::None;
    drawFolderTitle(pal);
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted("Лаунчер не запущен: его папку данных сейчас использовать нельзя.");
    ImGui::TextUnformatted(util::pathToUtf8(notice.folder).c_str());
    ImGui::PushStyleColor(ImGuiCol_Text, pal.danger);
    ImGui::TextUnformatted(notice.reason.c_str(), notice.reason.c_str() + notice.reason.size());
    ImGui::PopStyleColor();
    ImGui::PopTextWrapPos();
    if (!notice.command.empty()) {
        ImGui::Dummy(ImVec2(0, ui::scaled(4)));
        ui::textMutedWrapped("Выполните в терминале и нажмите «Повторить»:");
        ui::pushFont(ui::fontMono, 14);
        ImGui::PushTextWrapPos(0.0f);
        ImGui::TextUnformatted(notice.command.c_str());
        ImGui::PopTextWrapPos();
        ui::popFont();
    }
    if (!notice.status.empty()) ui::textMutedWrapped(notice.status);
    ImGui::Dummy(ImVec2(0, ui::scaled(8)));
    // The check runs only in the frame the button is pressed, since && stops before it otherwise.
    // It may rewrite the notice, so the command test below already sees the new command, while the
    // reason and status drawn above change in the next frame.
    if (ui::button("Повторить", ui::Primary, ImVec2(0, 0), ui::icon::refresh_cw) &&
        (notice.recheck ? notice.recheck(notice) : startup_notice::recheckRefused(notice)))
        choice = RefusalChoice::Usable;
    if (!notice.command.empty()) {
        const char* label = "Скопировать команду";
        ui::sameLineOrWrap(ui::buttonWidth(label));
        if (ui::button(label, ui::Outline) && copy) copy(notice.command);
    }
    ui::sameLineOrWrap(ui::buttonWidth("Закрыть"));
    if (ui::button("Закрыть", ui::Ghost)) choice = RefusalChoice::Close;
    return choice;
}

RefusalOutcome runFolderRefusalWindow(FolderRefusalNotice notice) {
    if (!glfwInit()) return RefusalOutcome::NoWindow;
    // Calls glfwTerminate on each return below, after the explicit glfwDestroyWindow where a
    // window was made.
    struct Terminate {
        ~Terminate() { glfwTerminate(); }
    } terminate;
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
    GLFWwindow* window = glfwCreateWindow(640, 400, "Olvane Launcher", nullptr, nullptr);
    if (!window) return RefusalOutcome::NoWindow;
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);
    float cx = 1.0f, cy = 1.0f;
    glfwGetWindowContentScale(window, &cx, &cy);
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    // Without this ImGui would write its layout to an ini file in the working directory.
    ImGui::GetIO().IniFilename = nullptr;
    ui::buildFonts(*ImGui::GetIO().Fonts, cx);
    ImGui::GetIO().FontDefault = ui::fontRegular;
    ui::applyTheme("dark", "violet", cx);
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    // The first call lets the backend choose its GLSL version, the second tries 120. If both fail,
    // what was already set up is undone here; the OpenGL backend did not start and gets no
    // shutdown.
    if (!ImGui_ImplOpenGL3_Init(nullptr) && !ImGui_ImplOpenGL3_Init("#version 120")) {
        ImGui_ImplGlfw_Shutdown();
        ImGui::DestroyContext();
        glfwDestroyWindow(window);
        return RefusalOutcome::NoWindow;
    }
    RefusalOutcome outcome = RefusalOutcome::Closed;
    int frames = 3;  // ImGui settles its layout over the first frames
    while (!glfwWindowShouldClose(window)) {
        if (frames > 0) {
            --frames;
            glfwPollEvents();
        } else {
            // A timeout leads to the same redraw as an event, so an idle window still wakes about
            // once a second.
            glfwWaitEventsTimeout(1.0);
            frames = 2;  // an event: draw it and the frame after
        }
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        const ImGuiViewport* view = ImGui::GetMainViewport();
        ImGui::SetNextWindowPos(view->Pos);
        ImGui::SetNextWindowSize(view->Size);
        ImGui::Begin("##refused", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
        const RefusalChoice choice =
            drawFolderRefusal(notice, [window](const std::string& text) { platform::setClipboardText(window, text); });
        ImGui::End();
        ImGui::Render();
        int w = 0, h = 0;
        glfwGetFramebufferSize(window, &w, &h);
        glViewport(0, 0, w, h);
        const ImVec4 bg = ui::palette().bg;
        glClearColor(bg.x, bg.y, bg.z, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glfwSwapBuffers(window);
        // The choice is acted on after the frame is rendered and swapped, so no ImGui frame is
        // left half done.
        if (choice == RefusalChoice::Close) break;
        if (choice == RefusalChoice::Usable) {
            outcome = RefusalOutcome::Usable;
            break;
        }
    }
    // The backends go down before the ImGui context they are attached to, and the window goes last
    // because the OpenGL shutdown needs its context.
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    return outcome;
}

} // namespace mc::app
