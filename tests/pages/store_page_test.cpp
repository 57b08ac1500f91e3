// The store page drawn headless with a windowless App against the loopback
// store: filters and search, the results grid with its pages and marks, the
// project window, and installation into instances and as new instances.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/app.h"
#include "app/version_list.h"
#include "core/archive/zip.h"
#include "core/base/main_thread.h"
#include "core/base/user_message.h"
#include "core/files/hash.h"
#include "core/files/settings.h"
#include "core/files/util.h"
#include "install/manifest.h"
#include "instances/instance_store.h"
#include "pages/page_table.h"
#include "store/repository.h"
#include "support/blank_pages.h"
#include "support/closed_port.h"
#include "support/fixture_publisher.h"
#include "support/store_fixtures.h"
#include "support/test_env.h"
#include "support/ui/harness.h"
#include "ui/motion.h"

namespace mc {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Settings start and end empty around the data folder.
struct CleanData : test::TempDataDir {
    // The base is built before this body and destroyed after the destructor's, so both resets run
    // while the data folder exists. Settings is shared by the whole process: without them a
    // service address or "store_auto_scroll" set by one test would reach the next.
    CleanData() { Settings::instance().resetKeeping({}); }
    ~CleanData() { Settings::instance().resetKeeping({}); }
};

// Returns the archive as bytes because the folder it is built in belongs to this call. The name
// goes into the metadata unchanged, blanks included, which lets a test check how titles are
// compared. An archive that cannot be read back gives an empty string.
std::string jarWithName(const std::string& name) {
    const test::TempDir dir;
    ZipWriter zip;
    zip.open(dir / "m.jar");
    zip.addBytes("fabric.mod.json", json{{"schemaVersion", 1}, {"id", "x"}, {"name", name}, {"version", "1.0"}}.dump());
    zip.finish();
    return util::readFile(dir / "m.jar").value_or("");
}

// The page sends its requests from background threads and gets the answers through the main
// thread's queue, so nothing arrives while a test merely waits. Tests pump queue and frames with
// until() for things that should happen, and with settle() before checking that something did not.
class StorePageTest : public ::testing::Test {
protected:
    // Declared first, so that the clean settings and the data folder exist before the servers and
    // the App, and are destroyed after them.
    CleanData data;
    test::FixturePublisher pub;  // every other service on 127.0.0.1
    // read by the search route (declared before the servers, so they outlive its handlers)
    std::atomic<int> total{2};          // matches the Modrinth search reports
    // Atomic because the test writes it while the server's threads read it.
    std::atomic<int> searchDelayMs{0};  // keeps a new answer off the frame being checked
    test::StoreServers srv;
    std::optional<App> app;
    test::ui::Harness ui;
    // Draws the store page alone, so toasts are read from app->toasts and not looked up among the
    // widgets. It must not run before SetUp has created the App.
    test::ui::Harness::Draw draw = [this] { app->pages[PageStore]->draw(*app); };
    std::vector<std::shared_ptr<Job>> earlierJobs;  // of other tests in this process

    void SetUp() override {
        // JobManager lives as long as the process and may still list jobs of earlier tests. This
        // snapshot lets jobsTitled() leave them out.
        earlierJobs = JobManager::instance().jobs();
        // Version list and manifest are cached for the whole process. Emptying them makes each
        // test fetch from its own servers instead of seeing what an earlier test left.
        common::resetVersions();
        VersionManifest::instance().clear();
        InstanceStore::instance().load();
        // Each frame advances the GUI clock by a tenth of a second, however long it really takes.
        // Checks on the pause after typing count in these steps.
        ui.dt = 0.1f;
        ui.displaySize = ImVec2(2600, 4000);  // everything on screen: clipped widgets are not clickable
        srv.modrinth.route("/v2/search", {.handler = [this](const httplib::Request& req, httplib::Response& res) {
            // The offset is required: std::stoi throws if the page leaves the parameter out.
            const int offset = std::stoi(req.get_param_value("offset"));
            std::this_thread::sleep_for(std::chrono::milliseconds(searchDelayMs.load()));
            std::vector<json> hits;
            // Cuts one page out of "total" numbered hits: with 2 and offset 0 it gives p0 and p1,
            // with 72 and offset 48 it gives p48 to p71. An offset at or past the total gives an
            // empty page.
            for (int i = offset; i < std::min(total.load(), offset + 24); ++i) {
                json h = test::modrinthSearchHit("p" + std::to_string(i), "s" + std::to_string(i),
                                                 "Title " + std::to_string(i));
                h["icon_url"] = srv.modrinth.url("/icon.png");
                hits.push_back(h);
            }
            // The answer reports the full total and not the size of this page; from it the store
            // can tell that more pages follow.
            res.set_content(test::modrinthSearchAnswer(hits, total.load(), offset, 24).dump(), "application/json");
        }});
        // CurseForge answers properly but with no hits, so the number of cards equals what the
        // Modrinth route gives unless a test replaces this route.
        srv.curse.route("/v1/mods/search", test::FixtureRoute::json(test::curseSearchAnswer({}, 0).dump()));
        app.emplace(test::onlyPage(PageStore, &makeStorePage));
        app->createPages(nullptr);
    }
    void TearDown() override {
        // The order matters. Running jobs finish first, settle() then delivers their results while
        // the App still exists to be drawn, and the last drain after the App is gone leaves no
        // queued call for the next test.
        JobManager::instance().waitIdle(30s);
        settle();
        app.reset();
        drainMainThread();
    }

    // Frames (and the UI queue) until pred holds.
    bool until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 60s) {
        // Each round drains the queue before it draws, so pred sees widgets that already reflect
        // the newest answers, and at least one frame is drawn before the first check. The timeout
        // is real time, while the GUI clock moves by ui.dt per round.
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (true) {
            drainMainThread();
            ui.frame(draw);
            if (pred()) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(10ms);
        }
    }
    // A few more frames with time for the pool to answer.
    void settle() {
        // Five rounds give the background threads 300 ms of real time and move the GUI clock by
        // half a second. That is a bounded wait, not proof that all work is done.
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(60ms);
            drainMainThread();
            ui.frame(draw);
        }
    }
    int jobsTitled(const std::string& title) {
        int n = 0;
        // Adds one for each match that is not in the snapshot. Jobs are compared by pointer, which
        // is reliable because earlierJobs keeps the old ones alive and so their addresses cannot
        // be reused.
        for (const auto& j : JobManager::instance().jobs())
            n += j->title() == title && std::find(earlierJobs.begin(), earlierJobs.end(), j) == earlierJobs.end();
        return n;
    }
    bool shown(const std::string& label, const std::string& kind = {}) { return ui.widgets().find(label, kind).has_value(); }
    int cards() {
        int n = 0;
        for (const auto& w : ui.widgets().lastFrame()) n += w.kind == "card";
        return n;
    }
    std::vector<std::string> searches() {
        std::vector<std::string> out;
        // Decoded, so that tests can look for plain text such as "versions:1.19.2". The list
        // covers the searches logged since the last clearLogs().
        for (const auto& r : srv.modrinth.requests("/v2/search")) out.push_back(httplib::detail::decode_url(r.query, true));
        return out;
    }
    bool clickLast(const std::string& label) {
        // A copy, since the click draws new frames and the list looped over describes the old one.
        // In the project window the install bar comes first and the version rows follow, so the
        // last "Установить" belongs to the last row.
        std::optional<test::ui::Widget> last;
        for (const auto& w : ui.widgets().lastFrame())
            if (w.label == label) last = w;
        if (!last) return false;
        ui.click(last->centre(), draw);
        return true;
    }
    // A combo is found by the text it shows now, so the caller has to know the current choice. The
    // frame in between draws the opened list; without it there would be no option to click.
    bool pick(const std::string& comboPreview, const std::string& option) {
        if (!ui.clickLabel(comboPreview, draw)) return false;
        ui.frame(draw);
        return ui.clickLabel(option, draw);
    }
    Instance makeInstance(const std::string& name, const std::string& version, const std::string& loader) {
        Instance rec;
        rec.name = name;
        rec.mcVersion = version;
        rec.loaderType = loader;
        // Created through the store, unlike a bare record, so the result has an id to put into a
        // store request and a game folder to look for files in.
        return InstanceStore::instance().create(rec);
    }
    // One project with one version whose file is served by the CDN.
    void serveProject(const std::string& id, const std::string& file, const std::string& bytes,
                      std::chrono::milliseconds versionsDelay = 0ms) {
        srv.modrinth.route("/v2/project/" + id, test::FixtureRoute::json(test::modrinthProject(id, "s", "Title 0").dump()));
        srv.cdn.route("/files/" + file, test::FixtureRoute::ok(bytes));
        // The beta is listed before the release, and its file has no route on the CDN. A test that
        // finds the expected bytes on disk has therefore installed the release.
        json beta = test::modrinthVersion("vb", id, "2.0-beta",
                                          {test::modrinthFile(srv.cdn.url("/files/beta-" + file), "beta-" + file, "", 0, true)});
        beta["version_type"] = "beta";
        const json release = test::modrinthVersion("vr", id, "1.0",
                                                   {test::modrinthFile(srv.cdn.url("/files/" + file), file, "", 0, true)});
        // The delay holds back the version list alone; the project and its file are still answered
        // at once.
        srv.modrinth.route("/v2/project/" + id + "/version", {.body = json::array({beta, release}).dump(),
                                                              .contentType = "application/json",
                                                              .delay = versionsDelay});
    }
};

TEST_F(StorePageTest, TypingSearchesOnceAfterAPauseAndOtherFiltersSearchAtOnce) {
    app->navigate(PageStore);
    ASSERT_TRUE(until([&] { return cards() == 2; }));
    ASSERT_TRUE(shown("Title 1", "card"));
    settle();
    // A request made in the next five frames would raise this counter. The settle() before it lets
    // late answers land first, because each may rightly ask for a frame.
    const auto asked = ui::frameRequestCount();
    ui.frames(5, draw);
    EXPECT_EQ(ui::frameRequestCount(), asked) << "an idle store asks for no frames";

    // Drops the search made on opening, so that what is logged from here on comes from the typing.
    srv.clearLogs();
    ASSERT_TRUE(ui.clickLabel("Поиск…", draw));
    ui.type("s", draw);
    ui.type("o", draw);
    ui.type("d", draw);
    ui.frames(2, draw);  // 0.2 s after the last key
    EXPECT_TRUE(searches().empty());
    ASSERT_TRUE(until([&] { return !searches().empty(); }));
    // Leaves time for a second search to arrive. Without it, one request per key could pass the
    // count below just because the others were still on their way.
    settle();
    ASSERT_EQ(searches().size(), 1u);
    // The ampersand closes the value, so the search carried exactly the three letters typed.
    EXPECT_NE(searches()[0].find("query=sod&"), std::string::npos) << searches()[0];

    srv.clearLogs();
    ASSERT_TRUE(pick("По релевантности", "По загрузкам"));
    // sent in the frame of the click: no further frame is drawn while waiting
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (searches().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(searches().size(), 1u);
    EXPECT_NE(searches()[0].find("index=downloads"), std::string::npos);
}

TEST_F(StorePageTest, KindTabsEmptyTheGridResetCategoryAndSortAndDropTheLoader) {
    app->navigate(PageStore);
    ASSERT_TRUE(until([&] { return cards() == 2; }));
    ASSERT_TRUE(pick("Любой загрузчик", "Fabric"));
    ASSERT_TRUE(pick("Все категории", "Магия"));
    ASSERT_TRUE(pick("По релевантности", "Новые"));
    // the three searches run at once and may reach the server in any order
    auto searched = [&](std::initializer_list<const char*> parts) {
        for (const auto& q : searches()) {
            // All parts have to be in the same request. Three searches with one filter each would
            // not do, since the filters must add up.
            bool all = true;
            for (const char* p : parts) all = all && q.find(p) != std::string::npos;
            if (all) return true;
        }
        return false;
    };
    ASSERT_TRUE(until([&] { return searched({"categories:fabric", "categories:magic", "index=newest"}); }));
    ASSERT_TRUE(until([&] { return cards() == 2; }));

    // a game version from the shared list (shown by its label)
    // (a manifest fetch that failed under load is retried after a back-off of seconds)
    ASSERT_TRUE(until([&] { return !common::versions().ids.empty(); }, 30s));
    const std::string versionId = common::versions().ids[0];
    // The list is picked from by label, while the search below is checked for the id; the two need
    // not be the same text.
    ASSERT_TRUE(pick("Любая версия", common::versions().labels[0]));
    ASSERT_TRUE(until([&] { return !searches().empty() && searches().back().find("versions:" + versionId) != std::string::npos; }));

    srv.clearLogs();
    // Set before the click, so the answer for shaders cannot arrive in the frame checked next.
    // With a fast answer the grid could be full again before cards() looks.
    searchDelayMs = 500;
    ASSERT_TRUE(ui.clickLabel("Шейдеры", draw));
    EXPECT_EQ(cards(), 0) << "the grid empties in the frame of the click";
    EXPECT_FALSE(shown("Fabric", "combo")) << "no loader filter for shaders";
    EXPECT_TRUE(shown("Все", "combo"));
    EXPECT_TRUE(shown("По релевантности", "combo"));
    ASSERT_TRUE(until([&] { return cards() == 2; }));
    ASSERT_FALSE(searches().empty());
    // The log was cleared before the click, so this is a shader search. Loader and sort order have
    // to be gone from it, while the game version, which fits every kind, is carried over.
    const std::string q = searches().back();
    EXPECT_NE(q.find("project_type:shader"), std::string::npos) << q;
    EXPECT_EQ(q.find("categories:fabric"), std::string::npos) << q;
    EXPECT_EQ(q.find("index=newest"), std::string::npos) << q;
    EXPECT_NE(q.find("versions:" + versionId), std::string::npos) << "the version filter stays";
}

TEST_F(StorePageTest, AnInstanceSendsItsKindTargetAndFiltersAndTheKindSticks) {
    const Instance vanilla = makeInstance("Ванильная", "1.19.2", "vanilla");
    // Another page leaves its request in these two App fields and then navigates. They have to be
    // set before navigate(), which reads them.
    app->storeRequestKind = 2;
    app->storeRequestInstance = vanilla.id;
    app->navigate(PageStore);
    // Used up by navigate() itself, before any frame is drawn. Left in place, the id would select
    // the same target again on each later visit.
    EXPECT_TRUE(app->storeRequestInstance.empty());
    ASSERT_TRUE(until([&] { return cards() == 2; }));
    EXPECT_TRUE(shown("Установка в: Ванильная", "button"));
    ASSERT_FALSE(searches().empty());
    EXPECT_NE(searches().back().find("project_type:resourcepack"), std::string::npos);
    EXPECT_NE(searches().back().find("versions:1.19.2"), std::string::npos);
    // the version filter shows the version searched with, even with no version list here
    EXPECT_TRUE(shown("1.19.2", "combo"));
    EXPECT_FALSE(shown("Любая версия", "combo"));

    // to mods by hand, then the sidebar selects the store again: back to the requested kind
    ASSERT_TRUE(ui.clickLabel("Моды", draw));
    ASSERT_TRUE(until([&] { return cards() == 2; }));
    EXPECT_TRUE(shown("Любой загрузчик", "combo")) << "a vanilla instance means any loader";
    srv.clearLogs();
    // No new request is set here, yet the search goes back to resource packs: unlike the instance,
    // the requested kind is kept between visits.
    app->navigate(PageStore);
    ASSERT_TRUE(until([&] { return !searches().empty(); }));
    EXPECT_NE(searches().back().find("project_type:resourcepack"), std::string::npos);

    // the target can be dropped; the filters stay
    ASSERT_TRUE(ui.clickLabel("Сбросить", draw));
    ui.frame(draw);
    EXPECT_TRUE(shown("Установка в: выберите сборку", "button"));
}

TEST_F(StorePageTest, MorePagesOnDemandOrByScrollingAndTheEmptyStates) {
    // Three pages of 24. Set before navigate(), since the first search already reports it.
    total = 72;
    Settings::instance().set<bool>("store_auto_scroll", false);
    app->navigate(PageStore);
    ASSERT_TRUE(until([&] { return cards() == 24; }));
    ASSERT_TRUE(until([&] { return shown("Показать ещё", "button"); }));
    ASSERT_TRUE(ui.clickLabel("Показать ещё", draw));
    ASSERT_TRUE(until([&] { return cards() == 48; }));
    EXPECT_TRUE(shown("Title 47", "card"));

    // with auto scroll on, a list that fits on screen loads nothing by itself
    Settings::instance().set<bool>("store_auto_scroll", true);
    settle();
    // Auto scroll waits for a movement of the user. A list shorter than the window counts as being
    // at its end, so loading on position alone would fetch every page at once.
    EXPECT_EQ(cards(), 48);
    EXPECT_TRUE(shown("Показать ещё", "button"));
    // the user's scrolling to the end brings the rest without a click
    ui.displaySize = ImVec2(1400, 900);
    settle();
    // The wheel acts on what is under the mouse, so the pointer has to be over the list first.
    ui.moveTo(ui.widgets().find("Title 0", "card")->centre(), draw);
    ASSERT_TRUE(until([&] {
        // One turn of the wheel per round, after until() has drawn its frame. The list grows when
        // a page lands, so a single turn might stop short of the new end.
        ui.scroll(-5, draw);
        return cards() == 72;
    }));
    settle();
    EXPECT_FALSE(shown("Показать ещё"));
    std::vector<std::string> offsets;
    // Takes two characters after "offset=": the first page gives "0&", the zero and the separator
    // behind it, the others give "24" and "48".
    for (const auto& q : searches()) offsets.push_back(q.substr(q.find("offset=") + 7, 2));
    EXPECT_EQ(offsets, (std::vector<std::string>{"0&", "24", "48"})) << "each page once, none repeated";

    // one repository alone: its failure shows, an empty answer says so
    srv.modrinth.route("/v2/search", test::FixtureRoute::status(500));
    // One source alone, because with both a failing repository is merely named beside the other's
    // results.
    ASSERT_TRUE(pick("Modrinth + CurseForge", "Только Modrinth"));
    ASSERT_TRUE(until([&] { return shown("Не удалось загрузить"); }));
    EXPECT_EQ(cards(), 0);
    srv.modrinth.route("/v2/search", test::FixtureRoute::json(test::modrinthSearchAnswer({}, 0).dump()));
    ASSERT_TRUE(ui.clickLabel("Поиск…", draw));
    ui.type("x", draw);
    ASSERT_TRUE(until([&] { return shown("Ничего не найдено"); }));
}

// Both repositories list the same project and Modrinth is preferred: the
// merged total counts it twice while one card shows. The page sits idle with
// the end of the list on screen and asks for no further page.
TEST_F(StorePageTest, ATwiceListedProjectEndsThePagingAndAnIdlePageAsksNothing) {
    Settings::instance().set<std::string>("settings-source-preference", "modrinth");
    srv.modrinth.route("/v2/search", test::FixtureRoute::json(test::modrinthSearchAnswer(
                                         {test::modrinthSearchHit("p0", "sodium", "Sodium")}, 1, 0, 24).dump()));
    srv.curse.route("/v1/mods/search", test::FixtureRoute::json(test::curseSearchAnswer(
                                           {test::curseMod(394468, "sodium", "Sodium")}, 1, 0, 24).dump()));
    for (const bool autoScroll : {true, false}) {
        SCOPED_TRACE(autoScroll ? "auto scroll" : "by button");
        Settings::instance().set<bool>("store_auto_scroll", autoScroll);
        srv.clearLogs();
        // Each visit searches again. In the second round the card of the first might still be
        // there, so the wait below also asks for a CurseForge request logged since clearLogs().
        app->navigate(PageStore);
        ASSERT_TRUE(until([&] { return cards() == 1 && srv.curse.hits("/v1/mods/search") == 1u; }));
        // two seconds of frames with the pool free to answer anything asked
        const auto end = std::chrono::steady_clock::now() + 2s;
        while (std::chrono::steady_clock::now() < end) {
            drainMainThread();
            ui.frame(draw);
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(srv.modrinth.hits("/v2/search"), 1u);
        EXPECT_EQ(srv.curse.hits("/v1/mods/search"), 1u);
        EXPECT_EQ(cards(), 1);
        // The merged total is 2 and one card shows. Comparing those two numbers would promise
        // another page for good, so the end has to be judged differently.
        EXPECT_FALSE(shown("Показать ещё"));
        const auto asked = ui::frameRequestCount();
        ui.frames(5, draw);
        EXPECT_EQ(ui::frameRequestCount(), asked) << "an idle store asks for no frames";
    }
}

TEST_F(StorePageTest, OfflineSearchSaysSoAndRetriesAndAMissingRepositoryIsNamed) {
    // nothing listens there: both repositories refuse at once
    const std::string modrinthApi = Settings::instance().get<std::string>("service_modrinth_api", "");
    Settings::instance().set<std::string>("service_modrinth_api", test::closedUrl() + "/v2");
    Settings::instance().set<std::string>("service_curseforge_api", test::closedUrl() + "/v1");
    app->navigate(PageStore);
    ASSERT_TRUE(until([&] { return shown("Не удалось загрузить") && shown("Повторить", "button"); }));
    EXPECT_FALSE(shown("Ничего не найдено"));
    EXPECT_EQ(cards(), 0);

    // Modrinth back, CurseForge still away: Modrinth's hits, and CurseForge named with its reason
    Settings::instance().set<std::string>("service_modrinth_api", modrinthApi);
    // The retry uses the settings as they are now, so the restored address works without a new App
    // or another visit to the page.
    ASSERT_TRUE(ui.clickLabel("Повторить", draw));
    ASSERT_TRUE(until([&] { return cards() == 2; }));
    const std::string note = "CurseForge недоступен: " + netFailureText(NetFailure::Refused);
    bool named = false;
    // Compares the beginning, because the line may go on after the reason. The reason comes from
    // netFailureText, so the test does not repeat its wording.
    for (const auto& w : ui.widgets().lastFrame()) named |= w.kind == std::string("text") && w.label.starts_with(note);
    EXPECT_TRUE(named);
    EXPECT_FALSE(shown("Не удалось загрузить"));
}

// CurseForge alone without a key: the text says where the key is set, and no
// "Повторить" offers what cannot work.
TEST_F(StorePageTest, CurseForgeAloneWithoutAKeySaysWhereItGoesAndOffersNoRetry) {
    // Cleared before the page opens, so no search of this test is sent with a key.
    srv.setCurseKey("");
    app->navigate(PageStore);
    ASSERT_TRUE(until([&] { return shown("Modrinth + CurseForge"); }));
    ASSERT_TRUE(pick("Modrinth + CurseForge", "Только CurseForge"));
    ASSERT_TRUE(until([&] { return shown("Не удалось загрузить"); }));
    // Gives a retry button time to turn up late before its absence is checked.
    settle();
    // Checks the constant and not the drawn text: it has to contain both names, this one and the
    // one below.
    EXPECT_NE(std::string(store::kNoCurseKeyText).find("curseforge_api_key"), std::string::npos);
    EXPECT_NE(std::string(store::kNoCurseKeyText).find("OLVANE_CURSEFORGE_API_KEY"), std::string::npos);
    EXPECT_FALSE(shown("Повторить", "button"));
    EXPECT_FALSE(shown("Ничего не найдено"));
}

TEST_F(StorePageTest, ProjectWindowShowsLinksTranslationAndFilteredVersions) {
    serveProject("p0", "mod.jar", "mod");
    srv.translate.route("/translate_a/single", test::FixtureRoute::json(test::translateAnswer({"Перевод"}).dump()));
    app->navigate(PageStore);
    ASSERT_TRUE(until([&] { return cards() == 2; }));
    ASSERT_TRUE(pick("Любой загрузчик", "Fabric"));
    ASSERT_TRUE(until([&] { return cards() == 2; }));
    ASSERT_TRUE(ui.clickLabel("Title 0", draw));
    ASSERT_TRUE(until([&] { return shown("Страница", "button"); }));
    EXPECT_TRUE(shown("Закрыть"));

    ASSERT_TRUE(ui.clickLabel("Перевести", draw));
    // The same button switches back and forth: once the translation is in it offers the original,
    // and the other way round.
    ASSERT_TRUE(until([&] { return shown("Оригинал", "button"); }));
    ASSERT_TRUE(ui.clickLabel("Оригинал", draw));
    ui.frame(draw);
    EXPECT_TRUE(shown("Перевести", "button"));

    ASSERT_TRUE(ui.clickLabel("Версии", draw));
    ASSERT_TRUE(until([&] { return ui.widgets().count("Установить") == 3; }));  // the bar and two rows
    auto versionQueries = [&] {
        std::vector<std::string> out;
        for (const auto& r : srv.modrinth.requests("/v2/project/p0/version"))
            out.push_back(httplib::detail::decode_url(r.query, true));
        return out;
    };
    // One request so far: opening the window and turning to this tab share a single version list.
    ASSERT_EQ(versionQueries().size(), 1u);
    EXPECT_NE(versionQueries()[0].find("loaders=[\"fabric\"]"), std::string::npos) << versionQueries()[0];

    // "all versions": the second switch (the first is the dependencies')
    std::vector<test::ui::Widget> toggles;
    for (const auto& w : ui.widgets().lastFrame())
        if (w.kind == "toggle") toggles.push_back(w);
    // Guards the index below; with another switch on the page, toggles[1] might be a different
    // one.
    ASSERT_EQ(toggles.size(), 2u);
    ui.click(toggles[1].centre(), draw);
    // The route ignores filters and answers the same two versions each time, so the number of
    // buttons alone would not show that the list was fetched again.
    ASSERT_TRUE(until([&] { return versionQueries().size() == 2 && ui.widgets().count("Установить") == 3; }));
    EXPECT_EQ(versionQueries()[1], "") << "no game version, no loader";

    ASSERT_TRUE(ui.clickLabel("Закрыть", draw));
    ui.frame(draw);
    EXPECT_FALSE(shown("Страница"));
}

TEST_F(StorePageTest, AVersionWithoutTargetAsksWhereAndInstallsThere) {
    const Instance fabric = makeInstance("Фабрика", "1.20.1", "fabric");
    serveProject("p0", "mod.jar", "mod-bytes");
    app->navigate(PageStore);
    ASSERT_TRUE(until([&] { return cards() == 2; }));
    ASSERT_TRUE(ui.clickLabel("Title 0", draw));
    ASSERT_TRUE(until([&] { return shown("Страница"); }));
    ASSERT_TRUE(ui.clickLabel("Версии", draw));
    ASSERT_TRUE(until([&] { return ui.widgets().count("Установить") == 3; }));

    // cancelled: nothing is installed, also not after a later pick
    ASSERT_TRUE(clickLast("Установить"));
    ASSERT_TRUE(until([&] { return shown("Фабрика"); }));
    ASSERT_TRUE(ui.clickLabel("Отмена", draw));
    settle();
    // Checked after settle(), because a job started in spite of the cancel might show up a little
    // later.
    EXPECT_EQ(jobsTitled("Установка Title 0"), 0);

    ASSERT_TRUE(clickLast("Установить"));  // the release row: the beta is listed first
    ASSERT_TRUE(until([&] { return shown("Фабрика"); }));
    // The first search logged after this is the one caused by the pick, so the filter checks below
    // cannot match an older one.
    srv.clearLogs();
    ASSERT_TRUE(ui.clickLabel("Фабрика", draw));
    ASSERT_TRUE(until([&] { return shown("Установлено", "button"); }, 20s));
    EXPECT_EQ(util::readFile(fabric.gameDir() / "mods" / "mod.jar").value_or(""), "mod-bytes");
    // Exactly one: the cancelled request was dropped and did not run along with the second.
    EXPECT_EQ(jobsTitled("Установка Title 0"), 1);
    ASSERT_FALSE(app->toasts.empty());
    EXPECT_EQ(app->toasts.back().text, "«Title 0» установлен в Фабрика");
    // the pick took the instance's version and loader as filters
    ASSERT_TRUE(until([&] { return !searches().empty(); }));
    EXPECT_NE(searches().back().find("versions:1.20.1"), std::string::npos);
    EXPECT_NE(searches().back().find("categories:fabric"), std::string::npos);
    EXPECT_TRUE(shown("Установка в: Фабрика", "button"));
}

TEST_F(StorePageTest, QuickInstallIntoAVanillaInstanceWarnsAndGoesOnAfterAPick) {
    const Instance vanilla = makeInstance("Ваниль", "1.20.1", "vanilla");
    const Instance fabric = makeInstance("Фабрика", "1.20.1", "fabric");
    serveProject("p0", "mod.jar", "release-bytes", 700ms);  // the version lookup takes a while
    app->storeRequestInstance = vanilla.id;
    app->navigate(PageStore);
    ASSERT_TRUE(until([&] { return cards() == 2; }));
    ASSERT_TRUE(ui.clickLabel("Title 0", draw));
    ASSERT_TRUE(until([&] { return shown("Страница"); }));
    ASSERT_TRUE(until([&] { return srv.modrinth.hits("/v2/project/p0/version") == 1; }));
    settle();  // the window's own version list is in

    // clickLabel takes the first widget of that label, the bar, so the page has to choose a
    // version by itself instead of being given one by a row.
    ASSERT_TRUE(ui.clickLabel("Установить", draw));  // the bar comes first
    // The warning is there right after the click. The instance's loader decides it, so no request
    // has to be answered first.
    ASSERT_FALSE(app->toasts.empty());
    EXPECT_EQ(app->toasts.back().text,
              "Моды работают только в сборке с загрузчиком (Fabric, Forge…). Выберите другую сборку.");
    EXPECT_EQ(app->toasts.back().kind, 2);
    // After the warning the list of instances opens by itself, and the install goes on with the
    // one picked.
    ASSERT_TRUE(until([&] { return shown("Фабрика"); }));
    // Removes the version request made on opening the window, so lookups.front() below is the one
    // for the picked instance.
    srv.clearLogs();
    ASSERT_TRUE(ui.clickLabel("Фабрика", draw));
    // The 700 ms given to serveProject keep this state on screen long enough to be seen; an
    // immediate answer could skip it between two frames.
    ASSERT_TRUE(until([&] { return shown("Подбираю версию…"); }));
    // Disabled while the lookup runs, so another click cannot start a second install.
    EXPECT_FALSE(ui.widgets().find("Подбираю версию…")->enabled);
    ASSERT_TRUE(until([&] { return shown("Установлено", "button"); }, 20s));
    // the release is chosen over the beta listed before it
    EXPECT_EQ(util::readFile(fabric.gameDir() / "mods" / "mod.jar").value_or(""), "release-bytes");
    EXPECT_FALSE(std::filesystem::exists(vanilla.gameDir() / "mods" / "mod.jar"));
    const auto lookups = srv.modrinth.requests("/v2/project/p0/version");
    ASSERT_FALSE(lookups.empty());
    const std::string q = httplib::detail::decode_url(lookups.front().query, true);
    // The lookup is narrowed to the picked instance's version and loader, not to those of the
    // vanilla one chosen before.
    EXPECT_NE(q.find("game_versions=[\"1.20.1\"]"), std::string::npos) << q;
    EXPECT_NE(q.find("loaders=[\"fabric\"]"), std::string::npos) << q;
}

TEST_F(StorePageTest, AModpackInstallsAsANewInstance) {
    const test::TempDir dir;
    ZipWriter zip;
    ASSERT_TRUE(zip.open(dir / "p.mrpack"));
    // A minimal pack: with no files listed, only the archive itself has to be served. The
    // "fabric-loader" dependency is what makes the new instance a Fabric one.
    zip.addBytes("modrinth.index.json", json{{"formatVersion", 1},
                                             {"game", "minecraft"},
                                             {"versionId", "1.0"},
                                             {"name", "Pack"},
                                             {"files", json::array()},
                                             {"dependencies", {{"minecraft", "1.20.1"}, {"fabric-loader", "0.15.11"}}}}
                                            .dump());
    ASSERT_TRUE(zip.finish());
    serveProject("p0", "pack.mrpack", util::readFile(dir / "p.mrpack").value_or(""));
    app->storeRequestKind = 1;
    app->navigate(PageStore);
    ASSERT_TRUE(until([&] { return cards() == 2; }));
    EXPECT_FALSE(shown("Установка в: выберите сборку")) << "modpacks have no target";
    ASSERT_TRUE(ui.clickLabel("Title 0", draw));
    ASSERT_TRUE(until([&] { return shown("Страница"); }));
    EXPECT_FALSE(shown("сменить")) << "no target line for a modpack";
    ASSERT_TRUE(ui.clickLabel("Установить", draw));
    ASSERT_TRUE(until([&] {
        // Looks through all toasts, as another one may have been added after it.
        for (const auto& t : app->toasts)
            if (t.text == "Сборка «Title 0» установлена") return true;
        return false;
    }, 20s));
    EXPECT_EQ(jobsTitled("Установка сборки Title 0"), 1);
    const auto all = InstanceStore::instance().list();
    ASSERT_EQ(all.size(), 1u);
    // The name is the project's title in the store, not the "Pack" written in the archive's index.
    EXPECT_EQ(all[0].name, "Title 0");
    EXPECT_EQ(all[0].loaderType, "fabric");
    EXPECT_EQ(all[0].mcVersion, "1.20.1");
}

TEST_F(StorePageTest, AModInstalledByHandIsMarkedAndItsBarSaysInstalled) {
    const Instance fabric = makeInstance("Фабрика", "1.20.1", "fabric");
    // The jar is recognised by the name in its metadata: trimmed and lowered, "  title 1 " equals
    // the card's "Title 1". The file name has nothing in common with either.
    test::writeTextFile(fabric.gameDir() / "mods" / "by-hand.jar", jarWithName("  title 1 "));
    serveProject("p1", "mod.jar", "mod");
    app->storeRequestInstance = fabric.id;
    app->navigate(PageStore);
    ASSERT_TRUE(until([&] { return cards() == 2 && shown("Установлен", "text"); }));
    // One mark for two cards: "Title 0" has to stay without one.
    EXPECT_EQ(ui.widgets().count("Установлен"), 1);

    ASSERT_TRUE(ui.clickLabel("Title 1", draw));
    ASSERT_TRUE(until([&] { return shown("Установлено", "button"); }));
    ASSERT_TRUE(ui.clickLabel("Установлено", draw));
    settle();
    EXPECT_EQ(jobsTitled("Установка Title 1"), 0) << "an installed project installs nothing";
    ASSERT_TRUE(ui.clickLabel("Закрыть", draw));
    ui.frames(2, draw);  // the window is gone

    // another kind scans another folder: the marks go at once
    searchDelayMs = 500;
    ASSERT_TRUE(ui.clickLabel("Ресурспаки", draw));
    EXPECT_EQ(cards(), 0);
    EXPECT_FALSE(shown("Установлен"));
}

TEST_F(StorePageTest, ANewerVersionIsOfferedAndUpdatesTheFile) {
    const Instance fabric = makeInstance("Фабрика", "1.20.1", "fabric");
    // The name inside differs from the card's title, so the file can be matched through its hash
    // alone.
    const std::string oldBytes = jarWithName("Something else");
    const std::string newBytes = "new-jar";
    test::writeTextFile(fabric.gameDir() / "mods" / "old.jar", oldBytes);
    const std::string oldSha = hash::sha1Hex(oldBytes);
    serveProject("p1", "mod.jar", "mod");
    // Modrinth knows the file by its SHA-1 and has a newer one for 1.20.1 Fabric
    json known = test::modrinthVersion("v1", "p1", "1.0", {test::modrinthFile(srv.cdn.url("/files/old.jar"), "old.jar", oldSha, 7, true)});
    const std::string newSha = hash::sha1Hex(newBytes);
    // The values are captured by copy, as the handler runs on a server thread. It knows both
    // hashes as project "p1", so the file stays recognised after the update has replaced it.
    srv.modrinth.route("/v2/version_files", {.handler = [oldSha, newSha, known](const httplib::Request& req, httplib::Response& res) {
        json answer = json::object();
        for (const auto& sha : {oldSha, newSha})
            if (req.body.find(sha) != std::string::npos) answer[sha] = known;
        res.set_content(answer.dump(), "application/json");
    }});
    srv.modrinth.route("/v2/projects", test::FixtureRoute::json(json::array({test::modrinthProject("p1", "s1", "Title 1")}).dump()));
    srv.cdn.route("/files/new.jar", test::FixtureRoute::ok(newBytes));
    // 7 is the length of "new-jar", and the hash is that of the same bytes, so the entry describes
    // exactly what the CDN route serves.
    json newer = test::modrinthVersion("v2", "p1", "2.0",
                                       {test::modrinthFile(srv.cdn.url("/files/new.jar"), "new.jar", hash::sha1Hex(newBytes), 7, true)});
    srv.modrinth.route("/v2/version_files/update", {.handler = [oldSha, newer](const httplib::Request& req, httplib::Response& res) {
        // only the old file has something newer
        json answer = json::object();
        // After the update the folder holds the new hash alone, the answer is an empty object, and
        // the bar can change from "Обновить" to "Установлено".
        if (req.body.find(oldSha) != std::string::npos) answer[oldSha] = newer;
        res.set_content(answer.dump(), "application/json");
    }});

    app->storeRequestInstance = fabric.id;
    app->navigate(PageStore);
    ASSERT_TRUE(until([&] { return cards() == 2 && shown("Установлен", "text"); }));
    ASSERT_TRUE(ui.clickLabel("Title 1", draw));
    // This comes later than the mark on the card may: it needs the answer about newer versions as
    // well as the one that recognises the file.
    ASSERT_TRUE(until([&] { return shown("Обновить", "button"); }));
    ASSERT_TRUE(ui.clickLabel("Обновить", draw));
    ASSERT_TRUE(until([&] { return shown("Установлено", "button"); }, 20s));
    EXPECT_EQ(jobsTitled("Обновление Title 1"), 1);
    EXPECT_EQ(util::readFile(fabric.gameDir() / "mods" / "new.jar").value_or(""), newBytes);
    // The new version has another file name, so writing it does not replace the old jar. The
    // update has to remove that one, or both would be in the folder.
    EXPECT_FALSE(std::filesystem::exists(fabric.gameDir() / "mods" / "old.jar"));
    bool toasted = false;
    for (const auto& t : app->toasts) toasted |= t.text == "«Title 1» обновлён" && t.kind == 1;
    EXPECT_TRUE(toasted);
}

} // namespace
} // namespace mc
