// The crash reports page drawn headless with a windowless App: the list and
// its rescan, the App's crash dialog handing over a report for analysis, the
// suspect mod's deletion, the chat, and deleting or clearing the reports.
// The language-model service is a fake on 127.0.0.1.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>

#include "app/app.h"
#include "core/base/main_thread.h"
#include "core/base/text.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "core/files/settings.h"
#include "instances/instance_store.h"
#include "launch/launch_test_util.h"
#include "pages/page_table.h"
#include "support/blank_pages.h"
#include "support/fake_llm.h"
#include "support/fixture_server.h"
#include "support/test_env.h"
#include "support/ui/harness.h"
#include "ui/keys.h"

namespace mc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeLlm;

// Drives the crash page as a user would: reports are written as files under the logs folder, the
// page is drawn, and buttons are clicked by label. Analyses and questions run in the background,
// so tests wait with until(), which runs main thread work and draws a frame at each turn. The
// request count of the fake service shows whether a click sent anything. The fixture changes
// process-wide state, namely the settings and PATH, and it does so before the App is made; PATH is
// put back at the end.
class CrashesPageTest : public ::testing::Test {
protected:
    test::LaunchEnv data;
    FakeLlm llm;
    std::optional<App> app;
    test::ui::Harness ui;
    // Valid only while the App exists, that is between SetUp and the reset in TearDown.
    test::ui::Harness::Draw draw = [this] { app->pages[PageCrashes]->draw(*app); };
    std::string savedPath;

    void SetUp() override {
        // the desktop opener records what it is given
        const fs::path bin = data.path() / "bin";
        // The script appends its argument to a log. Its folder goes first in PATH, so it is found
        // before a real opener and no window opens on the machine running the tests.
        test::writeTextFile(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened().string() + "'\n");
        ::chmod((bin / "xdg-open").c_str(), 0755);
        // Copied into a string before PATH changes, because setenv may invalidate the pointer that
        // getenv returned.
        savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (bin.string() + ":" + savedPath).c_str(), 1);

        Settings::instance().set<std::string>("ai_free_url", llm.freeUrl());
        Settings::instance().set<std::string>("ai_free_models", "m1");
        InstanceStore::instance().load();
        app.emplace(test::onlyPage(PageCrashes, &makeCrashesPage));
        app->createPages(nullptr);
    }
    void TearDown() override {
        // answers still on their way land in records nobody draws
        test::drainMainUntil([] { return false; }, 200ms);
        // Comes after the wait above, so late answers are handled while the page still exists.
        app.reset();
        ::setenv("PATH", savedPath.c_str(), 1);
    }

    fs::path opened() const { return data.path() / "opened.log"; }
    // Writes a report with the header lines that name its instance. Without an id that line is
    // left out, and the mods folder has to be found by the instance name.
    fs::path writeReport(const std::string& relative, const std::string& description, const std::string& instance,
                         const std::string& instanceId = {}) {
        const fs::path p = paths::logsDir() / relative;
        std::string text = "Instance: " + instance + "\n";
        if (!instanceId.empty()) text += "InstanceId: " + instanceId + "\n";
        text += "Description: " + description + "\n\njava.lang.IllegalStateException: stand-in\n";
        test::writeTextFile(p, text);
        return p;
    }
    void show() {
        app->navigate(PageCrashes);
        ui.frames(2, draw);
    }
    // Frames until the label is drawn (or gone).
    bool until(const std::string& label, bool present = true, std::chrono::seconds limit = 30s) {
        // Queued main thread work and drawing alternate, so an answer that arrives is on screen at
        // the next check. The result is false when the limit passes first.
        return test::drainMainUntil([&] {
            ui.frame(draw);
            return ui.widgets().find(label).has_value() == present;
        }, limit);
    }
    // Rows are recorded in drawing order, so the first one is the top of the list.
    std::optional<test::ui::Widget> firstRow() const {
        for (const auto& w : ui.widgets().lastFrame())
            if (w.kind == "row") return w;
        return std::nullopt;
    }
    // A widget that is not drawn counts as disabled too. Tests that expect false therefore look
    // for the label first where the difference matters.
    bool enabled(const std::string& label) const {
        auto w = ui.widgets().find(label);
        return w && w->enabled;
    }
};

TEST_F(CrashesPageTest, ListsNewestFirstAndPicksUpANewCrashByItself) {
    show();
    ASSERT_TRUE(ui.widgets().find("Очистить всё"));
    EXPECT_FALSE(enabled("Очистить всё")) << "nothing to clear";
    EXPECT_FALSE(firstRow());
    EXPECT_FALSE(ui.widgets().find("Анализировать через ИИ")) << "the introduction";

    const fs::path older = writeReport("Пак/crash-old.txt", "Старый сбой", "Пак");
    // An hour back, so that the order of the two reports does not hang on the resolution of file
    // times.
    fs::last_write_time(older, fs::file_time_type::clock::now() - 1h);
    ui.frames(2, draw);
    EXPECT_FALSE(ui.widgets().find("Старый сбой")) << "no scan before ten seconds";
    // Two frames of 6 seconds make 12, past the ten seconds between scans. The normal step is
    // restored afterwards so that later frames do not trigger scans of their own.
    ui.dt = 6;
    ui.frames(2, draw);
    ui.dt = 1.0f / 60;
    ASSERT_TRUE(ui.widgets().find("Старый сбой"));
    EXPECT_TRUE(enabled("Очистить всё"));

    writeReport("Другой/crash-new.txt", "Новый сбой", "Другой");
    ASSERT_TRUE(ui.clickLabel("Обновить", draw));
    ui.frame(draw);
    const auto first = firstRow();
    ASSERT_TRUE(first);
    // The description sits at the top of its row, so equal heights place the new crash in the
    // first row.
    EXPECT_EQ(ui.widgets().find("Новый сбой")->min.y, first->min.y) << "newest first";
    EXPECT_LT(first->min.y, ui.widgets().find("Старый сбой")->min.y);
}

TEST_F(CrashesPageTest, CrashDialogHandOverAnalysesAndOffersTheSuspectMod) {
    // The id leads to the folder of pack-1 although no such instance is in the store.
    writeReport("Пак/crash-1.txt", "Stand-in crash", "Пак", "pack-1");
    const fs::path mods = paths::instancesDir() / "pack-1" / "mods";
    test::writeTextFile(mods / "bad.jar", "x");
    test::writeTextFile(mods / "good.jar", "x");
    llm.scriptFree({FakeLlm::chat("Причина: мод bad\nРешение: удалить его\nУдалить файл: bad.jar")});
    // This is how a report is handed over: its path relative to the logs folder is left in the
    // settings for the page to pick up.
    Settings::instance().set<std::string>("crash_focus", "Пак/crash-1.txt");

    show();
    // The request is used up on arrival, so a later visit does not start the analysis again. The
    // default "?" tells an emptied setting from a missing one.
    EXPECT_EQ(Settings::instance().get<std::string>("crash_focus", "?"), "");
    // Nothing was clicked: the hand-over alone selects the report and starts the analysis.
    ASSERT_TRUE(until("Удалить bad.jar"));
    EXPECT_TRUE(ui.widgets().find("Проанализировать заново"));
    EXPECT_EQ(llm.requests(FakeLlm::kFreePath).size(), 1u);

    // clicking the selected row keeps its analysis; a later visit starts nothing
    ASSERT_TRUE(ui.clickLabel("Stand-in crash", draw));
    app->navigate(PageHome);
    show();
    ui.frames(3, draw);
    EXPECT_TRUE(ui.widgets().find("Удалить bad.jar"));
    // Still one request after the click on the row and the second visit.
    EXPECT_EQ(llm.requests(FakeLlm::kFreePath).size(), 1u);

    ASSERT_TRUE(ui.clickLabel("Удалить bad.jar", draw));
    ui.frames(2, draw);
    EXPECT_TRUE(fs::exists(mods / "bad.jar")) << "asks first";
    ASSERT_TRUE(ui.clickLabel("Удалить", draw));
    // Checked without another frame, so the deletion happens within the click on the dialog's
    // button.
    EXPECT_FALSE(fs::exists(mods / "bad.jar"));
    EXPECT_TRUE(fs::exists(mods / "good.jar"));
    ASSERT_FALSE(app->toasts.empty());
    EXPECT_EQ(app->toasts.back().text, "Мод «bad.jar» удалён — попробуйте запустить игру снова");
    EXPECT_EQ(app->toasts.back().kind, 1);
    ui.frames(2, draw);
    ASSERT_TRUE(ui.widgets().find("Мод уже удалён"));
    EXPECT_FALSE(enabled("Мод уже удалён"));
}

TEST_F(CrashesPageTest, ChatAsksOnlyAfterAnAnalysisAndStartsAgainWithANewOne) {
    writeReport("Vanilla/crash-1.txt", "Vanilla crash", "Vanilla");
    show();
    ASSERT_TRUE(ui.clickLabel("Vanilla crash", draw));
    ui.frames(2, draw);

    // before any analysis: read-only input, "Спросить" disabled
    ASSERT_TRUE(ui.widgets().find("Сначала запустите анализ"));
    // The hint is clicked and typed into on purpose: a read-only field takes no text, so the
    // button stays disabled and nothing is sent.
    ASSERT_TRUE(ui.clickLabel("Сначала запустите анализ", draw));
    ui.type("Почему?", draw);
    EXPECT_FALSE(enabled("Спросить"));
    EXPECT_EQ(llm.requests(FakeLlm::kFreePath).size(), 0u);

    // the mods folder of the shared game folder is made when missing
    ASSERT_TRUE(ui.clickLabel("Папка модов", draw));
    // "Vanilla" names no instance here, so the button leads to the mods folder beside the
    // instances and not into one of them.
    EXPECT_TRUE(fs::is_directory(paths::dataDir() / "mods"));

    // A reply without the expected labels still counts as an analysis and opens the chat.
    llm.scriptFree({FakeLlm::chat("Ответ без меток")});
    ASSERT_TRUE(ui.clickLabel("Анализировать через ИИ", draw));
    ASSERT_TRUE(until("Проанализировать заново"));

    ASSERT_TRUE(ui.clickLabel("Спросить ИИ о деталях ошибки…", draw));
    ui.type("   ", draw);
    ui.key(mc::ui::keys::Enter, draw);
    EXPECT_EQ(llm.requests(FakeLlm::kFreePath).size(), 1u) << "blanks send nothing";

    // the question shows at once, right-aligned; the answer comes left-aligned
    llm.scriptFree({FakeLlm::chat("Потому что.")});
    ASSERT_TRUE(ui.clickLabel("Спросить ИИ о деталях ошибки…", draw));
    ui.type("Почему?", draw);
    ASSERT_TRUE(ui.clickLabel("Спросить", draw));
    ui.frame(draw);
    // The kind is part of the search, so text still in the input field cannot pass for the bubble.
    const auto question = ui.widgets().find("Почему?", "bubble-user");
    ASSERT_TRUE(question);
    ASSERT_TRUE(until("Потому что."));
    const auto reply = ui.widgets().find("Потому что.", "bubble-ai");
    ASSERT_TRUE(reply);
    EXPECT_LT(reply->min.x + 100, question->min.x);
    EXPECT_EQ(llm.requests(FakeLlm::kFreePath).size(), 2u);

    // a chat failure is a message of its own; a new analysis forgets the chat
    llm.scriptFree({FakeLlm::status(500, "down")});
    ASSERT_TRUE(ui.clickLabel("Спросить ИИ о деталях ошибки…", draw));
    ui.type("Ещё?", draw);
    ui.key(mc::ui::keys::Enter, draw);
    ASSERT_TRUE(test::drainMainUntil([&] {
        ui.frame(draw);
        // The wording of the failure is not fixed here, so the bubbles are searched for the
        // warning sign at the start.
        for (const auto& w : ui.widgets().lastFrame())
            if (w.kind == "bubble-ai" && util::startsWith(w.label, "⚠ ")) return true;
        return false;
    }, 60s));
    llm.scriptFree({FakeLlm::chat("Ответ без меток")});
    ASSERT_TRUE(ui.clickLabel("Проанализировать заново", draw));
    // While the analysis runs the button has another label, so the return of this one marks the
    // end.
    ASSERT_TRUE(until("Проанализировать заново"));
    EXPECT_FALSE(ui.widgets().find("Почему?", "bubble-user"));
    EXPECT_FALSE(ui.widgets().find("Потому что.", "bubble-ai"));
}

TEST_F(CrashesPageTest, TheTypingLineComesIntoViewBelowALongAnswer) {
    writeReport("Vanilla/crash-1.txt", "Vanilla crash", "Vanilla");
    std::string longAnswer;
    // Sixty lines are far taller than the 600 pixel display, so the end of the chat is out of view
    // unless the page scrolls.
    for (int i = 1; i <= 60; ++i) longAnswer += "Строка разбора номер " + std::to_string(i) + "\n";
    llm.scriptFree({FakeLlm::chat(longAnswer)});
    ui.displaySize = ImVec2(900, 600);
    show();
    ASSERT_TRUE(ui.clickLabel("Vanilla crash", draw));
    ASSERT_TRUE(ui.clickLabel("Анализировать через ИИ", draw));
    ASSERT_TRUE(until("Проанализировать заново"));

    // the answer to the question is held until the typing line has been seen
    test::FixtureServer slow;
    std::promise<void> release;
    // The handler blocks on the server's side until the promise is kept. The future is shared
    // because the gate is a copyable function object and a plain std::future cannot be copied.
    slow.setGate([answer = release.get_future().share()](const httplib::Request&, httplib::Response& res) {
        answer.wait();
        res.set_content(FakeLlm::chat("Потому что.").body, "application/json");
        return true;
    });
    // Switched only now: the analysis has already been answered by the fake service, and just the
    // question goes to the slow one.
    Settings::instance().set<std::string>("ai_free_url", slow.url(FakeLlm::kFreePath));
    ASSERT_TRUE(ui.clickLabel("Спросить ИИ о деталях ошибки…", draw));
    ui.type("Почему?", draw);
    ASSERT_TRUE(ui.clickLabel("Спросить", draw));
    ui.frames(4, draw);
    const auto typing = ui.widgets().find("ИИ печатает ответ…");
    // Released before the assertions, so a failed check does not leave the request waiting. The
    // widget was copied beforehand and keeps its position.
    release.set_value();
    ASSERT_TRUE(typing);
    ASSERT_FALSE(typing->windows.empty());
    // The clip rectangle has its top in y and its bottom in w. Both edges of the typing line must
    // lie between them, as a widget can be recorded while scrolled out of view.
    const ImVec4 seen = typing->windows.front().clip;
    EXPECT_GE(typing->min.y, seen.y);
    EXPECT_LE(typing->max.y, seen.w) << "scrolled to the end of the chat";
    // Also lets the request finish before the slow server goes out of scope.
    ASSERT_TRUE(until("Потому что."));
}

TEST_F(CrashesPageTest, DeletesOneReportOrClearsThemAllAfterAsking) {
    const fs::path one = writeReport("Пак/crash-1.txt", "Первый", "Пак");
    writeReport("Пак/crash-2.txt", "Второй", "Пак");
    show();
    ASSERT_TRUE(ui.clickLabel("Первый", draw));
    ui.frames(2, draw);
    // One report goes without a question, while clearing them all below asks first.
    ASSERT_TRUE(ui.clickLabel("Удалить отчёт", draw));
    ui.frames(2, draw);
    EXPECT_FALSE(fs::exists(one));
    EXPECT_FALSE(ui.widgets().find("Первый"));
    EXPECT_FALSE(ui.widgets().find("Анализировать через ИИ")) << "back to the introduction";

    ASSERT_TRUE(ui.clickLabel("Очистить всё", draw));
    ui.frames(2, draw);
    EXPECT_TRUE(ui.widgets().find("Второй")) << "asks first";
    ASSERT_TRUE(ui.clickLabel("Очистить", draw));
    ui.frames(2, draw);
    EXPECT_FALSE(ui.widgets().find("Второй"));
    EXPECT_TRUE(fs::is_directory(paths::logsDir()));
    // The subfolder "Пак" is gone as well, but the logs folder itself stays for later reports.
    EXPECT_TRUE(fs::is_empty(paths::logsDir()));
    ASSERT_FALSE(app->toasts.empty());
    EXPECT_EQ(app->toasts.back().text, "Логи вылетов удалены");
}

TEST_F(CrashesPageTest, AFocusOutsideTheListSelectsNothingShown) {
    writeReport("Пак/crash-1.txt", "Есть", "Пак");
    // The path climbs out of the logs folder, so it must neither be selected nor have its text
    // sent to the service.
    Settings::instance().set<std::string>("crash_focus", "../launcher_settings.json");
    show();
    ui.frames(3, draw);
    EXPECT_FALSE(ui.widgets().find("Анализировать через ИИ"));
    EXPECT_EQ(llm.requests(FakeLlm::kFreePath).size(), 0u);
    // A refused request is used up like a good one and does not come back on the next visit.
    EXPECT_EQ(Settings::instance().get<std::string>("crash_focus", "?"), "");
}

} // namespace
} // namespace mc
