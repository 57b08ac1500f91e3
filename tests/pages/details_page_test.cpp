// The instance details page drawn headless with a windowless App: the header's
// buttons, the content tab on a real mods folder and the worlds tab with its
// jobs, file dialogs and the desktop opener replaced by stand-ins.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "accounts/profile_store.h"
#include "app/app.h"
#include "app/loader_list.h"
#include "app/version_list.h"
#include "core/archive/zip.h"
#include "core/base/main_thread.h"
#include "core/files/files.h"
#include "core/files/hash.h"
#include "core/files/paths.h"
#include "core/files/settings.h"
#include "instances/instance_store.h"
#include "launch/game_session.h"
#include "launch/launch_test_util.h"
#include "pages/page_table.h"
#include "store/types.h"
#include "support/blank_pages.h"
#include "support/fake_desktop.h"
#include "support/fixture_publisher.h"
#include "support/store_fixtures.h"
#include "support/test_env.h"
#include "support/ui/harness.h"
#include "ui/motion.h"

namespace mc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DetailsPageTest : public ::testing::Test {
protected:
    test::LaunchEnv data;        // first: settings reset before the fixtures set their addresses
    test::FixturePublisher pub;  // the publisher's services on 127.0.0.1
    test::StoreServers store;    // and the repositories
    std::optional<App> app;
    test::ui::Harness ui;
    test::ui::Harness::Draw draw = [this] { app->pages[PageDetails]->draw(*app); };
    Instance inst;

    void SetUp() override {
        ProfileStore::instance().load();
        Instance rec;
        rec.name = "Фабрика";
        rec.mcVersion = "1.20.1";
        rec.loaderType = "fabric";
        rec.loaderVersion = "0.15.11";
        inst = InstanceStore::instance().create(rec);
        app.emplace(test::onlyPage(PageDetails, &makeInstanceDetailsPage));
        app->createPages(nullptr);
        app->openInstance(inst.id);
        ui.frames(2, draw);
    }
    void TearDown() override {
        JobManager::instance().cancelAll();
        JobManager::instance().waitIdle(30s);
        drainMainThread();
        app.reset();
        drainMainThread();
        Settings::instance().resetKeeping({});
    }

    // Frames (and the UI queue) until pred holds.
    bool frameUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound = 15s) {
        const auto end = std::chrono::steady_clock::now() + bound;
        for (;;) {
            drainMainThread();
            ui.frame(draw);
            if (pred()) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(2ms);
        }
    }
    bool shown(const std::string& label, const std::string& kind = {}) {
        return ui.widgets().find(label, kind).has_value();
    }
    bool enabled(const std::string& label) {
        auto w = ui.widgets().find(label);
        return w && w->enabled;
    }
    bool toasted(const std::string& text) {
        for (const auto& t : app->toasts)
            if (t.text == text) return true;
        return false;
    }
    static bool contains(const std::vector<std::string>& all, const std::string& one) {
        return std::find(all.begin(), all.end(), one) != all.end();
    }
    bool clickKind(const std::string& label, const std::string& kind) {
        auto w = ui.widgets().find(label, kind);
        if (!w) return false;
        ui.click(w->centre(), draw);
        return true;
    }
    void signIn() {
        Profile p;
        p.name = "Алекс";
        p = ProfileStore::instance().upsert(p);
        Settings::instance().set<std::string>("mc_profile_id", p.id);
    }
};

TEST_F(DetailsPageTest, AnUnknownInstanceOffersOnlyTheWayBack) {
    app->selectedInstanceId = "gone";
    ui.frames(2, draw);
    EXPECT_FALSE(shown("Играть"));
    EXPECT_FALSE(shown("Моды"));
    ASSERT_TRUE(ui.clickLabel("Назад", draw));
    EXPECT_EQ(app->currentPage, PageInstances);
}

TEST_F(DetailsPageTest, PlayCloseAndRepair) {
    // another instance's game leaves this one playable
    auto game = std::make_shared<GameSession>();
    game->instanceId = "other";
    game->state = GameSession::Running;
    app->session = game;
    ui.frames(2, draw);
    EXPECT_TRUE(enabled("Играть"));
    EXPECT_FALSE(shown("Закрыть игру"));

    game->instanceId = inst.id;
    ui.frames(2, draw);
    EXPECT_FALSE(shown("Играть"));
    ASSERT_TRUE(ui.clickLabel("Закрыть игру", draw));
    EXPECT_TRUE(game->killed.load());
    game->state = GameSession::Exited;

    signIn();
    ui.frames(2, draw);
    ASSERT_TRUE(ui.clickLabel("Играть", draw));
    ASSERT_TRUE(app->launchJob);
    EXPECT_EQ(app->launchJob->title(), "Запуск Фабрика");
    ui.frames(2, draw);
    if (app->isLaunching()) {
        EXPECT_FALSE(enabled("Запуск…"));
    }
    app->launchJob->cancel();
    ASSERT_TRUE(frameUntil([&] { return !app->isLaunching(); }));
    ui.frames(2, draw);  // the play button and the job's row settle before the next click

    // the repair: the version is unknown to the publisher, so the job fails
    // and says so in the App's error toast
    ASSERT_TRUE(ui.clickLabel("Проверить и восстановить файлы игры", draw));
    ASSERT_TRUE(frameUntil([&] {
        for (const auto& t : app->toasts)
            if (t.kind == 3 && t.text.rfind("Восстановление Фабрика: ", 0) == 0) return true;
        return false;
    }));
    EXPECT_FALSE(toasted("Файлы игры проверены"));

    // the settings editor saves the record the page then shows
    ASSERT_TRUE(ui.clickLabel("Настройки сборки", draw));
    // the version column changes the dialog's height as the list arrives: its fields are clicked after
    ASSERT_TRUE(frameUntil([] { return !common::versionsLoading(); }));
    // and so does the loader column as its list (here its failure) arrives
    ASSERT_TRUE(frameUntil([&] { return !common::loaderListState(inst.loaderType, inst.mcVersion).loading; }));
    ui.frames(2, draw);
    ASSERT_TRUE(ui.clickLabel("Моя сборка", draw));
    ui.type(" 2", draw);
    ASSERT_TRUE(ui.clickLabel("Сохранить", draw));
    EXPECT_TRUE(toasted("Сохранено"));
    EXPECT_EQ(InstanceStore::instance().get(inst.id)->name, "Фабрика 2");
    ui.frames(2, draw);
    EXPECT_FALSE(shown("Сохранить"));

    // leaving through the back button
    ASSERT_TRUE(ui.clickLabel("Назад", draw));
    EXPECT_EQ(app->currentPage, PageInstances);
}

TEST_F(DetailsPageTest, ContentTabListsSwitchesAndActsOnTheSelection) {
    const fs::path mods = inst.gameDir() / "mods";
    for (const char* n : {"alpha.jar", "beta.jar", "gamma.jar", "delta.jar"}) test::writeTextFile(mods / n, n);
    ASSERT_TRUE(ui.clickLabel("Пересканировать", draw));
    // the scan the page began on opening may have read the folder half written: wait for all four
    ASSERT_TRUE(frameUntil([&] {
        for (const char* n : {"alpha.jar", "beta.jar", "gamma.jar", "delta.jar"})
            if (!shown(n, "toggle")) return false;
        return true;
    }));
    EXPECT_TRUE(shown("Добавить моды"));

    // one switch, in place, no rescan needed
    ASSERT_TRUE(clickKind("delta.jar", "toggle"));
    EXPECT_TRUE(fs::exists(mods / "delta.jar.disabled"));
    ui.frames(2, draw);
    EXPECT_TRUE(shown("delta.jar.disabled", "toggle"));

    // three selected, one of them hidden by the filter afterwards
    for (const char* n : {"alpha.jar", "beta.jar", "gamma.jar"}) ASSERT_TRUE(clickKind(n, "checkbox")) << n;
    ASSERT_TRUE(ui.clickLabel("Фильтр…", draw));
    ui.type("ALP", draw);
    ui.frames(2, draw);
    EXPECT_TRUE(shown("alpha.jar", "checkbox"));
    EXPECT_FALSE(shown("beta.jar", "checkbox"));
    ASSERT_TRUE(ui.clickLabel("Выкл. (3)", draw));
    for (const char* n : {"alpha.jar.disabled", "beta.jar.disabled", "gamma.jar.disabled"})
        EXPECT_TRUE(fs::exists(mods / n)) << n;
    ui.frames(2, draw);
    EXPECT_FALSE(shown("Снять выбор"));  // the selection is gone

    // the row's delete acts at once
    ASSERT_TRUE(frameUntil([&] { return shown("alpha.jar.disabled", "checkbox"); }));
    ASSERT_TRUE(clickKind("Удалить", "iconButton"));
    EXPECT_FALSE(fs::exists(mods / "alpha.jar.disabled"));

    // "add" sends the store this kind and this instance
    ASSERT_TRUE(ui.clickLabel("Добавить моды", draw));
    EXPECT_EQ(app->currentPage, PageStore);
    EXPECT_EQ(app->storeRequestKind, mc::store::Mods);
    EXPECT_EQ(app->storeRequestInstance, inst.id);
}

TEST_F(DetailsPageTest, UpdatesFoundAreAppliedOneByOneOrAllAtOnce) {
    const fs::path mods = inst.gameDir() / "mods";
    nlohmann::json versions = nlohmann::json::object(), updates = nlohmann::json::object();
    nlohmann::json projects = nlohmann::json::array();
    for (const std::string name : {"one", "two"}) {
        test::writeTextFile(mods / (name + ".jar"), name);
        const std::string sha = hash::sha1Hex(name);
        versions[sha] = test::modrinthVersion("V" + name, "P" + name, "1.0", {});
        updates[sha] = test::modrinthVersion(
            "U" + name, "P" + name, "2.0",
            {test::modrinthFile(store.cdn.url("/" + name + "-2.jar"), name + "-2.jar", hash::sha1Hex(name + "2"), 4, true)});
        projects.push_back(test::modrinthProject("P" + name, name, "Mod " + name));
        store.cdn.route("/" + name + "-2.jar", test::FixtureRoute::ok(name + "2"));
    }
    store.modrinth.route("/v2/version_files", test::FixtureRoute::json(versions.dump()));
    store.modrinth.route("/v2/version_files/update", test::FixtureRoute::json(updates.dump()));
    store.modrinth.route("/v2/projects", test::FixtureRoute::json(projects.dump()));

    ASSERT_TRUE(ui.clickLabel("Пересканировать", draw));
    ASSERT_TRUE(frameUntil([&] { return shown("two.jar", "checkbox") && enabled("Проверить обновления"); }));
    EXPECT_FALSE(shown("Обновить все (2)"));  // identified, but no update check asked yet
    ASSERT_TRUE(ui.clickLabel("Проверить обновления", draw));
    ASSERT_TRUE(frameUntil([&] { return shown("Обновить все (2)"); }));

    // one file on its own; the rescan after it drops the other's update mark until the next check
    ASSERT_TRUE(ui.clickLabel("Обновить до 2.0", draw));
    ASSERT_TRUE(frameUntil([&] { return shown("one-2.jar", "checkbox") && !shown("Обновить до 2.0"); }));
    EXPECT_EQ(util::readFile(mods / "one-2.jar"), "one2");
    EXPECT_FALSE(fs::exists(mods / "one.jar"));

    ASSERT_TRUE(frameUntil([&] { return enabled("Проверить обновления"); }));
    ASSERT_TRUE(ui.clickLabel("Проверить обновления", draw));
    ASSERT_TRUE(frameUntil([&] { return shown("Обновить все (1)"); }));
    ASSERT_TRUE(ui.clickLabel("Обновить все (1)", draw));
    ASSERT_TRUE(frameUntil([&] { return toasted("Моды обновлены") && shown("two-2.jar", "checkbox"); }));
    EXPECT_EQ(util::readFile(mods / "two-2.jar"), "two2");
}

TEST_F(DetailsPageTest, TabsAndInstancesStartOverOnTheModsTab) {
    test::writeTextFile(inst.gameDir() / "shaderpacks" / "bsl.zip", "bsl");
    ASSERT_TRUE(ui.clickLabel("Шейдеры", draw));
    ASSERT_TRUE(frameUntil([&] { return shown("bsl.zip", "checkbox"); }));
    EXPECT_TRUE(shown("Добавить шейдеры"));
    ASSERT_TRUE(ui.clickLabel("Ресурспаки", draw));
    ui.frames(2, draw);
    EXPECT_TRUE(shown("Добавить ресурспаки"));
    EXPECT_FALSE(shown("bsl.zip", "checkbox"));
    // the tab's folder button (the header has one of its own first) makes the missing folder
    const auto& all = ui.widgets().lastFrame();
    const auto folder = std::find_if(all.rbegin(), all.rend(), [](const auto& w) { return w.label == "Открыть папку"; });
    ASSERT_NE(folder, all.rend());
    {
        test::FakeDesktop desk;
        ui.click(folder->centre(), draw);
        EXPECT_TRUE(fs::is_directory(inst.gameDir() / "resourcepacks"));
        EXPECT_TRUE(frameUntil([&] { return contains(desk.opened(), (inst.gameDir() / "resourcepacks").string()); }));
    }
    ASSERT_TRUE(ui.clickLabel("Добавить ресурспаки", draw));
    EXPECT_EQ(app->storeRequestKind, mc::store::ResourcePacks);

    // another instance opened while the page is current: mods tab, its own files
    Instance rec;
    rec.name = "Вторая";
    rec.mcVersion = "1.16.5";
    const Instance second = InstanceStore::instance().create(rec);
    test::writeTextFile(second.gameDir() / "mods" / "own.jar", "own");
    app->currentPage = PageDetails;
    app->openInstance(second.id);
    ASSERT_TRUE(frameUntil([&] { return shown("own.jar", "checkbox"); }));
    EXPECT_TRUE(shown("Добавить моды"));

    // listed and identified, the tab asks for no frames; nor does the worlds tab once listed
    ASSERT_TRUE(frameUntil([&] { return enabled("Проверить обновления"); }));
    ui.frames(60, draw);  // animations of the last clicks end
    auto asked = mc::ui::frameRequestCount();
    ui.frames(5, draw);
    EXPECT_EQ(mc::ui::frameRequestCount(), asked) << "an idle content tab asks for no frames";
    ASSERT_TRUE(ui.clickLabel("Миры", draw));
    ui.frames(60, draw);
    drainMainThread();
    ui.frames(60, draw);
    asked = mc::ui::frameRequestCount();
    ui.frames(5, draw);
    EXPECT_EQ(mc::ui::frameRequestCount(), asked) << "an idle worlds tab asks for no frames";
}

TEST_F(DetailsPageTest, WorldsBackupExportImportAndDelete) {
    test::FakeDesktop desk;
    const fs::path saves = inst.gameDir() / "saves";
    test::writeTextFile(saves / "World1" / "region" / "r.0.0.mca", std::string(3000, 'r'));
    test::writeTextFile(saves / "World1" / "session.lock", "lock");

    ASSERT_TRUE(ui.clickLabel("Миры", draw));
    ASSERT_TRUE(frameUntil([&] { return shown("Удалить мир"); }));

    // a backup under the data folder, named after the folder
    ASSERT_TRUE(ui.clickLabel("Резервная копия", draw));
    ASSERT_TRUE(frameUntil([&] { return toasted("Резервная копия создана"); }));
    const fs::path backups = paths::dataDir() / "backups" / "saves" / inst.id;
    ASSERT_TRUE(fs::is_directory(backups));
    const auto first = fs::directory_iterator(backups)->path().filename().string();
    EXPECT_EQ(first.rfind("World1_", 0), 0u) << first;
    // no file manager to select it in: its folder is opened
    EXPECT_TRUE(frameUntil([&] { return contains(desk.opened(), backups.string()); }));

    // export to where the dialog says, under the proposed name
    const test::TempDir out;
    desk.answer((out / "mine.zip").string());
    ASSERT_TRUE(ui.clickLabel("Экспорт в .zip", draw));
    ASSERT_TRUE(frameUntil([&] { return toasted("Мир экспортирован"); }));
    ASSERT_EQ(desk.dialogRuns(), 1);
    const auto args = desk.dialogArgs(1);
    EXPECT_TRUE(contains(args, "--title=Экспорт мира"));
    EXPECT_TRUE(std::any_of(args.begin(), args.end(), [](const std::string& a) {
        return a.rfind("--filename=", 0) == 0 && a.size() > 10 && a.substr(a.size() - 10) == "World1.zip";
    }));
    EXPECT_TRUE(frameUntil([&] { return contains(desk.opened(), out.path().string()); }));
    ZipReader zip;
    ASSERT_TRUE(zip.open(out / "mine.zip"));
    EXPECT_TRUE(zip.read("World1/region/r.0.0.mca", 1 << 20));
    EXPECT_FALSE(zip.read("World1/session.lock", 1 << 20));

    // an imported world joins the list
    {
        ZipWriter w;
        ASSERT_TRUE(w.open(out / "with-level.zip"));
        ASSERT_TRUE(w.addBytes("Imported/level.dat", "x", 6));
        ASSERT_TRUE(w.finish());
    }
    desk.answer((out / "with-level.zip").string());
    ASSERT_TRUE(ui.clickLabel("Импорт мира (.zip)", draw));
    ASSERT_TRUE(frameUntil([&] { return toasted("Мир импортирован") && ui.widgets().count("Удалить мир") == 2; }));
    EXPECT_TRUE(fs::exists(saves / "Imported" / "level.dat"));

    // a broken archive: the job's error toast, and the list stays
    test::writeTextFile(out / "broken.zip", "not a zip");
    desk.answer((out / "broken.zip").string());
    ASSERT_TRUE(ui.clickLabel("Импорт мира (.zip)", draw));
    ASSERT_TRUE(frameUntil([&] { return toasted("Импорт мира: Не удалось открыть архив"); }));

    // deletion asks first
    ASSERT_TRUE(ui.clickLabel("Удалить мир", draw));
    ui.frames(3, draw);
    ASSERT_TRUE(ui.clickLabel("Удалить", draw));
    ASSERT_TRUE(frameUntil([&] { return ui.widgets().count("Удалить мир") == 1; }));
    EXPECT_EQ(std::distance(fs::directory_iterator(saves), fs::directory_iterator()), 1);
}

} // namespace
} // namespace mc
