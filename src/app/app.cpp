// The application object's logic that needs no window: pages, navigation,
// frame requests, theme and zoom. The window and the loop are in app_window.cpp.

#include "app/app.h"

#include <cmath>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "app/dialog_runner.h"
#include "app/frame_presenter.h"
#include "core/base/log.h"
#include "core/base/main_thread.h"
#include "core/files/save_failures.h"
#include "core/files/settings.h"
#include "instances/instance_store.h"
#include "launch/game_session.h"
#include "platform/file_dialogs.h"
#include "platform/window.h"
#include "ui/fonts.h"
#include "ui/motion.h"
#include "ui/theme.h"
#include "ui/ui_scale.h"

namespace mc {
namespace {

App* g_app = nullptr;

} // namespace

App::App(PageFactories pageFactories) : factories(pageFactories) {
    g_app = this;
    // A dialog that cannot be shown says why; it runs beside the window, so
    // the toast is queued on the UI thread.
    platform::setDialogErrorHandler([](const std::string& text) {
        log::warn("ui", "File dialog unavailable: {}", text);
        postToMain([text] {
            if (App* app = App::instance()) app->toast(text, 3);
        });
        wakeMainThread();
    });
    // A failed save of settings or profiles: said on the UI thread, once
    // while the same failure is still shown.
    savefail::setListener([](const std::string& text) {
        postToMain([text] {
            if (App* app = App::instance()) app->toastOnce(text, 3);
        });
        wakeMainThread();
    });
}

App::~App() {
    if (g_app == this) {
        app::dialogs::closeAll();
        g_app = nullptr;
        savefail::setListener({});
    }
}

App* App::instance() { return g_app; }

double App::now() const { return glfwReady ? glfwGetTime() : (ImGui::GetCurrentContext() ? ImGui::GetTime() : 0.0); }

void App::requestFrames(int n) { ui::requestFrames(n); }

// ---- pages and navigation ---------------------------------------------------

void App::createPages(const char* startPageEnv) {
    for (int i = 0; i < kPageCount; ++i) pages[static_cast<std::size_t>(i)] = factories[static_cast<std::size_t>(i)]();
    currentPage = startPageFor(startPageEnv);
    if (currentPage == PageDetails) {
        const auto all = InstanceStore::instance().list();
        if (!all.empty()) selectedInstanceId = all.front().id;
    }
    pages[static_cast<std::size_t>(currentPage)]->onShow(*this);
}

void App::navigate(int page) {
    if (page < 0 || page >= kPageCount) return;
    // The store takes the request other pages leave for it even when it is shown.
    if (page == currentPage && page != PageStore) return;
    currentPage = page;
    pages[static_cast<std::size_t>(page)]->onShow(*this);
    requestFrames(3);
}

void App::openInstance(const std::string& id) {
    selectedInstanceId = id;
    if (currentPage == PageDetails) return;
    currentPage = PageDetails;
    pages[PageDetails]->onShow(*this);
    requestFrames(3);
}

// ---- fonts, scale and theme -------------------------------------------------

namespace {

float storedZoom() { return Settings::instance().get<float>("launcher_ui_scale", 1.0f); }

} // namespace

void App::loadFonts() {
    float cx = 1.0f, cy = 1.0f;
    if (window) glfwGetWindowContentScale(window, &cx, &cy);
    ui::buildFonts(*ImGui::GetIO().Fonts, ui::effectiveUiScale(storedZoom(), cx));
}

void App::applyTheme() {
    float cx = 1.0f, cy = 1.0f;
    if (window) glfwGetWindowContentScale(window, &cx, &cy);
    uiScale = ui::effectiveUiScale(storedZoom(), cx);
    const auto& s = Settings::instance();
    ui::applyTheme(s.get<std::string>("launcher_theme", "dark"), s.get<std::string>("launcher_accent", "violet"),
                   uiScale);
    ui::setReducedMotion(s.get<bool>("low_power_ui", false));
    if (window) platform::setTitleBar(window, ui::palette().dark, ui::rgb24(ui::palette().sidebar));
    requestFrames(3);
}

void App::updateUiScale() {
    const ui::ScaleStep step = ui::stepUiScale(storedZoom(), ui::readScaleInput());
    if (!step.changed) return;
    // Stored on the 0.05 grid as a double, so the file says 1.05, not 1.0499999523.
    const double stored = step.next == 1.0f ? 1.0 : std::round(double(step.next) * 20.0) / 20.0;
    Settings::instance().set("launcher_ui_scale", nlohmann::json(stored));
    applyTheme();
    scaleChangedAt = now();
}

void App::drawScaleOverlay() { ui::drawScaleOverlay(storedZoom(), now() - scaleChangedAt); }

} // namespace mc
