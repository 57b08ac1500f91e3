// The sidebar, the jobs panel and the toasts drawn by a headless App: clicks
// by label, hidden tabs, the jobs card's progress line, toast ageing. The
// display is tall enough for the sidebar's bottom block to lie below the
// entries.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "accounts/profile_store.h"
#include "app/app.h"
#include "app/player_heads.h"
#include "core/base/main_thread.h"
#include "core/files/atomic_write.h"
#include "core/files/files.h"
#include "core/files/settings.h"
#include "launch/game_session.h"
#include "support/skin_images.h"
#include "support/test_env.h"
#include "support/ui/harness.h"
#include <imgui_internal.h>
#include "ui/images.h"
#include "ui/motion.h"
#include "ui/theme.h"

namespace {

using mc::test::ui::Harness;

int g_shows[mc::kPageCount];

template <int N> struct CountingPage : mc::PageBase {
    void draw(mc::App&) override {}
    void onShow(mc::App&) override { ++g_shows[N]; }
};

template <int... N> mc::PageFactories factoriesOf(std::integer_sequence<int, N...>) {
    return {+[]() -> std::unique_ptr<mc::PageBase> { return std::make_unique<CountingPage<N>>(); }...};
}

class Shell : public ::testing::Test {
protected:
    void SetUp() override {
        std::fill(std::begin(g_shows), std::end(g_shows), 0);
        mc::Settings::instance().set("launcher_hidden_tabs", nlohmann::json());
        app = std::make_unique<mc::App>(factoriesOf(std::make_integer_sequence<int, mc::kPageCount>{}));
        app->createPages(nullptr);
    }
    void TearDown() override {
        mc::JobManager::instance().cancelAll();
        mc::JobManager::instance().waitIdle(std::chrono::seconds(10));
        mc::drainMainThread();
        app.reset();
        mc::Settings::instance().set("launcher_hidden_tabs", nlohmann::json());
    }
    // The sidebar child as the frame makes it.
    Harness::Draw sidebar() {
        return [this] {
            ImGui::BeginChild("##sidebar", ImVec2(mc::ui::scaled(236), 0), false, ImGuiWindowFlags_NoScrollbar);
            app->drawSidebar();
            ImGui::EndChild();
            app->drawJobs();
            app->drawToasts();
        };
    }
    std::unique_ptr<mc::App> app;
};

TEST_F(Shell, HiddenTabsAndNavigationByClick) {
    Harness h;
    h.displaySize = ImVec2(1280, 1000);
    auto draw = sidebar();
    mc::Settings::instance().set("launcher_hidden_tabs", nlohmann::json::array({"store", "skins", "home"}));
    h.frame(draw);
    EXPECT_FALSE(h.widgets().find("Магазин"));
    EXPECT_FALSE(h.widgets().find("Скины"));
    EXPECT_TRUE(h.widgets().find("Главная"));
    EXPECT_TRUE(h.widgets().find("Консоль"));

    ASSERT_TRUE(h.clickLabel("Настройки", draw));
    EXPECT_EQ(app->currentPage, 11);
    EXPECT_EQ(g_shows[11], 1);
    // Hiding the current page's entry leaves the page shown.
    ASSERT_TRUE(h.clickLabel("Консоль", draw));
    EXPECT_EQ(app->currentPage, 9);
    mc::Settings::instance().set("launcher_hidden_tabs", nlohmann::json::array({"console"}));
    h.frame(draw);
    EXPECT_FALSE(h.widgets().find("Консоль"));
    EXPECT_EQ(app->currentPage, 9);

    // Clicking the current entry does nothing, except for the store.
    ASSERT_TRUE(h.clickLabel("Вылеты", draw));
    ASSERT_TRUE(h.clickLabel("Вылеты", draw));
    EXPECT_EQ(g_shows[10], 1);
    ASSERT_TRUE(h.clickLabel("Магазин", draw));
    ASSERT_TRUE(h.clickLabel("Магазин", draw));
    EXPECT_EQ(g_shows[3], 2);

    // On the details page "Мои сборки" leads to the instances page.
    app->openInstance("x");
    ASSERT_EQ(app->currentPage, 2);
    ASSERT_TRUE(h.clickLabel("Мои сборки", draw));
    EXPECT_EQ(app->currentPage, 1);
}

TEST_F(Shell, ProfileCardWithoutProfileOpensProfiles) {
    Harness h;
    h.displaySize = ImVec2(1280, 1000);
    auto draw = sidebar();
    h.frame(draw);
    ASSERT_TRUE(h.clickLabel("Нет профиля", draw));
    EXPECT_EQ(app->currentPage, 6);
}

TEST_F(Shell, ProfileCardShowsTheCurrentProfileAndTheLogo) {
    mc::test::TempDataDir data;
    // The head comes from the local skin file: nothing is asked of the backend.
    const auto skinFile = data / "steve.png";
    mc::util::writeFileAtomic(skinFile, mc::test::encodePng(mc::test::Rgba(64, 64)));
    static std::atomic<std::uint32_t> ids{0};
    mc::ui::Images::instance().setGlOps({[] { return ++ids; }, [](std::uint32_t, int, int, const unsigned char*, bool) {},
                                         [](std::uint32_t) {}});
    mc::Profile p;
    p.name = "Steve";
    p.skin = skinFile.string();
    const mc::Profile stored = mc::ProfileStore::instance().upsert(p);
    Harness h;
    h.displaySize = ImVec2(1280, 1000);
    auto draw = sidebar();
    h.frame(draw);
    EXPECT_FALSE(h.widgets().find("Нет профиля"));
    ASSERT_TRUE(h.clickLabel("Steve", draw));
    EXPECT_EQ(app->currentPage, 6);
    // The avatar is the head cut from that skin; the header shows the logo.
    mc::ui::Images::Texture *head = nullptr, *logo = nullptr;
    for (int i = 0; i < 500 && !(head && head->id && logo && logo->id); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        mc::drainMainThread();
        h.frame(draw);
        head = mc::ui::Images::instance().find(mc::common::headKey("Steve", stored.skin));
        logo = mc::ui::Images::instance().find("mem:app-logo");
        mc::ui::Images::instance().processUploads(6);
    }
    EXPECT_TRUE(head && head->id);
    ASSERT_TRUE(logo && logo->id);
    EXPECT_EQ(logo->width, 96);
    mc::ProfileStore::instance().remove(stored.id);
    mc::Settings::instance().set("mc_profile_id", nlohmann::json());
}

// Vertices in the palette's success colour inside the widget's rectangle.
int successVertices(const Harness& h, const mc::test::ui::Widget& w) {
    const ImU32 success = mc::ui::colorU32(mc::ui::palette().success);
    int n = 0;
    const ImDrawData* dd = h.drawData();
    for (int l = 0; l < dd->CmdListsCount; ++l)
        for (const ImDrawVert& v : dd->CmdLists[l]->VtxBuffer)
            if (v.col == success && v.pos.x >= w.min.x && v.pos.x <= w.max.x && v.pos.y >= w.min.y &&
                v.pos.y <= w.max.y)
                ++n;
    return n;
}

TEST_F(Shell, ConsoleDotWhileTheNewestGameRuns) {
    Harness h;
    h.displaySize = ImVec2(1280, 1000);
    auto draw = sidebar();
    h.frame(draw);
    EXPECT_EQ(successVertices(h, *h.widgets().find("Консоль")), 0);
    app->session = std::make_shared<mc::GameSession>();
    app->session->state = mc::GameSession::Preparing;
    h.frame(draw);
    EXPECT_EQ(successVertices(h, *h.widgets().find("Консоль")), 0);
    app->session->state = mc::GameSession::Running;
    h.frame(draw);
    EXPECT_GT(successVertices(h, *h.widgets().find("Консоль")), 0);
    EXPECT_EQ(successVertices(h, *h.widgets().find("Сети (LAN)")), 0);  // no network
    app->session->state = mc::GameSession::Exited;
    h.frame(draw);
    EXPECT_EQ(successVertices(h, *h.widgets().find("Консоль")), 0);
}

// Screen x of the right end of the accent-coloured progress line under the
// jobs card, or -1 when none is drawn.
float progressLineEnd(const Harness& h, const mc::test::ui::Widget& card) {
    const ImU32 accent = mc::ui::colorU32(mc::ui::palette().accent);
    float right = -1;
    const ImDrawData* dd = h.drawData();
    for (int l = 0; l < dd->CmdListsCount; ++l)
        for (const ImDrawVert& v : dd->CmdLists[l]->VtxBuffer)
            if (v.col == accent && v.pos.y >= card.max.y - mc::ui::scaled(5) && v.pos.y <= card.max.y &&
                v.pos.x >= card.min.x && v.pos.x <= card.max.x)
                right = std::max(right, v.pos.x);
    return right;
}

TEST_F(Shell, JobsCardPanelAndCancel) {
    Harness h;
    h.displaySize = ImVec2(1280, 1000);
    auto draw = sidebar();
    // Shared with the job threads: a failed assertion returns while they run on.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto wait = [release](mc::Job& job) {
        while (!release->load() && !job.cancelRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        job.cancelToken()->throwIfCancelled();
    };
    h.frame(draw);
    EXPECT_FALSE(h.widgets().find("Задачи: 0"));
    auto a = app->runJob("Установка", wait);
    auto b = app->runJob("Установка", wait);
    b->setProgress(0.5f);
    h.frame(draw);
    auto card = h.widgets().find("Задачи: 2");
    ASSERT_TRUE(card);
    EXPECT_LT(progressLineEnd(h, *card), 0);  // the first job is indeterminate
    a->setProgress(0.5f);
    h.frame(draw);
    const float x0 = card->min.x + mc::ui::scaled(8);
    const float full = card->size().x - mc::ui::scaled(16);
    EXPECT_NEAR(progressLineEnd(h, *card), x0 + full * 0.5f, 1.0f);

    // The card opens the panel: two rows of equal titles, each cancellable.
    ASSERT_TRUE(h.clickLabel("Задачи: 2", draw));
    EXPECT_TRUE(app->jobsPanelOpen);
    h.frame(draw);
    EXPECT_EQ(h.widgets().count("Отменить"), 2);
    ASSERT_TRUE(h.clickLabel("Отменить", draw));
    EXPECT_TRUE(a->cancelRequested());
    EXPECT_FALSE(b->cancelRequested());
    // The cancelled row loses its button when its thread gets round to ending,
    // and the panel, anchored at its bottom, shrinks (its auto-fit lags the
    // rows by two frames): wait for the job (bounded), then let the panel
    // settle, so the next click finds it where it is.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (a->running() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(a->state(), mc::JobState::Cancelled);
    for (int i = 0; i < 3; ++i) h.frame(draw);
    EXPECT_EQ(h.widgets().count("Отменить"), 1);
    ASSERT_TRUE(h.clickLabel("Закрыть", draw));
    EXPECT_FALSE(app->jobsPanelOpen);
    release->store(true);
    ASSERT_TRUE(mc::JobManager::instance().waitIdle(std::chrono::seconds(10)));
    mc::drainMainThread();
    EXPECT_EQ(a->state(), mc::JobState::Cancelled);
    EXPECT_TRUE(app->toasts.empty());  // no toast for a cancelled or finished job
}

// In the icon column the jobs card names itself in a tooltip, until the
// panel it opens says the same.
TEST_F(Shell, IconColumnJobsTooltipGoesOnceThePanelOpens) {
    Harness h(1.5f);
    h.displaySize = ImVec2(900, 600);
    auto draw = sidebar();
    auto release = std::make_shared<std::atomic<bool>>(false);
    app->runJob("Установка", [release](mc::Job& job) {
        while (!release->load() && !job.cancelRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    h.frames(2, draw);
    const auto card = h.widgets().find("Задачи: 1");
    ASSERT_TRUE(card);
    auto tooltipShown = [&] {
        for (ImGuiWindow* w : h.context()->Windows)
            if (w->Active && !w->Hidden && (w->Flags & ImGuiWindowFlags_Tooltip)) return true;
        return false;
    };
    h.moveTo(card->centre(), draw);
    h.frames(60, draw);  // past the hover delay
    EXPECT_TRUE(tooltipShown());
    h.click(card->centre(), draw);
    h.frames(60, draw);
    EXPECT_TRUE(app->jobsPanelOpen);
    EXPECT_FALSE(tooltipShown());
    release->store(true);
    ASSERT_TRUE(mc::JobManager::instance().waitIdle(std::chrono::seconds(10)));
    mc::drainMainThread();
}

TEST_F(Shell, FailedJobToastsThroughTheApp) {
    Harness h;
    h.displaySize = ImVec2(1280, 1000);
    h.frame(sidebar());
    app->runJob("Импорт сборки", [](mc::Job&) { throw std::runtime_error("Архив повреждён"); });
    app->runJob("Тихая", [](mc::Job&) { throw std::runtime_error("нет"); }, {}, true);
    ASSERT_TRUE(mc::JobManager::instance().waitIdle(std::chrono::seconds(10)));
    mc::drainMainThread();
    ASSERT_EQ(app->toasts.size(), 1u);
    EXPECT_EQ(app->toasts.front().text, "Импорт сборки: Архив повреждён");
    EXPECT_EQ(app->toasts.front().kind, 3);
}

// Vertices on the foreground list, where only the toasts draw here.
int foregroundVertices(const Harness& h) {
    const ImDrawData* dd = h.drawData();
    int n = 0;
    for (int l = 0; l < dd->CmdListsCount; ++l)
        if (dd->CmdLists[l] == ImGui::GetForegroundDrawList())
            n += dd->CmdLists[l]->VtxBuffer.Size;
    return n;
}

TEST_F(Shell, ToastsShowFadeAndExpire) {
    Harness h;
    h.displaySize = ImVec2(1280, 1000);
    auto draw = sidebar();
    h.frame(draw);
    for (int i = 0; i < 6; ++i) app->toast("Сообщение " + std::to_string(i), 0);
    ASSERT_EQ(app->toasts.size(), 5u);
    EXPECT_EQ(app->toasts.front().text, "Сообщение 1");
    h.frame(draw);  // the first frame drawn after them starts their time
    EXPECT_GT(mc::ui::owedFrames(), 0);
    h.dt = 1.0f;
    h.frame(draw);
    EXPECT_GT(foregroundVertices(h), 0);
    // Past their 4 s: invisible, still queued.
    h.dt = 4.0f;
    h.frame(draw);
    EXPECT_EQ(app->toasts.size(), 5u);
    EXPECT_EQ(foregroundVertices(h), 0);
    // An error pushes out the oldest and outlives the rest.
    app->toast("Не удалось запустить игру: нет Java", 3);
    EXPECT_EQ(app->toasts.size(), 5u);
    h.dt = 1.0f;
    h.frame(draw);  // the info toasts are 6 s old, the error starts
    h.frame(draw);
    EXPECT_GT(foregroundVertices(h), 0);
    h.dt = 1.1f;
    h.frame(draw);  // the info toasts are 8.1 s old
    ASSERT_EQ(app->toasts.size(), 1u);
    EXPECT_EQ(app->toasts.front().kind, 3);
    EXPECT_GT(foregroundVertices(h), 0);
    h.dt = 5.0f;
    h.frame(draw);  // 7.1 s: invisible
    EXPECT_EQ(app->toasts.size(), 1u);
    EXPECT_EQ(foregroundVertices(h), 0);
    h.dt = 1.0f;
    h.frame(draw);
    EXPECT_TRUE(app->toasts.empty());
}

TEST_F(Shell, ToastQueuedWithoutFramesAgesFromTheFirstDrawnOne) {
    // No GUI frame runs (as while the window is hidden): the toast waits for one.
    ImGuiContext* const outer = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(nullptr);
    app->toast("Не удалось запустить игру: нет Java", 3);
    ASSERT_EQ(app->toasts.size(), 1u);
    EXPECT_TRUE(app->toasts.front().pending);
    {
        Harness h;
        auto draw = sidebar();
        h.dt = 100.0f;  // the first frame comes long after the clock's start
        h.frame(draw);
        ASSERT_EQ(app->toasts.size(), 1u);
        EXPECT_FALSE(app->toasts.front().pending);
        EXPECT_DOUBLE_EQ(app->toasts.front().time, ImGui::GetTime());
        h.dt = 3.0f;
        h.frame(draw);
        EXPECT_GT(foregroundVertices(h), 0);  // still shown three seconds later
    }
    ImGui::SetCurrentContext(outer);
}

TEST_F(Shell, StillSidebarGoesIdle) {
    Harness h;
    h.displaySize = ImVec2(1280, 1000);
    auto draw = sidebar();
    h.frame(draw);
    ASSERT_TRUE(h.clickLabel("Скины", draw));  // the highlight moves for a while
    h.frames(120, draw);
    const auto asked = mc::ui::frameRequestCount();
    bool animating = true;
    h.frames(10, [&] {
        draw();
        animating = mc::ui::isAnimating();
    });
    EXPECT_FALSE(animating);
    EXPECT_EQ(mc::ui::frameRequestCount(), asked);
}

} // namespace
