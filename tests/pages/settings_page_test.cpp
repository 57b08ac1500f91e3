// The settings page drawn headless with a windowless App: tabs, confirmations
// and their jobs, the reset that keeps what it must, the data-folder link and
// the protected AI key.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include <imgui_internal.h>

#include "app/app.h"
#include "app/dialog_runner.h"
#include "app/toast_queue.h"
#include "core/base/jobs.h"
#include "core/base/main_thread.h"
#include "core/files/atomic_write.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "core/files/settings.h"
#include "launch/game_session.h"
#include "online/ai_client.h"
#include "online/ai_key.h"
#include "pages/page_table.h"
#include "pages/settings_model.h"
#include "platform/file_dialogs.h"
#include "support/blank_pages.h"
#include "support/fake_desktop.h"
#include "support/fake_portal.h"
#include "support/fake_tray_host.h"
#include "support/scoped_env.h"
#include "support/test_env.h"
#include "support/ui/harness.h"
#include "ui/theme.h"

namespace mc {
namespace {

using namespace std::chrono_literals;

class SettingsPageTest : public ::testing::Test {
protected:
    test::TempDataDir data;
    std::optional<App> app;
    test::ui::Harness ui;
    test::ui::Harness::Draw draw = [this] { app->pages[PageSettings]->draw(*app); };

    void SetUp() override {
        ui.displaySize = ImVec2(1280, 2400);  // the longest section whole, without scrolling
        app.emplace(test::onlyPage(PageSettings, &makeSettingsPage));
        app->createPages(nullptr);
        app->pages[PageSettings]->onShow(*app);
        ui.frames(2, draw);
    }
    void TearDown() override {
        JobManager::instance().waitIdle(30s);
        drainMainThread();
        app.reset();
        drainMainThread();
        Settings::instance().resetKeeping({});
    }

    void openTab(const char* label) {
        ASSERT_TRUE(ui.clickLabel(label, draw)) << label;
        ui.frames(2, draw);
    }
    // The modal's button: drawn after the page body, so the last of its label.
    void confirm(const std::string& label) {
        ui.frames(3, draw);  // the modal opens and settles
        std::optional<test::ui::Widget> last;
        for (const auto& w : ui.widgets().lastFrame())
            if (w.label == label) last = w;
        ASSERT_TRUE(last) << label;
        ui.click(last->centre(), draw);
        ui.frames(2, draw);
    }
    bool toasted(const std::string& text) const {
        for (const auto& t : app->toasts)
            if (t.text == text) return true;
        return false;
    }
};

TEST_F(SettingsPageTest, TheDeveloperTabComesAndGoesWithTheLocalMode) {
    EXPECT_FALSE(ui.widgets().find("Разработчик"));
    EXPECT_TRUE(ui.widgets().find("Принудительный язык игры", "toggle"));

    Settings::instance().set<bool>("developer_mode_enabled", true);
    ui.frames(2, draw);
    openTab("Разработчик");
    ASSERT_TRUE(ui.clickLabel("Тест уведомления", draw));
    EXPECT_TRUE(toasted("Тестовое уведомление"));
    ASSERT_TRUE(ui.clickLabel("Тест вылета", draw));
    EXPECT_TRUE(app->crashOpen);
    EXPECT_EQ(app->crash.instanceName, "Test");

    // switched off while open: back to the first tab on the next frame
    Settings::instance().set<bool>("developer_mode_enabled", false);
    ui.frames(2, draw);
    EXPECT_FALSE(ui.widgets().find("Тест уведомления"));
    EXPECT_TRUE(ui.widgets().find("Принудительный язык игры", "toggle"));
}

TEST_F(SettingsPageTest, DependentRowsFollowTheirSwitch) {
    EXPECT_FALSE(ui.widgets().find("Возвращать лаунчер после выхода из игры", "toggle"));
    ASSERT_TRUE(ui.clickLabel("Скрывать лаунчер при запуске игры", draw));
    EXPECT_TRUE(Settings::instance().get<bool>("mc_hide_on_launch", false));
    ui.frames(2, draw);
    EXPECT_TRUE(ui.widgets().find("Возвращать лаунчер после выхода из игры", "toggle"));

    // a close with a network up hides to the tray only where there is one
    openTab("Система");
    ASSERT_TRUE(ui.clickLabel("Не выходить при закрытии, пока подключена сеть", draw));
    EXPECT_FALSE(Settings::instance().get<bool>("close_to_tray_lan", true));
    openTab("Minecraft");

    // an unknown stored language shows the first row and stays stored
    Settings::instance().set<std::string>("mc_launch_lang", "xx_yy");
    Settings::instance().set<bool>("mc_force_lang", true);
    ui.frames(2, draw);
    EXPECT_TRUE(ui.widgets().find("Русский", "combo"));
    EXPECT_EQ(Settings::instance().get<std::string>("mc_launch_lang", ""), "xx_yy");
}

TEST_F(SettingsPageTest, ClearingTheCacheAsksOnceAndCountsAgain) {
    test::writeTextFile(paths::cacheDir() / "icons" / "a.png", std::string(4096, 'x'));
    openTab("Система");
    ASSERT_TRUE(ui.clickLabel("Очистить", draw));
    ASSERT_TRUE(ui.clickLabel("Очистить", draw));  // the modal is already up
    confirm("Очистить");
    ASSERT_TRUE(test::drainMainUntil([&] { return toasted("Кэш очищен"); }, 30s));
    EXPECT_FALSE(std::filesystem::exists(paths::cacheDir() / "icons" / "a.png"));
    int jobs = 0;
    for (const auto& j : JobManager::instance().jobs()) jobs += j->title() == "Очистка кэша";
    EXPECT_EQ(jobs, 1);
}

TEST_F(SettingsPageTest, ResettingSettingsKeepsProfilesWindowAndServers) {
    auto& s = Settings::instance();
    s.set<std::string>("launcher_theme", "light");
    s.set<std::string>("launcher_accent", "red");
    s.set<std::string>("mc_profile_id", "p-1");
    s.set<int>("window_w", 1400);
    s.set("olvane_custom_servers", nlohmann::json::array({"mc.example.org"}));
    s.set<int>("download_threads", 8);
    app->applyTheme();
    ASSERT_FALSE(ui::palette().dark);

    openTab("Система");
    ASSERT_TRUE(ui.clickLabel("Сбросить все настройки…", draw));
    confirm("Сбросить");
    EXPECT_TRUE(toasted("Настройки сброшены"));
    EXPECT_EQ(s.get<std::string>("launcher_theme", "?"), "?");
    EXPECT_EQ(s.get<int>("download_threads", -1), -1);
    EXPECT_EQ(s.get<std::string>("mc_profile_id", ""), "p-1");
    EXPECT_EQ(s.get<int>("window_w", 0), 1400);
    EXPECT_EQ(s.get("olvane_custom_servers"), nlohmann::json::array({"mc.example.org"}));
    EXPECT_TRUE(ui::palette().dark);  // the theme is back at once
}

TEST_F(SettingsPageTest, VanillaIsNotResetUnderARunningGame) {
    auto game = std::make_shared<GameSession>();
    game->state = GameSession::Running;
    app->session = game;
    openTab("Система");
    ASSERT_TRUE(ui.clickLabel("Сбросить…", draw));
    confirm("Сбросить");
    EXPECT_TRUE(toasted("Сначала закройте игру"));
    for (const auto& j : JobManager::instance().jobs()) EXPECT_NE(j->title(), "Сброс Vanilla");
    game->state = GameSession::Exited;
}

TEST_F(SettingsPageTest, VanillaIsNotResetWhileAnyGameOrPreparationUsesTheGameFiles) {
    // an older game (not the App's newest) and a launch being prepared both hold the game files
    for (const char* holder : {"Игра «Старая»", "Запуск Новая"}) {
        SCOPED_TRACE(holder);
        own::Hold held = own::tryTake({{own::instanceKey("old"), own::Use::Keep}, {own::kGameFiles, own::Use::Keep}},
                                      holder);
        openTab("Система");
        const auto button = ui.widgets().find("Сбросить…");
        ASSERT_TRUE(button);
        EXPECT_FALSE(button->enabled);
        ui.click(button->centre(), draw);
        ui.frames(3, draw);
        EXPECT_FALSE(ui.widgets().find("Сбросить Vanilla?")) << "no confirmation opens";
        for (const auto& j : JobManager::instance().jobs()) EXPECT_NE(j->title(), "Сброс Vanilla");

        held.release();
        ui.frames(2, draw);
        EXPECT_TRUE(ui.widgets().find("Сбросить…")->enabled);
    }
}

// The bubbles' speed, kept as it is shown (one decimal): the arrows move it a
// tenth per press once Space gives them the slider, and Ctrl+click takes a
// typed value with the decimal comma.
TEST_F(SettingsPageTest, TheBubbleSpeedMovesByKeyboardAndTakesATypedValue) {
    ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;  // as the App's window sets it
    openTab("Интерфейс");
    auto speedSlider = [&] {  // the last slider of the tab, under "Скорость"
        std::optional<test::ui::Widget> last;
        for (const auto& w : ui.widgets().lastFrame())
            if (w.kind == "slider") last = w;
        return last;
    };
    const auto slider = speedSlider();
    ASSERT_TRUE(slider);
    auto speed = [] { return Settings::instance().get<float>("launcher_balloons_speed", 1.0f); };

    ui.click(slider->centre(), draw, true);
    ui.type("2,5", draw);
    ui.key(257, draw);  // Enter
    ui.frames(2, draw);
    EXPECT_FLOAT_EQ(speed(), 2.5f);

    // a click leaves the keyboard focus on the slider, hidden until an arrow shows it
    ui.click(slider->centre(), draw);
    const float clicked = speed();
    ui.key(262, draw);  // Right: shows the focus
    ui.key(32, draw);   // Space: the arrows move the slider
    ui.key(262, draw);
    EXPECT_NEAR(speed(), clicked + 0.1f, 1e-4f);
    ui.key(262, draw);
    EXPECT_NEAR(speed(), clicked + 0.2f, 1e-4f);
    ui.key(263, draw);  // Left
    EXPECT_NEAR(speed(), clicked + 0.1f, 1e-4f);
}

TEST_F(SettingsPageTest, TheDefaultFolderLinkShowsOnlyWithALocationFile) {
    // the location file sits beside the default data folder, in $HOME
    test::TempDir home;
    const std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home.path().c_str(), 1);
    struct Restore {
        std::string value;
        ~Restore() { value.empty() ? ::unsetenv("HOME") : ::setenv("HOME", value.c_str(), 1); }
    } restore{oldHome};
    openTab("Система");
    EXPECT_FALSE(ui.widgets().find("Вернуть папку по умолчанию"));
    test::writeTextFile(paths::locationFile(), util::pathToUtf8(data.path() / "elsewhere"));
    ui.frames(2, draw);
    ASSERT_TRUE(ui.clickLabel("Вернуть папку по умолчанию", draw));
    EXPECT_FALSE(std::filesystem::exists(paths::locationFile()));
    EXPECT_TRUE(toasted("После перезапуска будет использована стандартная папка"));
}

TEST_F(SettingsPageTest, MovingTheDataFolderWithoutAnyDialogSaysWhyAndGoesOn) {
    // no portal (no session bus) and no dialog program on PATH
    test::TempDir empty;
    test::ScopedEnv path{"PATH", empty.path().string()};
    test::ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (empty.path() / "no-bus").string()};
    openTab("Система");
    ASSERT_TRUE(ui.clickLabel("Переместить…", draw));
    ASSERT_TRUE(test::drainMainUntil([&] { return !app::dialogs::anyOpen(); }));
    EXPECT_TRUE(toasted(platform::DialogUnavailable().what()));
    EXPECT_FALSE(std::filesystem::exists(paths::locationFile()));
}

// The folder dialog runs beside the window: frames go on while the user takes
// nine seconds in it, a second click opens no second dialog, and the move's
// toast then ages from the frame that first shows it.
TEST_F(SettingsPageTest, TheFolderDialogLeavesTheWindowDrawingAndItsToastIsSeen) {
    test::TempDir home;
    test::ScopedEnv homeEnv{"HOME", home.path().string()};  // the location file goes beside the default folder
    const std::filesystem::path target = home / "новая папка";
    test::FakeDesktop desk;
    const auto withToasts = [&] {
        draw();
        app->drawToasts();
    };
    openTab("Система");
    desk.holdNext();
    ASSERT_TRUE(ui.clickLabel("Переместить…", withToasts));
    ASSERT_TRUE(test::drainMainUntil([&] { return desk.dialogRuns() == 1; }));
    ui.dt = 0.5f;
    for (int i = 0; i < 18; ++i) {
        drainMainThread();
        ui.frame(withToasts);
    }
    EXPECT_TRUE(app::dialogs::isOpen("Новая папка данных лаунчера"));
    ASSERT_TRUE(ui.clickLabel("Переместить…", withToasts));

    ASSERT_TRUE(desk.release(util::pathToUtf8(target)));
    ASSERT_TRUE(test::drainMainUntil([&] { return !app::dialogs::anyOpen(); }));
    EXPECT_EQ(desk.dialogRuns(), 1) << "the second click opened another dialog";
    EXPECT_EQ(util::readFile(paths::locationFile()).value_or(""), util::pathToUtf8(target));
    ASSERT_EQ(app->toasts.size(), 1u);
    EXPECT_EQ(app->toasts.back().kind, 1);

    // visible (drawn at full strength) until just before its four seconds end, then gone
    const auto visible = [&] {
        const auto cards = app::toasts::layout(app->toasts, ImGui::GetTime(), 1280, 800, 1.0f,
                                               [](const std::string&, float) { return app::toasts::TextSize{100, 20}; });
        return !cards.empty() && cards.front().alpha > 0.99f;
    };
    ui.frame(withToasts);  // first shown here
    for (int i = 0; i < 7; ++i) {
        ui.frame(withToasts);
        EXPECT_TRUE(visible()) << "at " << (i + 1) * 0.5 << " s";
    }
    ui.frames(2, withToasts);
    EXPECT_FALSE(visible());
}

TEST_F(SettingsPageTest, TheAiKeyIsStoredTrimmedAndProtected) {
    openTab("ИИ");
    EXPECT_TRUE(ui.widgets().find("Показать", "iconButton"));  // masked at first
    ASSERT_TRUE(ui.clickLabel("Вставьте ключ…", draw));
    ui.type("  sk-test-123 ", draw);
    EXPECT_EQ(ai::apiKey(), "sk-test-123");
    EXPECT_NE(Settings::instance().get<std::string>("olvane_ai_key", ""), "sk-test-123");
    ASSERT_TRUE(ui.clickLabel("Показать", draw));
    ui.frames(1, draw);
    EXPECT_TRUE(ui.widgets().find("Скрыть", "iconButton"));
}

// Where the window goes while a game runs is said as it is on this desktop:
// the tray where a host shows one, else the taskbar.
TEST_F(SettingsPageTest, TheHideOnLaunchHintSaysWhereTheWindowGoes) {
    std::string drawn;
    const test::ui::Harness::Draw logged = [&] {
        ImGui::LogToBuffer();
        app->pages[PageSettings]->draw(*app);
        drawn = GImGui->LogBuffer.c_str();
        ImGui::LogFinish();
    };
    const auto says = [&](const char* text) {
        return ui.framesUntil([&] { return drawn.find(text) != std::string::npos; }, logged);
    };
    test::SessionBus bus;  // a desktop without a tray host, as under Xvfb
    app->pages[PageSettings]->onShow(*app);
    EXPECT_TRUE(says("Окно свернётся в панель задач, пока вы играете: трей здесь недоступен."));
    test::FakeTrayHost host;
    app->pages[PageSettings]->onShow(*app);
    EXPECT_TRUE(says("Окно свернётся в трей, пока вы играете."));
}

// The AI log's view: its text's height, 0 when the view is not drawn.
float aiLogHeight() {
    for (ImGuiWindow* w : GImGui->Windows)
        if (w->Active && std::strstr(w->Name, "##ailogv")) return w->ContentSize.y;
    return 0;
}

// The log is read on the pool once when its section opens and on "Обновить",
// not again every frame while it is empty or missing.
TEST_F(SettingsPageTest, TheAiLogIsReadWhenItsSectionOpensAndOnRefresh) {
    std::string lines;
    for (int i = 0; i < 60; ++i) lines += "[01.01.2026 10:00] request failed " + std::to_string(i) + "\n";
    ASSERT_TRUE(util::writeFileAtomic(ai::errorLogPath(), lines));
    const auto settle = [&](bool wantText) {
        for (int i = 0; i < 1000; ++i) {
            drainMainThread();
            ui.frames(1, draw);
            if ((aiLogHeight() > 300) == wantText) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    openTab("ИИ");
    ASSERT_TRUE(settle(true)) << "read when the section opened";

    EXPECT_FALSE(ui.widgets().find(pages::settings::kEmptyLog));
    ASSERT_TRUE(util::writeFileAtomic(ai::errorLogPath(), ""));
    ASSERT_TRUE(ui.clickLabel("Обновить", draw));
    ASSERT_TRUE(settle(false)) << "read again on refresh";
    // an empty log is said, not a blank box
    EXPECT_TRUE(ui.framesUntil([&] { return ui.widgets().find(pages::settings::kEmptyLog).has_value(); }, draw));

    // empty now: the file is not read again frame after frame
    ASSERT_TRUE(util::writeFileAtomic(ai::errorLogPath(), lines));
    for (int i = 0; i < 20; ++i) {
        drainMainThread();
        ui.frames(1, draw);
    }
    EXPECT_LT(aiLogHeight(), 300);

    openTab("Minecraft");
    openTab("ИИ");
    EXPECT_TRUE(settle(true)) << "read again when the section opened again";
}

} // namespace
} // namespace mc
