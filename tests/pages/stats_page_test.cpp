// The statistics page drawn headless with a windowless App over a real
// statistics file: the figures of each scope, the timed reload and both resets.
// The text the page draws is captured with ImGui's own text log (a modal's
// end stops that log, so the confirmation's text is checked in the model test).

#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include "accounts/profile_store.h"
#include "app/app.h"
#include "core/files/atomic_write.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "core/files/settings.h"
#include "instances/instance_store.h"
#include "launch/launch_test_util.h"
#include "launch/stats_store.h"
#include "pages/page_table.h"
#include "support/blank_pages.h"
#include "support/test_env.h"
#include "support/ui/harness.h"
#include "ui/fonts.h"

namespace mc {
namespace {

using namespace std::chrono_literals;

class StatsPageTest : public ::testing::Test {
protected:
    test::LaunchEnv data;
    std::optional<App> app;
    std::unique_ptr<PageBase> page = makeStatsPage();
    test::ui::Harness ui;
    std::string drawn;  // the text of the last frame
    test::ui::Harness::Draw draw = [this] {
        ImGui::LogToBuffer();
        page->draw(*app);
        drawn = ImGui::GetCurrentContext()->LogBuffer.c_str();
        ImGui::LogFinish();
    };
    Profile alex, steve;
    Instance fabric;

    void SetUp() override {
        InstanceStore::instance().load();
        ProfileStore::instance().load();
        app.emplace(test::blankPages());
        app->createPages(nullptr);
        alex = profile("Алекс");
        steve = profile("Стив");
        Instance rec;
        rec.name = "Фабрика";
        rec.mcVersion = "1.20.1";
        rec.loaderType = "fabric";
        fabric = InstanceStore::instance().create(rec);

        auto& stats = StatsStore::instance();
        stats.addSession(3600, fabric.id, fabric.name, "1.20.1", alex.id);
        stats.addServerTime("mc.a.net", 600, alex.id);
        stats.addSession(120, "", "", "1.16.5", steve.id);
    }
    void TearDown() override {
        page.reset();
        app.reset();
        drainMainThread();
        Settings::instance().resetKeeping({});
    }

    static Profile profile(const std::string& name) {
        Profile p;
        p.name = name;
        return ProfileStore::instance().upsert(p);
    }
    bool shows(const std::string& text) const { return drawn.find(text) != std::string::npos; }
    int count(const std::string& text) const {
        int n = 0;
        for (auto pos = drawn.find(text); pos != std::string::npos; pos = drawn.find(text, pos + 1)) ++n;
        return n;
    }
    void chooseScope(const std::string& current, const std::string& label) {
        ASSERT_TRUE(ui.clickLabel(current, draw));
        ui.frames(2, draw);
        ASSERT_TRUE(ui.clickLabel(label, draw));
        ui.frames(2, draw);
    }
    // The confirmation's button: the last widget of that label.
    bool clickLast(const std::string& label) {
        const auto& all = ui.widgets().lastFrame();
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if (it->label == label) {
                ui.click(it->centre(), draw);
                return true;
            }
        return false;
    }
};

TEST_F(StatsPageTest, EveryProfileThenOneProfileThenTheTimedReload) {
    ui.frames(2, draw);
    EXPECT_TRUE(shows("1 ч. 2 мин."));  // all profiles: 3600 + 120 s
    EXPECT_TRUE(shows("Фабрика"));
    EXPECT_TRUE(shows("1.20.1  •  Fabric"));
    EXPECT_TRUE(shows("Без модов"));     // the shared folder's row
    EXPECT_TRUE(shows("mc.a.net"));
    EXPECT_EQ(count("10 мин."), 2) << "the server tile and the server row";
    EXPECT_FALSE(shows("Нет данных"));

    chooseScope("Все профили", "Стив");
    EXPECT_TRUE(ui.widgets().find("Стив", "combo"));
    EXPECT_TRUE(shows("2 мин."));
    EXPECT_FALSE(shows("Фабрика"));
    EXPECT_TRUE(shows("1.16.5"));
    EXPECT_TRUE(shows("0 сек."));  // no server time
    EXPECT_EQ(count("Нет данных — поиграйте немного!"), 1);

    // a game of this profile ends: shown after 30 s of GUI clock, not before
    StatsStore::instance().addSession(60, "", "", "1.16.5", steve.id);
    ui.frames(3, draw);
    EXPECT_FALSE(shows("3 мин."));
    ui.dt = 31;
    ui.frame(draw);
    ui.dt = 1.0f / 60.0f;
    EXPECT_TRUE(shows("3 мин."));

    // leaving and coming back shows it at once
    StatsStore::instance().addSession(60, "", "", "1.16.5", steve.id);
    page->onShow(*app);
    ui.frame(draw);
    EXPECT_TRUE(shows("4 мин."));
}

TEST_F(StatsPageTest, ResetOfAProfileKeepsTheTotalsAndResetOfAllEmptiesEverything) {
    ui.frames(2, draw);
    chooseScope("Все профили", "Алекс");
    ASSERT_TRUE(ui.clickLabel("Сбросить", draw));
    ui.frames(2, draw);
    ASSERT_TRUE(ui.widgets().find("Отмена"));  // the confirmation is open
    ASSERT_TRUE(ui.clickLabel("Отмена", draw));
    EXPECT_EQ(StatsStore::instance().profileTime(alex.id)["totalPlaytime"], 3600);

    ui.frames(2, draw);
    ASSERT_TRUE(ui.clickLabel("Сбросить", draw));
    ui.frames(2, draw);
    ASSERT_TRUE(clickLast("Сбросить"));
    ASSERT_FALSE(app->toasts.empty());
    EXPECT_EQ(app->toasts.back().text, "Статистика сброшена");
    EXPECT_EQ(app->toasts.back().kind, 0);
    EXPECT_EQ(StatsStore::instance().profileTime(alex.id)["totalPlaytime"], 0);
    EXPECT_EQ(StatsStore::instance().profileTime(steve.id)["totalPlaytime"], 120);
    ui.frames(2, draw);
    EXPECT_EQ(count("Нет данных — поиграйте немного!"), 3);
    EXPECT_TRUE(shows("Нет данных"));

    chooseScope("Алекс", "Все профили");
    EXPECT_TRUE(shows("1 ч. 2 мин.")) << "the totals of all profiles stay";
    ASSERT_TRUE(ui.clickLabel("Сбросить", draw));
    ui.frames(2, draw);
    ASSERT_TRUE(clickLast("Сбросить"));
    ui.frames(2, draw);
    EXPECT_EQ(StatsStore::instance().read(), StatsStore::defaults());
    EXPECT_EQ(count("Нет данных — поиграйте немного!"), 3);
    EXPECT_EQ(count("0 сек."), 2);
}

TEST_F(StatsPageTest, AProfileDeletedElsewhereFallsBackToEveryProfile) {
    ui.frames(2, draw);
    chooseScope("Все профили", "Стив");
    EXPECT_TRUE(shows("2 мин."));
    ProfileStore::instance().remove(steve.id);
    ui.frames(2, draw);
    EXPECT_TRUE(ui.widgets().find("Все профили", "combo"));
    EXPECT_TRUE(shows("1 ч. 2 мин."));
}

// Ten thousand servers: a frame draws the rows on screen, not the ranking,
// and scrolling the card brings the last ones in. Drawn without the text log,
// which turns clipping off: the lines drawn are counted as the toolkit
// reports them.
TEST_F(StatsPageTest, ALongRankingDrawsOnlyTheRowsOnScreen) {
    constexpr int kServers = 10000;
    nlohmann::json doc = StatsStore::instance().read();
    for (int i = 0; i < kServers; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "srv-%05d.net", i);
        doc["servers"][name] = kServers - i;  // the first is the most played
    }
    util::writeFileAtomic(paths::statsFile(), doc.dump());
    const test::ui::Harness::Draw plain = [this] { page->draw(*app); };
    auto servers = [&] {
        std::vector<std::string> out;
        for (const auto& w : ui.widgets().lastTexts())
            if (w.label.starts_with("srv-")) out.push_back(w.label);
        return out;
    };
    page->onShow(*app);
    ui.frames(2, plain);
    std::vector<std::string> shown = servers();
    ASSERT_GT(shown.size(), 3u);
    EXPECT_LT(shown.size(), 100u) << "rows off screen are drawn";
    EXPECT_EQ(shown.front(), "srv-00000.net");

    // the wheel over the servers' card, the rightmost of three
    ui.moveTo(ImVec2(ui.displaySize.x * 0.85f, ui.displaySize.y * 0.7f), plain);
    for (int i = 0; i < 5 && (shown.empty() || shown.back() != "srv-09999.net"); ++i) {
        ui.scroll(-1e6f, plain);
        ui.frame(plain);
        shown = servers();
    }
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), "srv-09999.net");
    EXPECT_LT(shown.size(), 100u);
}

// At 900×600 and scale 1.5 the page is about 480 px wide: each tile still
// shows its caption and value whole (the tiles stack or drop their icons).
TEST_F(StatsPageTest, TilesKeepCaptionAndValueAtTheSmallestWindowAndLargeScale) {
    for (const float scale : {1.0f, 1.5f}) {
        test::ui::Harness big(scale);
        big.displaySize = ImVec2(480, 600);
        big.frames(2, draw);
        for (const char* caption : {"Всего в игре", "Любимая сборка", "На серверах"}) {
            float full = 0;
            big.frame([&] {
                mc::ui::pushFont(nullptr, 14);
                full = ImGui::CalcTextSize(caption).x;
                mc::ui::popFont();
            });
            big.frame(draw);
            const auto w = big.widgets().find(caption, "text");
            ASSERT_TRUE(w) << caption << " at " << scale;
            EXPECT_GE(w->size().x + 0.5f, full) << caption << " is cut at " << scale;
            EXPECT_LE(w->max.x, big.displaySize.x) << caption << " at " << scale;
        }
        EXPECT_TRUE(big.widgets().find("Фабрика", "text")) << "the favourite instance at " << scale;
    }
}

} // namespace
} // namespace mc
