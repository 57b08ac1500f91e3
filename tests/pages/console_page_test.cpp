// The console page drawn headless with a windowless App: a real stand-in game
// followed live and closed by force, filters and copy, the clear mark across
// the session picker, automatic scrolling, the context menu and saving.

#include <gtest/gtest.h>

#include <imgui_internal.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "app/app.h"
#include "app/dialog_runner.h"
#include "core/base/main_thread.h"
#include "core/base/system.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "launch/game_session.h"
#include "launch/launch_test_util.h"
#include "launch/session_registry.h"
#include "pages/page_table.h"
#include "support/blank_pages.h"
#include "support/fake_portal.h"
#include "support/stand_in_game.h"
#include "support/test_env.h"
#include "support/ui/harness.h"
#include "ui/motion.h"

namespace mc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Draws the console page frame by frame and checks it through what a user would get from it: the
// recorded widgets, the clipboard, the toasts and the scroll position of the log window. Sessions
// reach the page through the process-wide SessionRegistry, so a test adds one there, draws, and
// reads the last frame. The helper below makes a session that claims to run but has no process,
// which is enough where just lines and state matter; one test starts a real Java process instead.
// The registry outlives a test, so the fixture empties it after the App is gone.
std::shared_ptr<GameSession> fakeSession(const std::string& name, const std::string& version, int lines) {
    auto s = std::make_shared<GameSession>();
    s->instanceName = name;
    s->mcVersion = version;
    s->versionId = version;
    s->playerName = "Алекс";
    s->state = GameSession::Running;
    for (int i = 0; i < lines; ++i) s->appendLine({OutputInfo, name + " line " + std::to_string(i)});
    SessionRegistry::instance().add(s);
    return s;
}

class ConsolePageTest : public ::testing::Test {
protected:
    // Declared first, so it is built before the App and the harness and destroyed after them.
    test::LaunchEnv data;
    // Optional so that TearDown can destroy the App at a chosen moment, while the other members
    // still exist.
    std::optional<App> app;
    test::ui::Harness ui;
    // Looks up the page at each call, so it may be used only between the emplace in SetUp and the
    // reset in TearDown.
    test::ui::Harness::Draw draw = [this] { app->pages[PageConsole]->draw(*app); };

    void SetUp() override {
        app.emplace(test::onlyPage(PageConsole, &makeConsolePage));
        app->createPages(nullptr);
        app->navigate(PageConsole);
    }
    void TearDown() override {
        // The order matters: games are ended first, then the work they queued for the main thread
        // runs while the App still exists, and only then is the App destroyed. Clearing the
        // registry keeps this test's sessions out of the next one.
        test::endGames();
        drainMainThread();
        app.reset();
        SessionRegistry::instance().clear();
    }

    // The text the page reported as its status line.
    std::string status() const {
        // Takes the first text widget in drawing order, so it relies on the page drawing its
        // status before other text. With no text at all the result is an empty string.
        for (const auto& w : ui.widgets().lastFrame())
            if (w.kind == "text") return w.label;
        return {};
    }
    std::string copied() {
        // A fresh frame first, so that lines appended since the last draw count as visible. Toasts
        // are dropped so that a caller can count the ones this copy raised.
        ui.frame(draw);
        app->toasts.clear();
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns a string. If the button is missing, the old clipboard text is
        // returned.
        EXPECT_TRUE(ui.clickLabel("Скопировать видимые строки", draw));
        return ImGui::GetClipboardText();
    }
    ImGuiWindow* logWindow() const {
        // ImGui builds a child window's name from its parent's name, its own and an id, so the log
        // is searched by a part of the name. It exists only once a frame has drawn it.
        for (ImGuiWindow* w : ui.context()->Windows)
            if (std::string_view(w->Name).find("##log") != std::string_view::npos) return w;
        return nullptr;
    }
};

TEST_F(ConsolePageTest, NoSessionShowsOnlyTheEmptyState) {
    ui.frames(2, draw);
    EXPECT_FALSE(ui.widgets().find("Очистить"));
    EXPECT_EQ(status(), "");
}

TEST_F(ConsolePageTest, FollowsARealGameFiltersCopiesAndClosesIt) {
    const auto jdk = test::machineJava();
    if (!jdk) GTEST_SKIP() << "no JDK here";
    const fs::path jar = data.path() / "standin.jar";
    test::writeTextFile(jar, test::standInJar(*jdk));
    const fs::path gameDir = data.path() / "game";
    fs::create_directories(gameDir);

    auto game = std::make_shared<GameSession>();
    game->instanceName = "Стенд";
    game->mcVersion = "1.20.1";
    game->versionId = "fx-standin";
    game->playerName = "Алекс";
    game->gameDir = gameDir;
    Process::Options opt;
    opt.exe = jdk->home / "bin" / "java";
    // The hang mode keeps the process alive after its output, so there is still a game to close by
    // force later.
    opt.args = {"-Dstandin.mode=hang", "-cp", jar.string(), test::StandInVersion::kMainClass,
                "--gameDir",           gameDir.string(), "--username", "Алекс"};
    std::string error;
    ASSERT_TRUE(game->start(opt, &error)) << error;

    // the stand-in prints three lines, then hangs
    ASSERT_TRUE(test::drainMainUntil([&] {
        // Drawing inside the wait makes the page follow the output as it arrives, not just find it
        // complete at the end.
        ui.frame(draw);
        return game->revision.load() >= 3;
    }, 60s));
    ui.frames(2, draw);
    EXPECT_EQ(status(), "Стенд 1.20.1  •  Алекс  •  запущена  •  3 строки");
    EXPECT_FALSE(ui.widgets().find("##sess")) << "one session: no picker";
    ASSERT_TRUE(ui.widgets().find("Принудительно закрыть игру"));

    EXPECT_NE(copied().find("Setting user: Алекс\n"), std::string::npos);
    ASSERT_EQ(app->toasts.size(), 1u);
    EXPECT_EQ(app->toasts.back().text, "Скопировано строк: 3");

    ASSERT_TRUE(ui.clickLabel("Предупреждения", draw));
    const std::string warnings = copied();
    EXPECT_NE(warnings.find("Stand-in warning on stderr"), std::string::npos);
    // Each copied line ends in one newline, so a single newline means the other two lines were
    // filtered out.
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 1);
    ASSERT_TRUE(ui.clickLabel("Ошибки", draw));
    // Copying nothing replaces the warning left in the clipboard by the previous copy, and the
    // toast still reports a count of 0.
    EXPECT_EQ(copied(), "");
    EXPECT_EQ(app->toasts.back().text, "Скопировано строк: 0");

    // the text filter ignores case, Cyrillic capitals included
    ASSERT_TRUE(ui.clickLabel("Все", draw));
    // Clicking the hint gives the field the focus, and typing goes there. The level is back on
    // "Все" first, or the errors level would hide the line whatever the text filter does.
    ASSERT_TRUE(ui.clickLabel("Фильтр…", draw));
    ui.type("АЛЕКС", draw);
    EXPECT_EQ(copied(), std::string(game->lines(0)[0].text) + "\n");

    // force-close after a confirmation: the status tells the exit and the button goes
    ASSERT_TRUE(ui.clickLabel("Принудительно закрыть игру", draw));
    ui.frames(2, draw);
    // The first click may only open the question; the flag is set by the dialog's own button.
    EXPECT_FALSE(game->killed.load()) << "asks first";
    ASSERT_TRUE(ui.clickLabel("Закрыть", draw));
    EXPECT_TRUE(game->killed.load());
    ASSERT_TRUE(test::drainMainUntil([&] { return game->state.load() == GameSession::Exited; }, 30s));
    ui.frames(2, draw);
    // The count is of visible lines: the game printed three, but the text filter is still on and
    // lets one through.
    EXPECT_EQ(status(), "Стенд 1.20.1  •  Алекс  •  завершена  •  код выхода 1  •  1 строка");
    EXPECT_FALSE(ui.widgets().find("Принудительно закрыть игру"));
    // four buttons, the last one at the content's right edge
    const auto clear = ui.widgets().find("Очистить");
    ASSERT_TRUE(clear);
    // Four buttons of 36 pixels and three gaps of 4 make 4 * 36 + 3 * 4 = 156 from the left edge
    // of the first to the right edge of the last, so the removed button leaves no hole.
    EXPECT_NEAR(clear->max.x, ui.widgets().find("Скопировать видимые строки")->min.x + 4 * 36 + 3 * 4, 0.5f);
}

TEST_F(ConsolePageTest, ClearHidesLinesSoFarUntilAnotherSessionIsPicked) {
    auto older = fakeSession("Старая", "1.16.5", 4);
    older->state = GameSession::Exited;
    auto newer = fakeSession("Новая", "1.20.1", 2);
    ui.frames(2, draw);
    // the newest is shown first
    EXPECT_EQ(copied(), "Новая line 0\nНовая line 1\n");

    ASSERT_TRUE(ui.clickLabel("Очистить", draw));
    EXPECT_EQ(copied(), "");
    newer->appendLine({OutputWarning, "after the clear"});
    // The mark hides the two lines present at the click, not what comes after: the third line is
    // the first one shown.
    EXPECT_EQ(copied(), "after the clear\n");

    // The picker is found by the entry it currently shows; this click opens the list, and the next
    // one picks from it. A running session has its state in the label, an ended one does not.
    ASSERT_TRUE(ui.clickLabel("Новая • 1.20.1  (запущена)", draw));
    ui.frames(2, draw);
    ASSERT_TRUE(ui.clickLabel("Старая • 1.16.5", draw));
    ui.frames(2, draw);
    // No process ever ran here, so the exit code still has its initial -1.
    EXPECT_EQ(status(), "Старая 1.16.5  •  Алекс  •  завершена  •  код выхода -1  •  4 строки");
    EXPECT_EQ(copied(), "Старая line 0\nСтарая line 1\nСтарая line 2\nСтарая line 3\n");

    // back to the newer one: switching forgot the clear mark
    ASSERT_TRUE(ui.clickLabel("Старая • 1.16.5", draw));
    ui.frames(2, draw);
    ASSERT_TRUE(ui.clickLabel("Новая • 1.20.1  (запущена)", draw));
    EXPECT_EQ(copied(), "Новая line 0\nНовая line 1\nafter the clear\n");
}

TEST_F(ConsolePageTest, AGameStartedLaterIsShownInsteadOfTheOnePicked) {
    auto first = fakeSession("Первая", "1.20.1", 1);
    first->state = GameSession::Exited;
    ui.frames(2, draw);
    EXPECT_EQ(copied(), "Первая line 0\n");
    // the same version started again (the console popping out for it): the new game is shown
    auto second = fakeSession("Вторая", "1.20.1", 1);
    app->navigate(PageConsole);
    ui.frames(2, draw);
    EXPECT_EQ(copied(), "Вторая line 0\n");
    // an earlier one stays shown once picked, until the next game starts
    ASSERT_TRUE(ui.clickLabel("Вторая • 1.20.1  (запущена)", draw));
    ui.frames(2, draw);
    ASSERT_TRUE(ui.clickLabel("Первая • 1.20.1", draw));
    ui.frames(2, draw);
    EXPECT_EQ(copied(), "Первая line 0\n");
    // No navigation this time: adding the session to the registry is enough for the page to drop
    // the pick on its next draw.
    fakeSession("Третья", "1.16.5", 1);
    ui.frames(2, draw);
    EXPECT_EQ(copied(), "Третья line 0\n");
}

TEST_F(ConsolePageTest, FollowsNewLinesOnlyFromTheBottomAndWithTheSwitchOn) {
    auto game = fakeSession("Длинная", "1.20.1", 400);
    ui.frames(3, draw);
    ImGuiWindow* log = logWindow();
    ASSERT_TRUE(log);
    ASSERT_GT(log->ScrollMax.y, 0);
    EXPECT_EQ(log->Scroll.y, log->ScrollMax.y) << "opens at the end";

    // Three frames, because ImGui measures content in one frame and applies scrolling in a later
    // one.
    auto more = [&](int n) {
        for (int i = 0; i < n; ++i) game->appendLine({OutputInfo, "more"});
        ui.frames(3, draw);
    };
    float max = log->ScrollMax.y;
    more(5);
    EXPECT_GT(log->ScrollMax.y, max);
    EXPECT_EQ(log->Scroll.y, log->ScrollMax.y) << "at the bottom it follows";

    // ImGui sends the wheel to the window under the mouse, so the pointer has to be over the log.
    ui.moveTo(log->Rect().GetCenter(), draw);
    ui.scroll(5, draw);
    ui.frames(2, draw);
    const float up = log->Scroll.y;
    // More than a few pixels from the end, so the position cannot pass for the bottom.
    ASSERT_LT(up, log->ScrollMax.y - 4);
    more(5);
    EXPECT_EQ(log->Scroll.y, up) << "scrolled up it stays";

    // Far more than the height of the log; ImGui clamps it to the end. Being at the bottom matters
    // here, since otherwise the view would stay put even with the switch on.
    ui.scroll(-1000, draw);
    ui.frames(2, draw);
    ASSERT_EQ(log->Scroll.y, log->ScrollMax.y);
    // The switch has no label of its own, so it is found by its kind.
    const auto autoSwitch = ui.widgets().find("", "toggle");
    ASSERT_TRUE(autoSwitch);
    ui.click(autoSwitch->centre(), draw);
    max = log->ScrollMax.y;
    more(5);
    EXPECT_GT(log->ScrollMax.y, max);
    EXPECT_EQ(log->Scroll.y, max) << "switched off it never moves";
}

// A line wider than the log brings the horizontal scroll bar without a new
// line: the view follows again and the newest line stays above the bar.
TEST_F(ConsolePageTest, TheNewestLineIsNeverUnderTheHorizontalScrollBar) {
    auto game = fakeSession("Широкая", "1.20.1", 400);
    ui.frames(3, draw);
    ImGuiWindow* log = logWindow();
    ASSERT_TRUE(log);
    ASSERT_FALSE(log->ScrollbarX);
    game->appendLine({OutputInfo, "last " + std::string(3000, 'x')});
    // Several frames are needed: the wide line is measured, the bar appears and takes height from
    // the view, the scroll range grows, and the page scrolls again.
    ui.frames(6, draw);
    ASSERT_TRUE(log->ScrollbarX);
    EXPECT_EQ(log->Scroll.y, log->ScrollMax.y) << "the bar raised the end: followed";
    // the last line's bottom (content height below the top of the lines) is in view above the bar
    const float lastLineBottom = log->ContentSize.y - log->Scroll.y + log->InnerRect.Min.y + log->WindowPadding.y;
    EXPECT_LE(lastLineBottom, log->InnerRect.Max.y + 0.5f);
    // Confirms that the inner rectangle already leaves out the bar; without this the check above
    // would prove nothing about it.
    EXPECT_LE(log->InnerRect.Max.y, log->Rect().Max.y - log->ScrollbarSizes.y + 0.5f);
    // and it stays idle: nothing left to scroll
    const auto asked = ui::frameRequestCount();
    ui.frames(3, draw);
    EXPECT_EQ(ui::frameRequestCount(), asked);
}

// The tool buttons stay on the status line whenever both fit: the spacing
// before the right-aligned tools is counted when the status is measured.
TEST_F(ConsolePageTest, ToolsShareTheStatusLine) {
    auto game = fakeSession("Сборка", "1.20.1", 3);
    for (const float width : {900.0f, 1280.0f}) {
        ui.displaySize = ImVec2(width, 700);
        ui.frames(3, draw);
        const auto copy = ui.widgets().find("Скопировать видимые строки");
        const auto kill = ui.widgets().find("Принудительно закрыть игру");
        ASSERT_TRUE(copy && kill);
        std::optional<test::ui::Widget> line;
        for (const auto& w : ui.widgets().lastFrame())
            if (w.kind == "text" && w.label.find("строк") != std::string::npos) line = w;
        ASSERT_TRUE(line);
        // This and the next check say that the vertical ranges overlap, which means one row even
        // when text and buttons differ in height.
        EXPECT_LT(copy->min.y, line->max.y) << width << ": the tools wrapped below the status";
        EXPECT_GT(copy->max.y, line->min.y) << width;
        EXPECT_GE(copy->min.x, line->max.x) << width << ": the status runs under the tools";
        EXPECT_LE(kill->max.x, width) << width;
    }
}

// A 60 KB line is drawn to about a screen's width, its cut marked; the
// context menu still copies all of it.
TEST_F(ConsolePageTest, ALongLineIsDrawnToAScreensWorthAndCopiedWhole) {
    auto game = fakeSession("Длинная", "1.20.1", 0);
    const std::string line = "[12:00:10] [Render thread/INFO]: " + std::string(60000, 'x');
    game->appendLine({OutputInfo, line});
    ui.frames(3, draw);
    ImGuiWindow* log = logWindow();
    ASSERT_TRUE(log);
    // the whole line would be some 470,000 pixels wide
    EXPECT_GT(log->ContentSize.x, ui.displaySize.x);
    // Wider than the screen, so the cut does not fall inside the view, yet far from the full width
    // of the line.
    EXPECT_LT(log->ContentSize.x, ui.displaySize.x * 1.5f);
    ImGui::SetCurrentContext(ui.context());
    ImGuiIO& io = ImGui::GetIO();
    ui.moveTo(ImVec2(log->Pos.x + 40, log->Pos.y + 16), draw);
    // Press and release go into separate frames, because ImGui sees a click as a change of the
    // button between frames.
    io.MouseDown[1] = true;
    ui.frame(draw);
    io.MouseDown[1] = false;
    ui.frames(2, draw);
    ASSERT_TRUE(ui.clickLabel("Копировать строку", draw));
    EXPECT_EQ(std::string(ImGui::GetClipboardText()), line);
}

TEST_F(ConsolePageTest, ContextMenuCopiesOneLine) {
    fakeSession("Меню", "1.20.1", 2);
    ui.frames(3, draw);
    ImGuiWindow* log = logWindow();
    ASSERT_TRUE(log);
    ImGui::SetCurrentContext(ui.context());
    ImGuiIO& io = ImGui::GetIO();
    ui.moveTo(ImVec2(log->Pos.x + 40, log->Pos.y + 16), draw);  // the first line
    io.MouseDown[1] = true;
    ui.frame(draw);
    io.MouseDown[1] = false;
    ui.frames(2, draw);
    ASSERT_TRUE(ui.clickLabel("Копировать строку", draw));
    // A single line is copied without the newline that the copy button puts after each line.
    EXPECT_STREQ(ImGui::GetClipboardText(), "Меню line 0");
}

TEST_F(ConsolePageTest, SavesTheVisibleLinesWhereTheUserChose) {
    // The portal uses the bus, so the bus is made first and destroyed last.
    test::SessionBus bus;
    test::FakePortal portal(bus);
    fakeSession("Моя сборка", "1.20.1", 2);
    ui.frames(2, draw);

    const fs::path out = data.path() / "out" / "saved.log";
    fs::create_directories(out.parent_path());
    // The answer is queued before the click that asks for it. In the portal protocol 0 means
    // success and 1 means the user cancelled.
    portal.answer(0, {"file://" + out.string()});
    ASSERT_TRUE(ui.clickLabel("Сохранить в файл", draw));
    ASSERT_TRUE(test::drainMainUntil([] { return !app::dialogs::anyOpen(); }));
    // The fallback text keeps a missing file apart from an empty one.
    EXPECT_EQ(util::readFile(out).value_or("?"), "Моя сборка line 0\nМоя сборка line 1\n");
    ASSERT_EQ(app->toasts.size(), 1u);
    EXPECT_EQ(app->toasts.back().text, "Лог сохранён");
    EXPECT_EQ(app->toasts.back().kind, 1);
    const auto calls = portal.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].title, "Сохранить лог");
    EXPECT_EQ(calls[0].currentName, "Моя сборка_console.log");

    // cancelled: nothing written, nothing said
    fs::remove(out);
    portal.answer(1, {});
    ASSERT_TRUE(ui.clickLabel("Сохранить в файл", draw));
    ASSERT_TRUE(test::drainMainUntil([] { return !app::dialogs::anyOpen(); }));
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(app->toasts.size(), 1u);

    // a folder in the way of the file
    fs::create_directories(data.path() / "taken.log" / "x");
    portal.answer(0, {"file://" + (data.path() / "taken.log").string()});
    ASSERT_TRUE(ui.clickLabel("Сохранить в файл", draw));
    ASSERT_TRUE(test::drainMainUntil([] { return !app::dialogs::anyOpen(); }));
    ASSERT_EQ(app->toasts.size(), 2u);
    EXPECT_EQ(app->toasts.back().text, "Не удалось сохранить файл");
    EXPECT_EQ(app->toasts.back().kind, 3);
}

} // namespace
} // namespace mc
