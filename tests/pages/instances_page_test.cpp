// The instances page drawn headless with a windowless App: cards and search,
// creating in the editor, the store road, and the card menu's jobs (clone,
// export, delete) and the import, with a fake file dialog on PATH.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "app/app.h"
#include "app/dialog_runner.h"
#include "app/version_list.h"
#include "core/archive/zip.h"
#include "core/base/main_thread.h"
#include "core/files/paths.h"
#include "core/files/settings.h"
#include "install/manifest.h"
#include "instances/instance_store.h"
#include "pages/page_table.h"
#include "support/blank_pages.h"
#include "support/fake_desktop.h"
#include "support/fixture_publisher.h"
#include "support/test_env.h"
#include "support/ui/harness.h"
#include "ui/lucide_icons.h"

namespace mc {
namespace {

using namespace std::chrono_literals;

// Menu entries carry their icon glyph and two spaces before the text, and clickLabel needs the
// whole label. This also tells the menu's "Удалить" from the plain "Удалить" button of the
// confirmation.
std::string menu(const char* glyph, const char* text) { return std::string(glyph) + "  " + text; }

// Each test starts with an empty store in a temporary folder and draws the page by hand, frame by
// frame. Clicks go through the harness, background work goes through JobManager, and its results
// come back through the main-thread queue, which runs only when a test drains it. That is why
// tests wait with settleJobs or drainMainUntil before they look at the store or the toasts.
class InstancesPageTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the data folder outlives the publisher, the fake
    // desktop, the app and the harness that use it.
    test::TempDataDir data;
    test::FixturePublisher pub;
    test::FakeDesktop desk;
    std::optional<App> app;
    test::ui::Harness ui;
    // Draws the instances page whatever currentPage says, so frames keep coming from it after a
    // click has navigated away. It dereferences app, so it may run only between SetUp and
    // TearDown.
    test::ui::Harness::Draw draw = [this] { app->pages[PageInstances]->draw(*app); };

    void SetUp() override {
        common::resetVersions();
        VersionManifest::instance().clear();
        InstanceStore::instance().load();
        app.emplace(test::onlyPage(PageInstances, &makeInstancesPage));
        // Read before the page is shown, because the reload it starts changes the revision.
        // Waiting for that change keeps a late reload from replacing the instances a test has just
        // made.
        const auto before = InstanceStore::instance().revision();
        app->createPages("instances");  // shows the page: it reloads the store off this thread
        ASSERT_TRUE(test::drainMainUntil([&] { return InstanceStore::instance().revision() != before; }));
        ui.frames(2, draw);
    }
    // The order matters: jobs end first, then their queued completions run while the app still
    // exists, and only then is the app destroyed. The second drain empties whatever was queued in
    // between, so nothing leaks into the next test.
    void TearDown() override {
        JobManager::instance().waitIdle(30s);
        drainMainThread();
        app.reset();
        drainMainThread();
        common::resetVersions();
        Settings::instance().resetKeeping({});
    }
    // Writes straight to the store, without the editor. Use the returned record, since the id and
    // game folder that tests compare against come from it.
    Instance make(const std::string& name, const std::string& version = "1.20.1") {
        Instance rec;
        rec.name = name;
        rec.mcVersion = version;
        return InstanceStore::instance().create(rec);
    }
    // Draws frames until the jobs ended and their completions ran.
    // The file dialog runs beside the window: its answer reaches the page on the main thread.
    void settleDialogs() {
        ASSERT_TRUE(test::drainMainUntil([] { return !app::dialogs::anyOpen(); }));
    }
    // The dialog has to be settled first: export and import start their job only once the answer
    // arrives, so waiting for idle jobs earlier could return before there is a job at all.
    void settleJobs() {
        settleDialogs();
        ASSERT_TRUE(JobManager::instance().waitIdle(30s));
        // Idle workers are not enough, as completions still have to run on this thread. Frames are
        // drawn meanwhile, as in the running program, until no job is listed as active.
        ASSERT_TRUE(test::drainMainUntil([&] {
            ui.frame(draw);
            return JobManager::instance().active().empty();
        }));
        drainMainThread();
        ui.frames(2, draw);
    }
    bool toasted(const std::string& text) {
        for (const auto& t : app->toasts)
            if (t.text == text) return true;
        return false;
    }
    // A widget that was not drawn counts as not enabled, so a false result alone does not show
    // that the button is there.
    bool enabled(const std::string& label) {
        auto w = ui.widgets().find(label);
        return w && w->enabled;
    }
    // With several cards this opens the menu of the first one. The extra frames let the menu's
    // entries be drawn before a test clicks them.
    void openMenu() {
        ASSERT_TRUE(ui.clickLabel("Ещё", draw));
        ui.frames(2, draw);
    }
};

TEST_F(InstancesPageTest, CardsFollowTheSearchAndNoMatchDrawsNothing) {
    EXPECT_EQ(ui.widgets().count("card"), 0);
    make("Зима", "1.20.4");
    make("Осень", "1.19.2");
    ui.frames(2, draw);
    EXPECT_EQ(ui.widgets().count("card"), 2);
    EXPECT_EQ(ui.widgets().count("Играть"), 2);

    ASSERT_TRUE(ui.clickLabel("Поиск сборок…", draw));
    ui.type("1.20", draw);
    ui.frames(2, draw);
    // "1.20" is part of "1.20.4" but not of "1.19.2", so one card of the two stays.
    EXPECT_EQ(ui.widgets().count("card"), 1);
    ui.type("xyz", draw);
    ui.frames(2, draw);
    EXPECT_EQ(ui.widgets().count("card"), 0);
}

// Thousands of instances: only the cards on screen are drawn, at the top and
// scrolled to the end alike, and the last one can be reached.
TEST_F(InstancesPageTest, ThousandsOfInstancesDrawOnlyTheCardsOnScreen) {
    const int count = 1500;
    for (int i = 0; i < count; ++i) make("Сборка " + std::to_string(i));
    ui.frames(2, draw);
    // Counts the texts of the last frame that equal the label exactly, so "Сборка 1" is not
    // mistaken for "Сборка 10".
    auto texts = [&](const std::string& text) {
        int n = 0;
        for (const auto& w : ui.widgets().lastTexts()) n += w.label == text;
        return n;
    };
    const int top = ui.widgets().count("card");
    EXPECT_GT(top, 0);
    // By the geometry checked in instances_model_test, 1280 / 300 gives at most 4 columns, and
    // rows 164 apart let at most 6 show, even partly, in a height of 800. That is 24 cards, so 30
    // leaves some room while still ruling out drawing all 1500.
    EXPECT_LE(top, 30) << "a 1280x800 window holds a few rows of cards";
    // The names come from the store's list and not from the loop counter, because the order of the
    // list need not be the order of creation.
    const std::string first = InstanceStore::instance().list().front().name;
    const std::string last = InstanceStore::instance().list().back().name;
    EXPECT_EQ(texts(first), 1);
    EXPECT_EQ(texts(last), 0);

    ui.moveTo(ImVec2(640, 500), draw);
    // The limit of 50 turns an unreachable end into a failed check below instead of an endless
    // loop.
    for (int i = 0; i < 50 && texts(last) == 0; ++i) ui.scroll(-1000, draw);
    ui.frames(2, draw);
    EXPECT_EQ(texts(last), 1) << "the end of the list is reachable";
    EXPECT_GT(ui.widgets().count("card"), 0);
    EXPECT_LE(ui.widgets().count("card"), 30);
}

TEST_F(InstancesPageTest, CardOpensDetailsAndPlayWaitsForARunningLaunch) {
    const Instance a = make("Альфа");
    ui.frames(2, draw);
    EXPECT_TRUE(enabled("Играть"));
    // Setting the flag by hand imitates a launch under way without starting a job.
    app->launchPending = true;
    ui.frames(2, draw);
    EXPECT_FALSE(enabled("Играть"));
    app->launchPending = false;
    // no player profile: the launch sends the user to the profiles first
    ASSERT_TRUE(ui.clickLabel("Играть", draw));
    EXPECT_EQ(app->currentPage, PageProfiles);
    app->navigate(PageInstances);
    ui.frames(2, draw);

    ASSERT_TRUE(ui.clickLabel("card", draw));
    EXPECT_EQ(app->currentPage, PageDetails);
    EXPECT_EQ(app->selectedInstanceId, a.id);
}

TEST_F(InstancesPageTest, CatalogueOpensTheStoreOnModpacksAndFolderButtonsOpenFolders) {
    const Instance a = make("Альфа");
    ui.frames(2, draw);
    ASSERT_TRUE(ui.clickLabel("Открыть папку сборок", draw));
    ASSERT_TRUE(ui.clickLabel("Папка сборки", draw));
    EXPECT_EQ(app->currentPage, PageInstances);  // the card under the button was not clicked
    // The folder openers run as separate processes, so their calls are recorded some time after
    // the clicks.
    ASSERT_TRUE(test::drainMainUntil([&] { return desk.opened().size() == 2; }));
    auto opened = desk.opened();  // started detached: in any order
    std::sort(opened.begin(), opened.end());
    auto want = std::vector<std::string>{paths::instancesDir().string(), a.gameDir().string()};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(opened, want);

    ASSERT_TRUE(ui.clickLabel("Каталог сборок", draw));
    EXPECT_EQ(app->storeRequestKind, 1);
    EXPECT_EQ(app->currentPage, PageStore);
}

TEST_F(InstancesPageTest, CreatingEndsOnTheNewInstancesDetails) {
    // no manifest until the test serves one: the form's own fetch must not fill the list first
    const char* manifest = "/mc/game/version_manifest_v2.json";
    pub.server().route(manifest, test::FixtureRoute::status(404, "{}"));
    ASSERT_TRUE(ui.clickLabel("Создать сборку", draw));
    // The failed fetch must end here. If it were still running, it could pick up the manifest
    // served later in the test.
    ASSERT_TRUE(test::drainMainUntil([&] {
        ui.frame(draw);
        return !common::versionsLoading();
    }));
    ui.frames(2, draw);
    // the fresh record has no game version, so the form waits
    EXPECT_FALSE(enabled("Создать"));
    EXPECT_TRUE(InstanceStore::instance().list().empty());
    ASSERT_TRUE(ui.clickLabel("Отмена", draw));
    ui.frames(2, draw);
    EXPECT_FALSE(ui.widgets().find("Создать"));

    pub.server().route(manifest,
                       test::FixtureRoute::json(R"({"latest":{"release":"ip-1.21"},"versions":[{"id":"ip-1.21",
                       "type":"release","url":"http://127.0.0.1:1/x.json","sha1":"","time":"2024-01-01T00:00:00+00:00",
                       "releaseTime":"2024-01-01T00:00:00+00:00"}]})"));
    VersionManifest::instance().clear();
    common::refreshVersions(true);
    // Not loading would also be true after the earlier failed fetch, so the expected list itself
    // is part of the condition.
    ASSERT_TRUE(test::drainMainUntil(
        [] { return !common::versionsLoading() && common::versions().ids == std::vector<std::string>{"ip-1.21"}; }));
    ASSERT_TRUE(ui.clickLabel("Создать сборку", draw));
    ui.frames(2, draw);
    ASSERT_TRUE(ui.clickLabel("Создать", draw));
    // No waiting is needed: the click itself stores the record, shows the toast and navigates
    // before it returns.
    const auto all = InstanceStore::instance().list();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].name, "Новая сборка");
    EXPECT_EQ(all[0].mcVersion, "ip-1.21");
    EXPECT_TRUE(toasted("Сборка «Новая сборка» создана"));
    EXPECT_EQ(app->currentPage, PageDetails);
    EXPECT_EQ(app->selectedInstanceId, all[0].id);
}

TEST_F(InstancesPageTest, SettingsFromTheMenuSaveTheRecord) {
    const Instance a = make("Альфа");
    ui.frames(2, draw);
    openMenu();
    ASSERT_TRUE(ui.clickLabel(menu(ui::icon::pencil, "Настройки"), draw));
    ui.frames(2, draw);
    ASSERT_TRUE(ui.widgets().find("", "slider"));  // the editor in its edit form
    ASSERT_TRUE(ui.clickLabel("Сохранить", draw));
    EXPECT_TRUE(toasted("Сохранено"));
    // Nothing was edited, so saving has to leave the name as it was.
    EXPECT_EQ(InstanceStore::instance().get(a.id)->name, "Альфа");
}

TEST_F(InstancesPageTest, CloneTwiceAddsCopiesOfCopies) {
    make("Alpha");
    ui.frames(2, draw);
    openMenu();
    ASSERT_TRUE(ui.clickLabel(menu(ui::icon::copy_plus, "Клонировать"), draw));
    settleJobs();
    EXPECT_TRUE(toasted("Сборка скопирована"));
    ASSERT_EQ(InstanceStore::instance().list().size(), 2u);
    EXPECT_EQ(InstanceStore::instance().list().front().name, "Alpha (копия)");  // the copy comes first

    openMenu();  // the first card's menu: the copy
    ASSERT_TRUE(ui.clickLabel(menu(ui::icon::copy_plus, "Клонировать"), draw));
    settleJobs();
    // The suffix is added to the name of the card that was cloned, so it piles up rather than
    // being numbered.
    EXPECT_EQ(InstanceStore::instance().list().front().name, "Alpha (копия) (копия)");
}

TEST_F(InstancesPageTest, DeleteAsksThenTheJobRemovesTheFolder) {
    const Instance a = make("Удаляемая");
    ui.frames(2, draw);
    openMenu();
    ASSERT_TRUE(ui.clickLabel(menu(ui::icon::trash_2, "Удалить"), draw));
    ui.frames(2, draw);
    EXPECT_TRUE(std::filesystem::exists(a.gameDir()));  // only asked so far
    ASSERT_TRUE(ui.clickLabel("Удалить", draw));
    settleJobs();
    EXPECT_FALSE(std::filesystem::exists(a.gameDir()));
    EXPECT_FALSE(InstanceStore::instance().get(a.id));
    EXPECT_EQ(ui.widgets().count("card"), 0);
}

TEST_F(InstancesPageTest, ExportBothFormatsAndImportTheZipBack) {
    // The slash and colon cannot stay in a file name, so the dialog has to suggest "a_b_c.zip".
    const Instance a = make("a/b:c");
    test::writeTextFile(a.gameDir() / "saves" / "Мир" / "level.dat", "nbt");
    ui.frames(2, draw);

    desk.answer("");  // cancelled: no job
    openMenu();
    ASSERT_TRUE(ui.clickLabel(menu(ui::icon::archive, "Экспорт .zip"), draw));
    settleDialogs();
    EXPECT_TRUE(JobManager::instance().active().empty());
    ASSERT_EQ(desk.dialogRuns(), 1);
    // Dialog runs are numbered from 1, so dialogRuns() further down names the latest one.
    const auto args = desk.dialogArgs(1);
    // Only the end is compared, because the suggested name may be preceded by an option name or a
    // folder.
    EXPECT_NE(std::find_if(args.begin(), args.end(), [](const std::string& s) { return s.ends_with("a_b_c.zip"); }),
              args.end());

    const auto target = data / "out" / "a_b_c.zip";
    std::filesystem::create_directories(target.parent_path());
    desk.answer(target.string());
    openMenu();
    ASSERT_TRUE(ui.clickLabel(menu(ui::icon::archive, "Экспорт .zip"), draw));
    settleJobs();
    EXPECT_TRUE(toasted("Сборка экспортирована"));
    ZipReader zip;
    ASSERT_TRUE(zip.open(target));
    // Entry names are relative to the instance folder, with no folder of its own around them, and
    // the Cyrillic world name has to survive as written.
    EXPECT_TRUE(zip.find("saves/Мир/level.dat"));
    EXPECT_TRUE(zip.find("instance.json"));

    const auto pack = data / "out" / "a_b_c.mrpack";
    desk.answer(pack.string());
    openMenu();
    ASSERT_TRUE(ui.clickLabel(menu(ui::icon::package, "Экспорт .mrpack (Modrinth)"), draw));
    settleJobs();
    const auto packArgs = desk.dialogArgs(desk.dialogRuns());
    EXPECT_NE(std::find(packArgs.begin(), packArgs.end(), "--title=Экспорт .mrpack"), packArgs.end());
    ZipReader mrpack;
    ASSERT_TRUE(mrpack.open(pack));
    EXPECT_TRUE(mrpack.find("modrinth.index.json"));

    // The archive exported above is now the file picked for import. The source instance is still
    // there, so success means two records.
    desk.answer(target.string());
    ASSERT_TRUE(ui.clickLabel("Импорт", draw));
    settleJobs();
    EXPECT_TRUE(toasted("Сборка импортирована"));
    ASSERT_TRUE(test::drainMainUntil([] { return InstanceStore::instance().list().size() == 2; }));
}

TEST_F(InstancesPageTest, AFailedImportIsTheJobsErrorToast) {
    const auto junk = data / "junk.zip";
    // The file exists and can be picked, so the failure comes from the import job itself and not
    // from the dialog.
    test::writeTextFile(junk, "not a zip");
    desk.answer(junk.string());
    ASSERT_TRUE(ui.clickLabel("Импорт", draw));
    settleJobs();
    ASSERT_FALSE(app->toasts.empty());
    EXPECT_EQ(app->toasts.back().kind, 3);
    // Just the prefix is fixed; the rest is the error's own text, printed if the check fails.
    EXPECT_TRUE(app->toasts.back().text.starts_with("Импорт сборки: ")) << app->toasts.back().text;
    // A failed import must not leave a half-made instance in the list.
    EXPECT_TRUE(InstanceStore::instance().list().empty());
}

} // namespace
} // namespace mc
