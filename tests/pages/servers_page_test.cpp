// The servers page drawn headless with a windowless App: live status of the
// rows on screen from a status responder on 127.0.0.1, the request limit while
// scrolling, quick join with the remembered instance, own servers, the game's
// server list, favourites and copying. Other addresses are never asked for:
// the page's status query is the test's.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <imgui.h>
#include <imgui_internal.h>

#include "accounts/accounts_test_util.h"
#include "accounts/profile_store.h"
#include "app/app.h"
#include "app/version_list.h"
#include "core/base/text.h"
#include "core/files/paths.h"
#include "core/files/settings.h"
#include "install/manifest.h"
#include "instances/instance_store.h"
#include "instances/servers_dat.h"
#include "launch/game_session.h"
#include "launch/launch_test_util.h"
#include "launch/session_registry.h"
#include "multiplayer/server_list.h"
#include "multiplayer/server_status.h"
#include "multiplayer/status_server.h"
#include "pages/servers_page.h"
#include "support/blank_pages.h"
#include "support/closed_port.h"
#include "support/fake_backend.h"
#include "support/fixture_publisher.h"
#include "support/java_fixtures.h"
#include "support/netns.h"
#include "support/stand_in_game.h"
#include "support/test_env.h"
#include "support/ui/harness.h"
#include "ui/keys.h"

namespace mc {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Status queries as the page makes them: 127.0.0.1 goes to the real query,
// every other address is only recorded (and held while the gate is shut).
struct Queries {
    // Guards the fields below. The page's queries run on pool threads while the test reads from
    // its own.
    std::mutex m;
    std::condition_variable cv;
    // Open from the start, so a test that does not care about timing is not held up.
    bool open = true;
    int running = 0, peak = 0;
    std::vector<std::string> asked;

    void operator()(const std::string& address) {
        // Returns before the lock is taken: a real query can be slow and must not block the
        // others, and it is left out of the counts.
        if (util::startsWith(address, "127.0.0.1")) {
            servers::queryStatus(address, true, {});
            return;
        }
        std::unique_lock lock(m);
        // Recorded before the wait, so seen() also lists the queries still being held.
        asked.push_back(address);
        peak = std::max(peak, ++running);
        // The wait gives up the mutex, which lets further queries in, so peak can rise above 1
        // while the gate is shut.
        cv.wait(lock, [&] { return open; });
        --running;
    }
    void shut() {
        std::lock_guard lock(m);
        open = false;
    }
    void release() {
        std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    }
    // Hands out a copy made under the lock, so a test can walk it while more addresses arrive.
    std::vector<std::string> seen() {
        std::lock_guard lock(m);
        return asked;
    }
};

// Draws a servers page made with the test's own status query, next to an App whose other pages are
// blank. Web services are answered by the local publisher, and the settings and caches that
// outlive a test are cleared around it. Widgets are checked through the harness, plain text
// through the captured log.
class ServersPageTest : public ::testing::Test {
protected:
    test::LaunchEnv data;
    test::FixturePublisher pub;
    // Shared with the page's query function, so a task that is still running when the page has
    // gone keeps a live object.
    std::shared_ptr<Queries> queries = std::make_shared<Queries>();
    std::optional<App> app;
    std::unique_ptr<PageBase> page;
    test::ui::Harness ui;
    // The text of the last frame, from ImGui's text log when capture is on
    // (the log turns the list's clipping off: every row is drawn then).
    bool capture = false;
    std::string drawn;
    // Logging has to begin before the page draws, and the buffer has to be copied before
    // LogFinish, which empties it.
    test::ui::Harness::Draw draw = [this] {
        if (capture) ImGui::LogToBuffer();
        page->draw(*app);
        if (!capture) return;
        drawn = ImGui::GetCurrentContext()->LogBuffer.c_str();
        ImGui::LogFinish();
    };

    void SetUp() override {
        // a status that fails directly asks the web services: here, the fixture
        Settings::instance().set<std::string>("service_status_a", pub.server().baseUrl());
        Settings::instance().set<std::string>("service_status_b", pub.server().baseUrl());
        // The cache lasts as long as the process. An answer left by an earlier test would keep the
        // page from asking.
        servers::clearStatusCache();
        VersionManifest::instance().clear();
        InstanceStore::instance().load();
        ProfileStore::instance().load();
        app.emplace(test::blankPages());
        app->createPages(nullptr);
        // Captures the shared pointer by value; capturing the fixture instead would tie a late
        // task to the fixture's lifetime.
        page = makeServersPageWith([q = queries](const std::string& a) { (*q)(a); });
    }
    void TearDown() override {
        // Must come first: a query still held would never end, and the wait for idle jobs would
        // run to its limit.
        queries->release();
        // A launch that is still being prepared would otherwise have to finish on its own before
        // the jobs are idle.
        if (app->launchJob) app->launchJob->cancel();
        JobManager::instance().waitIdle(30s);
        // The page goes before the app it was drawn with, and queued work is run after each of the
        // two is gone.
        page.reset();
        drainMainThread();
        app.reset();
        drainMainThread();
        servers::clearStatusCache();
        Settings::instance().resetKeeping({});
    }

    // Bypasses the dialog, so the address is not checked and the server does not become a
    // favourite.
    void addOwn(const std::string& name, const std::string& address) {
        servers::Server s;
        s.name = name;
        s.address = address;
        servers::addCustom(s);
    }
    void signIn() {
        Profile p;
        p.name = "Алекс";
        p = ProfileStore::instance().upsert(p);
        Settings::instance().set<std::string>("mc_profile_id", p.id);
    }
    // Gives false for a missing widget too, so a check that something is disabled does not show
    // that it is there.
    bool enabled(const std::string& label) {
        auto w = ui.widgets().find(label);
        return w && w->enabled;
    }
    bool toasted(const std::string& text, int kind) {
        for (const App::Toast& t : app->toasts)
            if (t.text == text && t.kind == kind) return true;
        return false;
    }
    // Frames until pred holds (statuses come from pool tasks).
    bool framesUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 15s) {
        // A steady clock, so a change of the system time can neither shorten nor stretch the wait.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            ui.frame(draw);
            if (pred()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

TEST_F(ServersPageTest, RowsOnScreenGetTheirLiveStatusOnce) {
    // The escapes stay as they are in the raw string and are decoded by the JSON parser, which
    // makes them the section signs of Minecraft's formatting codes.
    const std::string reply = test::statusReply(
        R"({"version": {"name": "\u00a76Paper \u00a7r1.21"}, "players": {"max": 100, "online": 7}, "description": "\u00a7aПривет"})");
    test::StatusServer up({test::StatusServer::Script{{reply}}});
    int closed = 0;
    // Asking for port 0 lets the system choose a free port. Closing the listener at once leaves a
    // port number where a connection is refused.
    net::closeSocket(net::listenTcp("127.0.0.1", 0, &closed));
    const std::string down = "127.0.0.1:" + std::to_string(closed);
    addOwn("Живой", up.address());
    addOwn("Мёртвый", down);

    ASSERT_TRUE(framesUntil([&] { return servers::cachedStatus(up.address()) && servers::cachedStatus(down); }));
    // Switched on only now, because with capture every row is drawn, and rows out of view would be
    // asked for as well.
    capture = true;
    // Extra frames after both answers are in: a page that asked again on each frame would raise
    // the connection count checked below.
    ui.frames(5, draw);
    const auto live = servers::cachedStatus(up.address());
    EXPECT_TRUE(live->online);
    EXPECT_EQ(live->playersOnline, 7);
    EXPECT_EQ(live->motd, "Привет");
    EXPECT_FALSE(servers::cachedStatus(down)->online);
    EXPECT_EQ(up.connections(), 1);  // each address is asked once
    // the live row: players, ping, version and message of the day from the status
    EXPECT_NE(drawn.find("7/100"), std::string::npos) << drawn;
    // Only the unit is looked for, as the measured delay differs from run to run.
    EXPECT_NE(drawn.find(" мс"), std::string::npos);
    EXPECT_NE(drawn.find("Paper 1.21"), std::string::npos);
    EXPECT_NE(drawn.find("Привет"), std::string::npos);
    EXPECT_EQ(drawn.find("\u00a7"), std::string::npos) << "formatting codes are never drawn";
    // the catalogue rows on screen were asked for through the page's query
    EXPECT_FALSE(queries->seen().empty());
}

TEST_F(ServersPageTest, ScrollingAsksOnlyForRowsInViewAndNeverMoreThanTwelve) {
    std::vector<std::string> own;
    // Far more rows than the window shows and more than the twelve requests allowed, so both
    // limits can be seen.
    for (int i = 0; i < 40; ++i) {
        own.push_back("10.0.0." + std::to_string(i + 1) + ":25565");
        addOwn("Свой " + std::to_string(i), own.back());
    }
    // Shut before the first frame, so every query stays out and can be counted.
    queries->shut();
    ui.frames(2, draw);
    ASSERT_TRUE(test::drainMainUntil([&] { return !queries->seen().empty(); }, 5s));
    // The first query has arrived; this gives the others of the same frame time to follow.
    std::this_thread::sleep_for(100ms);
    const std::vector<std::string> first = queries->seen();
    ASSERT_GT(first.size(), 2u);
    // Must be below twelve, or the request limit and not the window could have decided how many
    // were asked.
    ASSERT_LT(first.size(), 12u);
    // Pool threads record the addresses in no fixed order, so each one is looked up among the
    // first rows instead of being compared by position.
    for (std::size_t i = 0; i < first.size(); ++i)
        EXPECT_NE(std::find(own.begin(), own.begin() + static_cast<long>(first.size()), first[i]),
                  own.begin() + static_cast<long>(first.size()))
            << "only the top rows are on screen: " << first[i];

    ui.moveTo(ImVec2(600, 600), draw);
    // Small steps, so that row after row comes into view and would be asked for if there were a
    // free place.
    for (int i = 0; i < 40; ++i) ui.scroll(-2, draw);
    std::this_thread::sleep_for(200ms);
    // The first rows still hold their places, so scrolling could only fill up what was left of the
    // twelve.
    EXPECT_EQ(queries->seen().size(), 12u);
    EXPECT_EQ(queries->peak, 12);

    queries->release();
    // Released places are used for the rows in view now, which takes the total past twelve.
    ASSERT_TRUE(framesUntil([&] { return queries->seen().size() > 12; }));
    ui.frames(5, draw);
    const std::vector<std::string> all = queries->seen();
    EXPECT_LT(all.size(), own.size()) << "rows scrolled past while twelve were out are not asked for";
    // Every address occurs once, although its row was drawn in many frames.
    for (const std::string& a : all) EXPECT_EQ(std::count(all.begin(), all.end(), a), 1) << a;
    EXPECT_LE(queries->peak, 12);
}

TEST_F(ServersPageTest, WithoutANetworkCatalogueRowsSayTheirStatusIsUnknownNotOffline) {
    // Loopback only: no route and no name service; the web status services
    // refuse. Every catalogue row is asked for for real.
    OLVANE_IN_OWN_NETNS();
    Settings::instance().set<std::string>("service_status_a", test::closedUrl());
    Settings::instance().set<std::string>("service_status_b", test::closedUrl());
    // Replaces the fixture's recording page, since this test needs the real query for every
    // address.
    page = makeServersPageWith([](const std::string& a) { servers::queryStatus(a, true); });
    const std::vector<servers::Server> catalogue = servers::loadServers();
    // Needed because all_of is true for an empty list, and the wait below would then pass at once.
    ASSERT_FALSE(catalogue.empty());
    const auto allAnswered = [&] {
        return std::all_of(catalogue.begin(), catalogue.end(),
                           [](const servers::Server& s) { return servers::cachedStatus(s.address).has_value(); });
    };
    ASSERT_TRUE(framesUntil(allAnswered));
    ui.frames(2, draw);
    // Unknown is kept apart from offline: when neither the server nor the web services can be
    // reached, nothing is known about the server itself.
    for (const servers::Server& s : catalogue) EXPECT_TRUE(servers::cachedStatus(s.address)->unknown) << s.address;
    // As many labels as catalogue entries, so every row has to be in view for this to hold.
    EXPECT_EQ(ui.widgets().count(pages::servers::kUnknownStatus), static_cast<int>(catalogue.size()));
    EXPECT_EQ(ui.widgets().count("Офлайн"), 0);

    // the network works and the services say the servers are offline: they are
    pub.server().setGate([](const httplib::Request& req, httplib::Response& res) {
        // Returning false hands the request on to the publisher's usual routes; only the two
        // status paths are answered here.
        if (!util::startsWith(req.path, "/v2/status/java/") && !util::startsWith(req.path, "/3/")) return false;
        res.set_content(R"({"online": false})", "application/json");
        return true;
    });
    Settings::instance().set<std::string>("service_status_a", pub.server().baseUrl());
    Settings::instance().set<std::string>("service_status_b", pub.server().baseUrl());
    // Without this the unknown answers would still be cached, and the wait below would end before
    // a new query was made.
    servers::clearStatusCache();
    // A new page as well, because the old one remembers which addresses it asked for and holds
    // back a repeat for a while.
    page = makeServersPageWith([](const std::string& a) { servers::queryStatus(a, true); });
    ASSERT_TRUE(framesUntil(allAnswered));
    ui.frames(2, draw);
    EXPECT_EQ(ui.widgets().count("Офлайн"), static_cast<int>(catalogue.size()));
    EXPECT_EQ(ui.widgets().count(pages::servers::kUnknownStatus), 0);
}

TEST_F(ServersPageTest, FirstPlayAsksForTheInstanceThenRemembersIt) {
    signIn();
    addOwn("Друг", "mc.friend.test:25570");
    // The shared folder has no version of its own, so the launch takes this one.
    Settings::instance().set<std::string>("mc_version", "1.16.5");
    // the preparation waits for the manifest long enough to be seen and cancelled
    pub.server().setGate([](const httplib::Request& req, httplib::Response&) {
        if (req.path == "/mc/game/version_manifest_v2.json") std::this_thread::sleep_for(2s);
        // Lets the delayed request go on to its normal route, so the launch is slowed down but
        // does not fail.
        return false;
    });
    ui.frames(2, draw);
    ASSERT_TRUE(ui.clickLabel("Играть", draw));
    // The first click only opens the picker; nothing starts until an instance is chosen.
    EXPECT_EQ(app->launchJob, nullptr);
    ui.frames(3, draw);
    ASSERT_TRUE(ui.clickLabel("vanilla", draw)) << "the picker offers the shared folder";
    ASSERT_TRUE(app->launchJob);
    EXPECT_EQ(app->launchJob->title(), "Запуск Vanilla");
    // Stored under the address exactly as listed, port included, because the later lookup is
    // exact.
    EXPECT_EQ(Settings::instance().get("olvane_server_instances"), (json{{"mc.friend.test:25570", "Vanilla"}}));
    ui.frames(2, draw);
    EXPECT_FALSE(enabled("Играть"));  // while a launch runs

    app->launchJob->cancel();
    ASSERT_TRUE(test::drainMainUntil([&] { return !app->isLaunching(); }, 30s));
    // Holding on to the finished job keeps its memory in use, so a new job cannot have the same
    // address and pass for the old one.
    const auto firstJob = app->launchJob;
    ui.frames(2, draw);
    ASSERT_TRUE(ui.clickLabel("Играть", draw));
    EXPECT_NE(app->launchJob, firstJob) << "the remembered choice launches at once";
    ui.frames(3, draw);
    // No picker the second time.
    EXPECT_FALSE(ui.widgets().find("vanilla"));
    app->launchJob->cancel();
    ASSERT_TRUE(test::drainMainUntil([&] { return !app->isLaunching(); }, 30s));

    // a remembered instance that was deleted
    Settings::instance().set("olvane_server_instances", json{{"mc.friend.test:25570", "gone"}});
    // Still the cancelled job. If Play leaves it in place, no launch has been started.
    const auto secondJob = app->launchJob;
    ui.frames(2, draw);
    ASSERT_TRUE(ui.clickLabel("Играть", draw));
    EXPECT_EQ(app->launchJob, secondJob);
    EXPECT_TRUE(toasted("Сборка не найдена", 3));
    // The refused click leaves the setting as it was.
    EXPECT_EQ(Settings::instance().get("olvane_server_instances"), (json{{"mc.friend.test:25570", "gone"}}));
}

TEST_F(ServersPageTest, PlayWithoutAnyVersionIsRefusedNamingTheCause) {
    signIn();
    addOwn("Друг", "mc.friend.test");
    // With a remembered choice Play skips the picker and goes straight to needing a version.
    Settings::instance().set("olvane_server_instances", json{{"mc.friend.test", "Vanilla"}});
    // no mc_version, no copy of the version list and its service fails
    pub.server().route("/mc/game/version_manifest_v2.json", test::FixtureRoute::status(500));
    // The version list is shared by the whole process; one loaded by an earlier test would supply
    // a version and hide the refusal.
    common::resetVersions();
    ui.frames(2, draw);
    ASSERT_TRUE(ui.clickLabel("Играть", draw));
    // The list is still loading at this click, so the message asks for patience. The failure is
    // not known until the wait below has ended.
    EXPECT_EQ(app->launchJob, nullptr);
    EXPECT_TRUE(toasted("Версия Minecraft не выбрана. Список версий ещё загружается, попробуйте чуть позже", 3));

    ASSERT_TRUE(test::drainMainUntil([] { return common::versionsUnavailable(); }));
    app->toasts.clear();
    ui.frames(2, draw);
    ASSERT_TRUE(ui.clickLabel("Играть", draw));
    // refused as the home page refuses it: the list's failure, no launch that ends in a bad description
    EXPECT_EQ(app->launchJob, nullptr);
    EXPECT_TRUE(toasted("Версия Minecraft не выбрана. Список версий недоступен: Ошибка на стороне сервера, "
                        "попробуйте позже (HTTP 500)",
                        3));
    // Leaves no failed list behind for the tests that follow.
    common::resetVersions();
}

TEST_F(ServersPageTest, AnAddedServerIsAFavouriteOnTopAndCanBeDeleted) {
    ui.frames(2, draw);
    EXPECT_FALSE(ui.widgets().find("Удалить"));  // the catalogue has no delete button
    ASSERT_TRUE(ui.clickLabel("Добавить сервер", draw));
    ui.frames(2, draw);
    EXPECT_FALSE(enabled("Добавить"));  // no address yet
    // This label is the hint of the empty address field, and the click gives the field the focus.
    ASSERT_TRUE(ui.clickLabel("play.example.net:25565", draw));
    // The blanks around the address are dropped, but its capital letters are kept.
    ui.type("  MC.Friend.test:25570 ", draw);
    ui.frames(2, draw);
    ASSERT_TRUE(ui.clickLabel("Добавить", draw));

    std::vector<servers::Server> list = servers::loadServers();
    // Own servers come before the built-in ones in the loaded list, so front() is the new entry.
    ASSERT_TRUE(list.front().custom);
    EXPECT_EQ(list.front().address, "MC.Friend.test:25570");
    EXPECT_EQ(list.front().name, servers::displayName("", "MC.Friend.test:25570"));
    EXPECT_EQ(servers::favorites(), std::vector<std::string>{"MC.Friend.test:25570"});
    ui.frames(3, draw);
    EXPECT_FALSE(ui.widgets().find("Добавить"));  // the dialog closed
    ASSERT_TRUE(ui.widgets().find("Удалить"));
    ASSERT_TRUE(ui.widgets().find("Убрать из избранного"));
    // Compares top edges. The new row is a favourite already and shows the button for removing it,
    // so the first button for adding belongs to a catalogue row, which must lie lower.
    EXPECT_LT(ui.widgets().find("Удалить")->min.y, ui.widgets().find("В избранное")->min.y) << "on top";

    // the same address in other letters renames it
    ASSERT_TRUE(ui.clickLabel("Добавить сервер", draw));
    ui.frames(2, draw);
    ASSERT_TRUE(ui.clickLabel("Мой сервер", draw));
    ui.type("Друг", draw);
    ASSERT_TRUE(ui.clickLabel("play.example.net:25565", draw));
    // Differs from the stored address only in capitals, so it must count as the same server.
    ui.type("mc.friend.test:25570", draw);
    ui.frames(2, draw);
    ASSERT_TRUE(ui.clickLabel("Добавить", draw));
    list = servers::loadServers();
    // Still a single own server: the second entry changed the name and added no row.
    EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const servers::Server& s) { return s.custom; }), 1);
    EXPECT_EQ(list.front().name, "Друг");

    ui.frames(3, draw);
    ASSERT_TRUE(ui.clickLabel("Удалить", draw));
    ui.frames(2, draw);
    list = servers::loadServers();
    EXPECT_FALSE(list.front().custom);
    EXPECT_FALSE(ui.widgets().find("Удалить"));
    EXPECT_TRUE(servers::favorites().empty()) << "a deleted server leaves no favourite behind";
}

// The add dialog opens with the keyboard in its name, Enter moves on to an
// empty address and submits a good one, and a port outside 1..65535 is refused.
TEST_F(ServersPageTest, TheAddDialogTakesTheKeyboardAndRefusesBadPorts) {
    // Reads the list anew on each call, so it sees what the dialog has just saved.
    auto custom = [] {
        const auto list = servers::loadServers();
        return std::count_if(list.begin(), list.end(), [](const servers::Server& s) { return s.custom; });
    };
    ui.frames(2, draw);
    ASSERT_TRUE(ui.clickLabel("Добавить сервер", draw));
    ui.frames(2, draw);
    ui.type("Друг", draw);  // no click: the name field has the focus
    // Without an address Enter cannot submit, so it moves the focus there and keeps the dialog
    // open.
    ui.key(ui::keys::Enter, draw);
    ui.frames(2, draw);
    EXPECT_EQ(custom(), 0) << "no address yet";
    // One above the highest port there is.
    ui.type("friend.test:65536", draw);  // Enter went on to the address
    ui.key(ui::keys::Enter, draw);
    ui.frames(2, draw);
    EXPECT_EQ(custom(), 0);
    // Searched as an "error" widget: the reason is shown in the dialog, which stays open for a
    // correction.
    EXPECT_TRUE(ui.widgets().find("Порт должен быть числом от 1 до 65535", "error"));
    EXPECT_FALSE(enabled("Добавить"));

    ASSERT_TRUE(ui.clickLabel("play.example.net:25565", draw));
    // Takes away the five digits of 65536 and leaves "friend.test:", so the new port completes the
    // address.
    for (int i = 0; i < 5; ++i) ui.key(ui::keys::Backspace, draw);
    ui.type("25570", draw);
    ui.frames(1, draw);
    EXPECT_TRUE(enabled("Добавить"));
    // The message goes away with the corrected text, before anything is submitted.
    EXPECT_FALSE(ui.widgets().find("Порт должен быть числом от 1 до 65535", "error"));
    ui.key(ui::keys::Enter, draw);
    ui.frames(2, draw);
    const std::vector<servers::Server> list = servers::loadServers();
    ASSERT_EQ(custom(), 1);
    EXPECT_EQ(list.front().address, "friend.test:25570");
    EXPECT_EQ(list.front().name, "Друг");
    EXPECT_FALSE(ui.widgets().find("Добавить")) << "the dialog closed";
}

TEST_F(ServersPageTest, GameServerListFavouriteAndCopy) {
    const std::string address = "mc.friend.test:25570";
    addOwn("Друг", address);
    ui.frames(2, draw);

    // no remembered instance: the shared game folder
    ASSERT_TRUE(ui.clickLabel("Добавить в список серверов игры", draw));
    // With no instance remembered for the address, the entry goes into the list in the shared data
    // directory.
    EXPECT_TRUE(serversDatContains(paths::dataDir(), address));
    EXPECT_TRUE(toasted("Сервер добавлен в игру", 1));

    Instance rec;
    rec.name = "Фабрика";
    rec.mcVersion = "1.20.1";
    const Instance inst = InstanceStore::instance().create(rec);
    // From now on the same button writes to this instance's own game folder.
    Settings::instance().set("olvane_server_instances", json{{address, inst.id}});
    ASSERT_TRUE(ui.clickLabel("Добавить в список серверов игры", draw));
    const std::vector<SavedServer> saved = readServersDat(inst.gameDir());
    // Exactly one entry: the earlier click went to the shared folder and must not show up here.
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].name, "Друг");
    EXPECT_EQ(saved[0].ip, address);

    ASSERT_TRUE(ui.clickLabel("В избранное", draw));
    // The favourite is stored as the address, which is how the filter finds it again.
    EXPECT_EQ(servers::favorites(), std::vector<std::string>{address});
    ui.frames(2, draw);
    ASSERT_TRUE(ui.clickLabel("Убрать из избранного", draw));
    EXPECT_TRUE(servers::favorites().empty());

    ASSERT_TRUE(ui.clickLabel("Скопировать IP", draw));
    // Compares the characters, since ImGui hands out a C string whose pointer would not equal the
    // address.
    EXPECT_STREQ(ImGui::GetClipboardText(), address.c_str());
    EXPECT_TRUE(toasted("IP скопирован: " + address, 0));
}

// The whole road of a quick join: the click, the launch job, and the real
// (stand-in) game started with the server to join.
TEST(ServersRoad, PlayStartsTheGameJoiningTheServer) {
    const auto jdk = test::machineJava();
    if (!jdk) GTEST_SKIP() << "no JDK on PATH";
    accounts_test::ConfigHome config;
    test::LaunchEnv data;
    test::FakeBackend backend;
    test::FixturePublisher pub;
    test::JavaServices java;
    // Built from the publisher and the Java services, so it is declared after them and destroyed
    // before them.
    test::StandInVersion game(pub, java, *jdk);
    VersionManifest::instance().clear();
    InstanceStore::instance().load();
    ProfileStore::instance().load();
    auto& settings = Settings::instance();
    // All three addresses point to local fakes before the app exists, so the launch does not
    // depend on outside services.
    settings.set<std::string>("server_url", backend.baseUrl());
    settings.set<std::string>("authlib_injector_index_url", pub.server().url("/authlib/latest.json"));
    settings.set<std::string>("authlib_injector_fallback_url", pub.server().url("/authlib/fallback.jar"));
    Profile p;
    p.name = "Steve";
    settings.set<std::string>("mc_profile_id", ProfileStore::instance().upsert(p).id);
    Instance rec;
    rec.name = "Стенд";
    rec.mcVersion = test::StandInVersion::kVersion;
    const Instance inst = InstanceStore::instance().create(rec);
    const std::string address = "127.0.0.1:25570";
    servers::Server own;
    own.name = "Свой";
    own.address = address;
    servers::addCustom(own);
    // A remembered instance lets a single click start the launch without the picker.
    settings.set("olvane_server_instances", json{{address, inst.id}});

    App app(test::blankPages());
    app.createPages(nullptr);
    // Status is of no interest here, so the query does nothing, and the row can be played without
    // an answer.
    auto page = makeServersPageWith([](const std::string&) {});
    test::ui::Harness ui;
    const test::ui::Harness::Draw draw = [&] { page->draw(app); };
    ui.frames(2, draw);
    ASSERT_TRUE(ui.clickLabel("Играть", draw));
    ASSERT_TRUE(app.launchJob);
    EXPECT_EQ(app.launchJob->title(), "Запуск Стенд");
    // Allows two minutes, since the whole preparation runs here for real before the game is
    // started.
    ASSERT_TRUE(test::drainMainUntil([&] { return !app.isLaunching(); }, 120s));
    // Prints the job's own message on failure, which says more than the state. It stops the test
    // because there would be no session to wait for.
    ASSERT_EQ(app.launchJob->state(), JobState::Done) << app.launchJob->message();
    ASSERT_TRUE(app.session);
    ASSERT_TRUE(test::drainMainUntil([&] { return app.session->state.load() == GameSession::Exited; }, 60s));

    const auto launched = test::readStandInRecord(inst.gameDir());
    ASSERT_TRUE(launched);
    // The game gets host and port as one argument, the same text as the address in the list.
    EXPECT_EQ(launched->after("--quickPlayMultiplayer"), address);
    EXPECT_EQ(launched->after("--version"), test::StandInVersion::kVersion);

    // Games first, then jobs, then queued callbacks: each step can leave work for the next. The
    // shared manifest and settings are cleared last.
    test::endGames();
    JobManager::instance().waitIdle(30s);
    drainMainThread();
    VersionManifest::instance().clear();
    settings.resetKeeping({});
}

} // namespace
} // namespace mc
