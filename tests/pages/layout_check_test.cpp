// Every page of the real App, headless, in its main states (empty; filled with
// long names, a running job and a running game; a dialog open; a selection
// made), at the smallest, the default and a large window and at UI scales 1.0
// and 1.5 (0.75 at the default size): no interactive widgets overlap, each
// can be reached, and no text is cut without an ellipsis. A fault names the
// page, the state, the size, the scale and the widget.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <thread>

#include "accounts/profile_store.h"
#include "app/app.h"
#include "core/archive/gzip.h"
#include "core/base/jobs.h"
#include "core/base/main_thread.h"
#include "core/base/system.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "core/files/settings.h"
#include "instances/instance_store.h"
#include "instances/nbt.h"
#include "launch/game_session.h"
#include "launch/launch_test_util.h"
#include "launch/session_registry.h"
#include "multiplayer/p2p_mesh.h"
#include "multiplayer/server_list.h"
#include "online/networks.h"
#include "pages/page_table.h"
#include "support/fake_backend.h"
#include "support/fake_signal_server.h"
#include "support/fixture_publisher.h"
#include "support/netns.h"
#include "support/store_fixtures.h"
#include "support/test_env.h"
#include "support/ui/harness.h"
#include "support/ui/layout_check.h"
#include "ui/lucide_icons.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace mc {
namespace {

using namespace std::chrono_literals;
using test::ui::Harness;

// These names double as the labels that the tests look up and click: kLongMod opens the store
// project and kCrash selects the crash report. They have to match what the page reports as a
// label, letter for letter, so a change here must keep the fixtures in fill() and the clicks in
// step. kLongInstance is also a directory name under the logs folder, so it must stay valid as
// one.
const char* const kLongInstance = "Очень длинное название сборки с модами для проверки раскладки";
const char* const kLongServer = "Сервер с на редкость длинным названием для проверки строк";
const char* const kLongMod = "Мод с очень длинным названием, которое не поместится в карточку магазина";
const char* const kCrash = "Ticking entity with a very long description that goes on and on past any card";

// One App start and the window sizes it is then resized through. Scale, theme and accent are fixed
// for a run because the harness takes them in its constructor. The two defaults let an entry stop
// early: {1.0f, {...}, "light"} keeps the violet accent.
struct SizeRun {
    float scale;
    std::vector<ImVec2> sizes;
    const char* theme = "dark";
    const char* accent = "violet";
};
// Each state of a page goes through all of these: five App starts and 3 + 3 + 1 + 1 + 1 = 9 size
// checks. A page with one state of its own has three states in total, so 15 starts and 27 checks.
// A new entry therefore adds its cost to every page test.
const std::vector<SizeRun>& runs() {
    static const std::vector<SizeRun> r{
        {1.0f, {ImVec2(900, 600), ImVec2(1180, 720), ImVec2(1600, 1000)}},
        {1.5f, {ImVec2(900, 600), ImVec2(1180, 720), ImVec2(1600, 1000)}},
        {0.75f, {ImVec2(1180, 720)}},
        {1.0f, {ImVec2(1180, 720)}, "light"},  // contrast in the light theme
        {1.0f, {ImVec2(1180, 720)}, "light", "amber"},  // and with a light accent (white on it would not read)
    };
    return r;
}

// Faults on pages whose text fitting is mended on another branch; each line
// is a fault's start ("page state size @scale: fault kind") and is removed
// when that branch is merged.
const std::vector<std::string>& knownElsewhere() {
    // With no entries known() answers false for every fault, so nothing is filtered out of the
    // result.
    static const std::vector<std::string> known{};
    return known;
}

// rfind with position 0 can match at the very start alone, which makes this a prefix test. An
// entry "<page id> filled 900x600 @1.50" hides every fault of that page, state, size and scale,
// while a longer entry that goes on into the fault's own words hides just that kind. An empty
// entry would match, and so hide, everything.
bool known(const std::string& page, const std::string& fault) {
    for (const std::string& k : knownElsewhere())
        if ((page + " " + fault).rfind(k, 0) == 0) return true;
    return false;
}

class LayoutCheck : public ::testing::Test {
public:
    test::LaunchEnv data;  // first: settings reset before the fixtures set their addresses
    test::FixturePublisher pub;
    test::StoreServers store;
    // The id of the first instance fill() creates, the one with the long name. Empty means fill()
    // has not run yet, and check() relies on that to fill the stores once per test.
    std::string instanceId;

    // What a state's action gets to work with. The members refer to locals of one pass through
    // check(), so an action must not keep the Ctx, or a reference out of it, after it returns.
    struct Ctx {
        App& app;
        Harness& ui;
        Harness::Draw& draw;
        LayoutCheck& fixture;
        // Runs frames while work goes on in other threads. Callbacks queued for the main thread
        // are drained before each frame, so their results show in that same frame, and the sleep
        // gives the workers time to produce more. The default of 8 frames takes at least 16 ms of
        // real time, but 0.8 s of animation time with the dt of 0.1 that check() sets.
        void settle(int frames = 8) {
            for (int i = 0; i < frames; ++i) {
                drainMainThread();
                ui.frame(draw);
                std::this_thread::sleep_for(2ms);
            }
        }
        // Content that comes from the pool (search results, scans) can land in the last frame,
        // before the toolkit has fitted its window's scroll range to it; so frames go on until
        // two in a row place every widget alike.
        void settleLayout() {
            // Compares ids, rectangles and whether each enclosing window can scroll, exactly and
            // without tolerance. Labels are left out, so a text that changes in place, such as a
            // running clock, does not hold up the wait. The outer equal is given both ends and so
            // handles frames with different widget counts; the inner one is not, which is why the
            // sizes of the window lists are compared first.
            auto same = [](const std::vector<test::ui::Widget>& a, const std::vector<test::ui::Widget>& b) {
                return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
                    return x.id == y.id && x.min.x == y.min.x && x.min.y == y.min.y && x.max.x == y.max.x &&
                           x.max.y == y.max.y && x.windows.size() == y.windows.size() &&
                           std::equal(x.windows.begin(), x.windows.end(), y.windows.begin(), [](auto& u, auto& v) {
                               return u.scrollX == v.scrollX && u.scrollY == v.scrollY;
                           });
                });
            };
            settle(6);
            // Bounded, so a page that keeps moving cannot hang the test. After 200 tries the check
            // goes on with the last frame; that is no failure in itself, and the message below
            // appears only when the environment variable is set.
            for (int i = 0; i < 200; ++i) {
                // A copy is taken because the next frame replaces what the recorder holds.
                const std::vector<test::ui::Widget> before = ui.widgets().lastFrame();
                settle(1);
                if (same(before, ui.widgets().lastFrame())) return;
            }
            if (std::getenv("OLVANE_LAYOUT_DEBUG")) std::fprintf(stderr, "the layout did not settle\n");
        }
        // on a window tall enough to show the whole page: a control scrolled away can be clicked
        void click(const std::string& label) {
            const ImVec2 size = ui.displaySize;
            // Only the height changes. The width stays as it was, so a layout chosen by width
            // remains the one under test.
            ui.displaySize.y = 3000;
            settle(3);
            // The result is kept and asserted last, so that the display size is restored even when
            // the label was not found. The assertion leaves only this function: an action that
            // calls click goes on with its next statement, and check() notices the fatal failure
            // once the action has returned.
            const bool clicked = ui.clickLabel(label, draw);
            ui.displaySize = size;
            settle(6);
            ASSERT_TRUE(clicked) << "no \"" << label << "\" to click";
        }
        // on a tall window too, like click
        bool until(const std::function<bool()>& pred) {
            const ImVec2 size = ui.displaySize;
            ui.displaySize.y = 3000;
            // With 2 ms of sleep per frame, 2500 frames give the condition at least 5 seconds to
            // come true. It is tested before the first frame as well, so a condition that already
            // holds costs no waiting.
            for (int i = 0; i < 2500 && !pred(); ++i) settle(1);
            ui.displaySize = size;
            // Read before the frames at the real size below. Those may scroll the awaited widget
            // out of view, and a predicate that looks for it would then wrongly report a failure.
            const bool held = pred();
            settle(6);
            return held;
        }
    };
    // One situation a page is checked in. check() runs the action once per App start, at 1180x720,
    // and then resizes the window with whatever the action opened still showing.
    struct State {
        std::string name;
        // Asks for the stored data of fill() and the running job and games of busy(). Filling is
        // not undone within a test, so a state with false here has to come before every state with
        // true.
        bool filled = true;
        std::function<void(Ctx&)> act;  // after the page is shown
        // faults of the page's own, at each size
        std::function<std::vector<std::string>(const Harness&)> verify = {};
    };

    // The fixture's members are constructed before this runs, so the stores load from the
    // environment those members have prepared. The stores are singletons that outlive a single
    // test, hence the explicit load.
    void SetUp() override {
        InstanceStore::instance().load();
        ProfileStore::instance().load();
        Settings::instance().set("launcher_effects", false);
        Settings::instance().set("launcher_balloons_enabled", false);
    }
    void TearDown() override {
        // Also cleans up after check() has returned early on a fatal failure with its job still
        // running. That job ends only on request, so cancelling must come before waiting, or
        // waitIdle would use up its 30 seconds. The queue is drained once the jobs are done, so
        // their last callbacks do not run in the next test, and the settings are reset last, after
        // anything that could still write them.
        SessionRegistry::instance().clear();
        JobManager::instance().cancelAll();
        JobManager::instance().waitIdle(30s);
        drainMainThread();
        Settings::instance().resetKeeping({});
    }

    // Long names everywhere the pages show names.
    void fill() {
        for (const char* name : {kLongInstance, "Fabric 1.20.1", "Второе очень длинное название сборки"}) {
            Instance rec;
            rec.name = name;
            rec.mcVersion = "1.20.1";
            rec.loaderType = "fabric";
            rec.loaderVersion = "0.15.11";
            const Instance made = InstanceStore::instance().create(rec);
            // Only the first id is kept, so the details page is tested with the long name and not
            // with "Fabric 1.20.1".
            if (instanceId.empty()) instanceId = made.id;
        }
        Profile p;
        p.name = "ОченьДлинныйНик";
        // The id written to the settings is taken from the profile that upsert returns, since p
        // has been given no id here.
        p = ProfileStore::instance().upsert(p);
        Settings::instance().set<std::string>("mc_profile_id", p.id);
        servers::Server s;
        s.name = kLongServer;
        s.address = "very-long-server-address.example.org:25565";
        s.description = "Описание своего сервера";
        servers::addCustom(s);
        servers::setFavorite(s.address, true);
        // The search lists two projects, but only p0 gets a project page and a version list below.
        // A test can therefore open the project named kLongMod, while "Sodium" is there to fill a
        // second card.
        store.modrinth.route("/v2/search", test::FixtureRoute::json(test::modrinthSearchAnswer(
                                               {test::modrinthSearchHit("p0", "s0", kLongMod),
                                                test::modrinthSearchHit("p1", "s1", "Sodium")},
                                               2, 0, 24)
                                                                        .dump()));
        store.modrinth.route("/v2/project/p0",
                             test::FixtureRoute::json(test::modrinthProject("p0", "s0", kLongMod).dump()));
        store.modrinth.route("/v2/project/p0/version",
                             test::FixtureRoute::json(
                                 nlohmann::json::array({test::modrinthVersion(
                                                            "v0", "p0", "1.0.0+a-rather-long-version-label",
                                                            {test::modrinthFile(store.cdn.url("/files/m.jar"),
                                                                                "m.jar", "", 0, true)})})
                                     .dump()));
        store.curse.route("/v1/mods/search", test::FixtureRoute::json(test::curseSearchAnswer({}, 0).dump()));
        // The Description line carries kCrash, which is the row label the crashes test later
        // clicks. The folder is named after the long instance.
        test::writeTextFile(paths::logsDir() / kLongInstance / "crash-2026-01-01_00.00.00.txt",
                            "---- Minecraft Crash Report ----\nDescription: " + std::string(kCrash) +
                                "\n\njava.lang.NullPointerException\n");
    }

    // A running job and two games (the first ended) with output.
    static void busy(App& app) {
        // Runs until it is cancelled, so the page shows one unfinished job for as long as the
        // checks last. Whoever calls busy() must call cancelAll before waiting for the jobs.
        app.runJob("Установка: " + std::string(kLongInstance), [](Job& job) {
            while (!job.cancelRequested()) std::this_thread::sleep_for(5ms);
        });
        for (int i = 0; i < 2; ++i) {
            auto game = std::make_shared<GameSession>();
            game->instanceName = kLongInstance;
            game->mcVersion = "1.20.1";
            game->playerName = "ОченьДлинныйНик";
            // One minute in the past, so the elapsed time shown for the game starts at about 60
            // seconds.
            game->startMs = util::nowMs() - 60000;
            for (int n = 0; n < 40; ++n)
                game->onOutput("[12:00:00] [Render thread/INFO]: Строка вывода игры номер " + std::to_string(n) +
                               " с длинным хвостом, который не помещается в одну строку окна консоли");
            // No process stands behind these sessions; the state is simply written by hand. The
            // first becomes the ended game and the second the running one.
            game->state = i == 0 ? GameSession::Exited : GameSession::Running;
            SessionRegistry::instance().add(game);
            // The second pass overwrites the first, so the running game is the App's current
            // session, while the registry was given both. Each call adds two more sessions to the
            // registry, and they are cleared in TearDown and not between runs.
            app.session = game;
        }
    }

    // Collects the faults of one page over every state, run and size instead of stopping at the
    // first, so one test run shows the whole picture. Each pair of state and run gets a fresh
    // harness and App; the sizes inside a run share them.
    std::vector<std::string> check(int page, const std::vector<State>& states) {
        std::vector<std::string> faults;
        for (const State& state : states) {
            if (state.filled && instanceId.empty()) fill();
            for (const SizeRun& run : runs()) {
                // Written before the App is created, with the same values the harness gets, so
                // that the program's own settings and the harness agree on scale, theme and
                // accent.
                Settings::instance().set("launcher_ui_scale", nlohmann::json(double(run.scale)));
                Settings::instance().set<std::string>("launcher_theme", run.theme);
                Settings::instance().set<std::string>("launcher_accent", run.accent);
                Harness ui(run.scale, run.theme, run.accent);
                ui.bare = true;
                ui.dt = 0.1f;  // animations settle within a few frames
                // Declared after the harness and so destroyed before it. The draw function below
                // captures the App by reference and is valid only within this pass.
                App app(pages::table());
                app.createPages(nullptr);
                Harness::Draw draw = [&app] { app.drawShell(); };
                Ctx ctx{app, ui, draw, *this};
                ui.displaySize = ImVec2(1180, 720);
                // In the empty state there is no instance to open, so the details page is reached
                // by plain navigation and is checked without one.
                if (page == PageDetails && !instanceId.empty())
                    app.openInstance(instanceId);
                else
                    app.navigate(page);
                if (state.filled) busy(app);
                ctx.settle();
                if (state.act) state.act(ctx);
                // A failed action means the page is not in the state its name promises, so
                // measuring it would only add misleading faults. What has been found so far is
                // returned.
                if (::testing::Test::HasFatalFailure()) return faults;
                for (ImVec2 size : run.sizes) {
                    ui.displaySize = size;
                    ctx.settleLayout();
                    char where[96];
                    // Builds the start of each fault, for example "filled 1180x720 @1.00 light
                    // amber: ". The dark theme and the violet accent are left out as the usual
                    // case. Theme and accent are turned into std::string because comparing the
                    // bare pointers with == would compare addresses. The temporary strings live
                    // until the call ends, so the pointers passed to snprintf stay valid.
                    std::snprintf(where, sizeof where, "%s %.0fx%.0f @%.2f%s%s: ", state.name.c_str(), size.x, size.y,
                                  double(run.scale), std::string(run.theme) == "dark" ? "" : " light",
                                  std::string(run.accent) == "violet" ? "" : (" " + std::string(run.accent)).c_str());
                    if (std::getenv("OLVANE_LAYOUT_DEBUG"))
                        std::fprintf(stderr, "%s%zu widgets\n", where, ui.widgets().lastFrame().size());
                    // at the size the program opens with, and larger, the whole sidebar is in view
                    test::ui::CheckOptions options;
                    // True for 1180x720 at scales 1.0 and 0.75 and for 1600x1000 at 1.0. At
                    // 900x600, or at scale 1.5, the sidebar may scroll, and then only the
                    // highlighted entry has to be in view.
                    options.sidebarInView = size.x >= 1180 && size.y >= 720 && run.scale <= 1.0f;
                    std::vector<std::string> found = test::ui::layoutFaults(ui.widgets(), size, options);
                    if (state.verify)
                        for (std::string& f : state.verify(ui)) found.push_back(std::move(f));
                    for (const std::string& f : found)
                        if (!known(std::string(pageIds()[std::size_t(page)]), where + f)) faults.push_back(where + f);
                }
                // Marks the game as ended before this App goes away, so that no later run meets it
                // as still running.
                if (app.session) app.session->state = GameSession::Exited;
                // Done while the App still exists, because callbacks queued by its jobs may refer
                // to it. It also leaves exactly one running job for the next pass, which the home
                // test depends on when it clicks "Задачи: 1".
                JobManager::instance().cancelAll();
                JobManager::instance().waitIdle(30s);
                drainMainThread();
            }
        }
        return faults;
    }

    // The entry point of the page tests. The states are taken by value because two are added here;
    // a page with an empty list is still checked in those two. The optional check is given to
    // every state that brings none of its own.
    void expectNoFaults(int page, std::vector<State> states,
                        std::function<std::vector<std::string>(const Harness&)> verify = {}) {
        // Put in front, "empty" first: once a filled state has run, the stores stay filled for the
        // rest of the test.
        states.insert(states.begin(), {State{"empty", false, {}}, State{"filled", true, {}}});
        for (State& s : states)
            if (!s.verify) s.verify = verify;
        const std::vector<std::string> faults = check(page, states);
        std::string text;
        for (const std::string& f : faults) text += "  " + f + "\n";
        EXPECT_TRUE(faults.empty()) << faults.size() << " layout faults on page "
                                    << pageIds()[std::size_t(page)] << ":\n"
                                    << text;
    }
};

// Proves that the checker reports what the page tests rely on, so that an empty fault list there
// means something. The second button starts 20 px right of and 6 px below the first, and the third
// starts at x = 500 in a window 400 wide.
TEST_F(LayoutCheck, FindsOverlapsAndControlsOutOfReach) {
    Harness ui;
    ui.displaySize = ImVec2(400, 300);
    const Harness::Draw draw = [] {
        ImGui::SetCursorPos(ImVec2(30, 30));
        ui::button("Первая");
        ImGui::SetCursorPos(ImVec2(50, 36));  // deliberately over the first one
        ui::button("Вторая");
        ImGui::SetCursorPos(ImVec2(500, 40));  // past the window's right edge
        ui::button("Далеко");
    };
    // ImGui takes a window's scroll range from the content it measured in the frame before, so one
    // frame would not be enough to judge what can be reached.
    ui.frames(2, draw);
    const auto faults = test::ui::layoutFaults(ui.widgets(), ui.displaySize);
    std::string text;
    for (const auto& f : faults) text += f + "\n";
    EXPECT_NE(text.find("overlap: button \"Первая\""), std::string::npos) << text;
    EXPECT_NE(text.find("and button \"Вторая\""), std::string::npos) << text;
    EXPECT_NE(text.find("out of reach (x): button \"Далеко\""), std::string::npos) << text;
}

// Each rule added for the sidebar, panels, text and contrast, on a widget
// broken on purpose.
std::string faultsOf(Harness& ui, const test::ui::CheckOptions& options = {}) {
    std::string text;
    for (const auto& f : test::ui::layoutFaults(ui.widgets(), ui.displaySize, options)) text += f + "\n";
    return text;
}

TEST_F(LayoutCheck, FindsSidebarEntriesOutOfView) {
    Harness ui;
    ui.displaySize = ImVec2(400, 300);
    bool highlightLast = true;
    const Harness::Draw draw = [&] {
        // a navigation that scrolls: the last two entries lie below its bottom
        ImGui::BeginChild("##nav", ImVec2(200, 100));
        // The child is 100 px high and the entries are 40 px each. The third begins at 80 plus two
        // spacings and ends beyond 100, so it is cut off; the fourth begins beyond 120 and is
        // entirely below.
        for (int i = 0; i < 4; ++i) {
            const std::string label = "Раздел " + std::to_string(i);
            ImGui::InvisibleButton(label.c_str(), ImVec2(180, 40));
            ui::reportLastItem(label.c_str(), highlightLast && i == 3 ? "nav-active" : "nav");
        }
        ImGui::EndChild();
    };
    ui.frames(2, draw);
    std::string text = faultsOf(ui);
    EXPECT_NE(text.find("highlighted sidebar entry out of view: nav-active \"Раздел 3\""), std::string::npos) << text;
    // Under the default options an ordinary entry may be scrolled away, and only the highlighted
    // one is reported. The same frame is then judged again with sidebarInView, which must turn
    // this entry into a fault.
    EXPECT_EQ(text.find("sidebar entry out of view: nav \"Раздел 2\""), std::string::npos) << text;
    test::ui::CheckOptions all;
    all.sidebarInView = true;
    text = faultsOf(ui, all);
    EXPECT_NE(text.find("sidebar entry out of view: nav \"Раздел 2\""), std::string::npos) << text;
    // The draw function captures the flag by reference, so the next frames report all four entries
    // as plain "nav".
    highlightLast = false;
    ui.frames(2, draw);
    text = faultsOf(ui);
    EXPECT_NE(text.find("no sidebar entry is highlighted"), std::string::npos) << text;
}

TEST_F(LayoutCheck, FindsAWindowLeavingTheDisplay) {
    Harness ui;
    ui.displaySize = ImVec2(400, 300);
    const Harness::Draw draw = [] {
        // The window reaches 250 + 200 = 450 across and 200 + 150 = 350 down, past both edges of
        // the 400x300 display.
        ImGui::SetNextWindowPos(ImVec2(250, 200));
        ImGui::SetNextWindowSize(ImVec2(200, 150));
        ImGui::Begin("##panel", nullptr, ImGuiWindowFlags_NoTitleBar);
        ImGui::TextUnformatted("Панель");
        ImGui::End();
    };
    ui.frames(2, draw);
    const std::string text = faultsOf(ui);
    EXPECT_NE(text.find("window leaves the display: ##panel [250,200 200x150]"), std::string::npos) << text;
}

TEST_F(LayoutCheck, FindsTextOverTextAndNamesCutToNothing) {
    Harness ui;
    ui.displaySize = ImVec2(400, 300);
    const Harness::Draw draw = [] {
        ImGui::SetCursorPos(ImVec2(20, 20));
        ImGui::TextUnformatted("Первая строка");
        ImGui::SetCursorPos(ImVec2(24, 22));  // deliberately over the first one
        ImGui::TextUnformatted("Вторая строка");
        ImGui::SetCursorPos(ImVec2(20, 100));
        // At 12 px nothing of the name is left to read, while the 140 px below still leave a
        // usable part. The pair marks both sides of the rule, so the second must not be reported.
        ui::textClipped("Очень длинное название сборки", 12);  // squeezed to an ellipsis
        ImGui::SetCursorPos(ImVec2(20, 140));
        ui::textClipped("Длинное, но видное название", 140);  // cut, yet readable
    };
    ui.frames(2, draw);
    const std::string text = faultsOf(ui);
    // The two lines start at x = 20 and x = 24, so "[2" fits the position whichever of them the
    // fault gives.
    EXPECT_NE(text.find("text drawn over text at [2"), std::string::npos) << text;
    EXPECT_NE(text.find("text cut to nothing: line-cut \"Очень длинное название сборки\""), std::string::npos) << text;
    EXPECT_EQ(text.find("Длинное, но видное"), std::string::npos) << text;
}

TEST_F(LayoutCheck, FindsLowContrastTextAndControls) {
    for (const char* theme : {"dark", "light"}) {
        SCOPED_TRACE(theme);
        Harness ui(1.0f, theme);
        ui.displaySize = ImVec2(400, 300);
        // Fetched after the harness has been built with the theme, so that the colours belong to
        // the theme under test.
        const ui::Palette& pal = ui::palette();
        bool ticked = false;
        const Harness::Draw draw = [&] {
            ImGui::SetCursorPos(ImVec2(20, 20));
            ImGui::TextUnformatted("Обычный текст");
            ImGui::SetCursorPos(ImVec2(20, 50));
            ui::textMuted("%s", "Вторичный текст");
            ImGui::SetCursorPos(ImVec2(20, 80));
            // A quarter of the way from the background to the text colour, too pale to read in
            // either theme.
            ui::textColored("Бледный текст", ui::lerpColor(pal.bg, pal.text, 0.25f));
            // a checkbox whose box is the colour of the card under it
            ImGui::SetCursorPos(ImVec2(20, 120));
            ImGui::PushStyleColor(ImGuiCol_ChildBg, pal.card);
            ImGui::BeginChild("##card", ImVec2(200, 60));
            ImGui::SetCursorPos(ImVec2(10, 10));
            // Only 5% away from the card's colour. The fill stays pushed for the second box too,
            // so the outline is the only thing that sets the two boxes apart.
            ImGui::PushStyleColor(ImGuiCol_FrameBg, ui::lerpColor(pal.card, pal.text, 0.05f));
            ImGui::Checkbox("##box", &ticked);
            ui::reportLastItem("Коробка", "checkbox");
            // the same box told from the card by its outline alone (drawn from the atlas's baked lines)
            ImGui::SetCursorPos(ImVec2(60, 10));
            ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
            ImGui::PushStyleColor(ImGuiCol_Border, pal.controlEdge);
            ImGui::Checkbox("##edged", &ticked);
            ui::reportLastItem("Обведённая", "checkbox");
            ImGui::PopStyleColor();
            ImGui::PopStyleVar();
            ImGui::PopStyleColor();
            ImGui::EndChild();
            ImGui::PopStyleColor();
            // a list with a faint scroll bar, and one with the theme's
            for (int faint = 0; faint < 2; ++faint) {
                ImGui::SetCursorPos(ImVec2(240.0f + 80 * faint, 20));
                if (faint) ImGui::PushStyleColor(ImGuiCol_ScrollbarGrab, ui::withAlpha(pal.text, 0.12f));
                ImGui::BeginChild(faint ? "##faint" : "##themed", ImVec2(70, 100));
                for (int i = 0; i < 20; ++i) ImGui::TextUnformatted("строка");
                ImGui::EndChild();
                if (faint) ImGui::PopStyleColor();
            }
        };
        ui.frames(2, draw);
        const std::string text = faultsOf(ui);
        EXPECT_NE(text.find("low contrast"), std::string::npos) << text;
        EXPECT_NE(text.find("of text"), std::string::npos) << text;
        EXPECT_NE(text.find(") of checkbox \"Коробка\""), std::string::npos) << text;
        EXPECT_EQ(text.find("Обведённая"), std::string::npos) << text;
        EXPECT_NE(text.find("##faint"), std::string::npos) << text;
        EXPECT_EQ(text.find("##themed"), std::string::npos) << text;
        // only the pale line is low: the theme's own text colours pass
        std::size_t lines = 0;
        // Counts the faults about text by stepping from one match to the next. Those about the
        // checkbox read "of checkbox" and do not count, so exactly one must remain.
        for (std::size_t at = text.find("of text"); at != std::string::npos; at = text.find("of text", at + 1)) ++lines;
        EXPECT_EQ(lines, 1u) << text;
    }
}

// A translucent fill is made of triangles; a glyph whose middle lies on the
// seam two of them share sits on the fill once, as on screen. Counted twice,
// secondary text on a selected row (4.6:1) read as 3.8:1.
TEST_F(LayoutCheck, AGlyphOnTheSeamOfATranslucentFillSitsOnItOnce) {
    Harness ui;
    ui.displaySize = ImVec2(400, 300);
    const ui::Palette& pal = ui::palette();
    const Harness::Draw draw = [&] {
        ImDrawList* dl = ImGui::GetWindowDrawList();
        const ImVec2 at(std::floor(ImGui::GetCursorScreenPos().x + 100), std::floor(ImGui::GetCursorScreenPos().y + 100));
        const ImFontGlyph* g = ImGui::GetFont()->FindGlyph('W');
        // Glyph bounds are stored for the size the font was built at; this factor turns them into
        // the size drawn on screen.
        const float k = ImGui::GetFontSize() / ImGui::GetFont()->FontSize;
        // The centre of the glyph's box: with X0 = 1, X1 = 11 and a factor of 2 it lies 12 px
        // right of the text's origin. Both fills are centred on this same point, so their
        // diagonals run through it wherever the font places the glyph.
        const ImVec2 mid(at.x + (g->X0 + g->X1) * k / 2, at.y + (g->Y0 + g->Y1) * k / 2);
        // The card is larger than the translucent fill on every side, 120x60 against 80x40, so the
        // fill lies on one known colour throughout.
        dl->AddRectFilled(ImVec2(mid.x - 60, mid.y - 30), ImVec2(mid.x + 60, mid.y + 30), ui::colorU32(pal.card));
        // a square fill's seam is its diagonal, right through the glyph's middle
        dl->AddRectFilled(ImVec2(mid.x - 40, mid.y - 20), ImVec2(mid.x + 40, mid.y + 20), ui::colorU32(pal.accentSoft));
        dl->AddText(at, ui::colorU32(pal.textMuted), "W");
    };
    ui.frames(2, draw);
    const std::string text = faultsOf(ui);
    EXPECT_EQ(text.find("low contrast"), std::string::npos) << text;
}

// A disabled control's label reads (3:1) on its faded fill in every theme
// with every accent, on the page and on a card; the check finds a label
// faded past that.
TEST_F(LayoutCheck, DisabledControlsReadInEveryThemeAndAccent) {
    for (const auto& theme : ui::themes())
        for (const auto& accent : ui::accents()) {
            SCOPED_TRACE(theme.id + " " + accent.id);
            Harness h(1.0f, theme.id, accent.id);
            h.displaySize = ImVec2(900, 260);
            const Harness::Draw draw = [] {
                auto row = [](const char* id) {
                    // The same labels occur in both rows and in all six styles. The row's id and
                    // the style's id together keep the ImGui ids distinct.
                    ImGui::PushID(id);
                    for (int style : {ui::Primary, ui::Outline, ui::Ghost, ui::Danger, ui::Success, ui::Soft}) {
                        ImGui::PushID(style);
                        ui::button("Играть", style, ImVec2(0, 0), ui::icon::play, true);
                        ImGui::SameLine();
                        ui::iconButton(ui::icon::trash_2, "Удалить", 0, style, true);
                        ImGui::SameLine();
                        ImGui::PopID();
                    }
                    // Ends the line that the last SameLine left open, so whatever follows starts
                    // below the row.
                    ImGui::NewLine();
                    ImGui::PopID();
                };
                row("page");
                if (ui::beginCard("##card", ImVec2(860, 0))) row("card");
                ui::endCard();
            };
            h.frames(3, draw);
            const std::string text = faultsOf(h);
            EXPECT_EQ(text.find("low contrast"), std::string::npos) << text;
        }

    // The opposite case: the loop above shows only that nothing is reported, so a label at 20%
    // opacity has to prove that the rule works at all. The false passed to reportLastItem marks
    // the button as disabled, which puts it under the 3:1 limit.
    Harness h(1.0f, "light");
    h.displaySize = ImVec2(400, 200);
    const Harness::Draw faded = [] {
        ImGui::SetCursorPos(ImVec2(20, 20));
        ImGui::PushStyleColor(ImGuiCol_Text, ui::withAlpha(ui::palette().text, 0.2f));
        ImGui::Button("Войти");
        ImGui::PopStyleColor();
        ui::reportLastItem("Войти", "button", false);
    };
    h.frames(2, faded);
    const std::string text = faultsOf(h);
    EXPECT_NE(text.find("(needs 3.00:1) of disabled text"), std::string::npos) << text;
}

TEST_F(LayoutCheck, FindsListsWithoutAWholeRowAndTextUnderButtons) {
    Harness ui;
    ui.displaySize = ImVec2(400, 300);
    const Harness::Draw draw = [] {
        // two lists of 40 px rows: one squeezed below a row, one showing two
        for (const auto& [id, height] : {std::pair<const char*, float>{"##low", 30}, {"##tall", 90}}) {
            ImGui::BeginChild(id, ImVec2(150, height));
            for (int i = 0; i < 6; ++i) {
                ImGui::PushID(i);
                ui::button("Строка", ui::Outline, ImVec2(120, 40));
                ImGui::PopID();
            }
            ImGui::EndChild();
        }
        // a name laid out across the row, under its button, and one that stops before it
        for (float width : {300.0f, 180.0f}) {
            const ImVec2 at = ImGui::GetCursorScreenPos();
            ui::textClipped(width > 200 ? "Мир под кнопкой" : "Мир рядом", width);
            ImGui::SetCursorScreenPos(ImVec2(at.x + 200, at.y));
            ImGui::PushID(int(width));
            ui::button("Удалить");
            ImGui::PopID();
        }
    };
    ui.frames(3, draw);
    const std::string text = faultsOf(ui);
    EXPECT_NE(text.find("list without a whole row: ##low"), std::string::npos) << text;
    EXPECT_EQ(text.find("##tall"), std::string::npos) << text;
    EXPECT_NE(text.find("\"Мир под кнопкой\""), std::string::npos) << text;
    EXPECT_EQ(text.find("Мир рядом"), std::string::npos) << text;
}

TEST_F(LayoutCheck, Home) {
    // The jobs label contains the count, so this works only while exactly one job is running: the
    // one busy() has started.
    expectNoFaults(PageHome, {{"picker", true, [](Ctx& c) { c.click("Сборка"); }},
                              {"jobs", true, [](Ctx& c) { c.click("Задачи: 1"); }}});
}
TEST_F(LayoutCheck, Instances) {
    expectNoFaults(PageInstances, {{"editor", true, [](Ctx& c) { c.click("Создать сборку"); }}});
}
TEST_F(LayoutCheck, Details) {
    // Puts mod files in place after the page is already showing, which is why a rescan is clicked.
    // The loop waits up to 500 frames for the first row; if it does not come, the clicks below
    // find nothing and the state is checked without a selection.
    const auto select = [](Ctx& c) {
        const auto inst = InstanceStore::instance().get(c.fixture.instanceId);
        ASSERT_TRUE(inst);
        for (const char* n : {"alpha-with-a-rather-long-file-name-1.2.3.jar", "beta.jar", "gamma.jar"})
            test::writeTextFile(inst->gameDir() / "mods" / n, n);
        c.click("Пересканировать");
        for (int i = 0; i < 500 && !c.ui.widgets().find("beta.jar", "checkbox"); ++i) c.settle(1);
        // rows the small window scrolled away are left unselected
        for (const char* n : {"beta.jar", "gamma.jar"}) c.ui.clickLabel(n, c.draw);
        c.settle(6);
    };
    // a world with a long name: name and date stop before the row's buttons
    const auto worlds = [](Ctx& c) {
        const auto inst = InstanceStore::instance().get(c.fixture.instanceId);
        ASSERT_TRUE(inst);
        // Builds a world file in Minecraft's own form: an unnamed root compound holding "Data",
        // serialized as NBT and compressed with gzip. The page can then list the world by its
        // LevelName and not by the folder name "Long".
        nbt::Tag data(nbt::Compound);
        data.set("LevelName", nbt::Tag::makeString("Мир с очень длинным названием, которое не поместится в строку"));
        data.set("LastPlayed", nbt::Tag::makeInt(nbt::Long, 1767225600000));
        nbt::Tag root(nbt::Compound);
        root.set("Data", data);
        test::writeTextFile(inst->gameDir() / "saves" / "Long" / "level.dat",
                            gzip::compress(nbt::serialize(nbt::NamedTag{"", root})));
        c.click("Миры");
        // The button belongs to the world's row, so its appearance shows that the world has been
        // read and listed.
        ASSERT_TRUE(c.until([&] { return c.ui.widgets().find("Удалить мир").has_value(); }));
    };
    expectNoFaults(PageDetails, {{"editor", true, [](Ctx& c) { c.click("Настройки сборки"); }},
                                 {"selection", true, select},
                                 {"worlds", true, worlds}});
}
TEST_F(LayoutCheck, Store) {
    expectNoFaults(PageStore, {{"project", true, [](Ctx& c) {
                                    // The search result arrives from a worker thread, so its card
                                    // has to be awaited before the click, which looks for the
                                    // label only once.
                                    for (int i = 0; i < 500 && !c.ui.widgets().find(kLongMod); ++i) c.settle(1);
                                    c.click(kLongMod);
                                }}});
}
TEST_F(LayoutCheck, Servers) {
    expectNoFaults(PageServers, {{"add", true, [](Ctx& c) { c.click("Добавить сервер"); }}});
}
// Signed in with long network names, then with a session running (the
// signalling server of a loopback backend listens on port 5001).
TEST_F(LayoutCheck, Networks) {
    // Has to come before the signalling server is opened: 5001 is a fixed port, and test processes
    // sharing one network would compete for it.
    OLVANE_IN_OWN_NETNS();
    test::FakeBackend backend;
    test::FakeSignalServer signal(5001);
    ASSERT_TRUE(signal.started());
    Settings::instance().set<std::string>("server_url", backend.baseUrl());
    backend.setNetworkLimit(10);
    const auto me = backend.addAccount("a-rather-long-account-login", "pw", "ОченьДлинныйНик");
    const auto mate = backend.addAccount("mate", "pw", "Напарник");
    const char* const names[] = {"Сеть с очень длинным названием для проверки карточки", "Друзья",
                                 "Вторая сеть с длинным названием"};
    for (int i = 0; i < 3; ++i) {
        // The backend calls take no account argument; they act for whichever token is in the
        // settings. Switching it lets the first account create each network and the second join
        // it, so that every network has two members.
        Settings::instance().set<std::string>("profile_token", me.token);
        const auto made = backend::createNetwork(names[i], "", 6, i == 0);
        ASSERT_TRUE(made.ok) << made.error;
        Settings::instance().set<std::string>("profile_token", mate.token);
        ASSERT_TRUE(backend::joinNetwork(names[i], "").ok);
    }
    // The page was already opened before the action ran, so leaving and entering it again makes it
    // load with the token now in the settings. The token stays set for the later runs and states.
    const auto signIn = [&](Ctx& c) {
        Settings::instance().set<std::string>("profile_token", me.token);
        c.app.navigate(PageHome);
        c.app.navigate(PageNetworks);
        ASSERT_TRUE(c.until([&] { return c.ui.widgets().find("Войти в сеть").has_value(); }));
    };
    const auto session = [&](Ctx& c) {
        signIn(c);
        auto& mesh = p2p::Mesh::instance();
        // The mesh is a singleton and outlives each App, so it is connected in the first run, and
        // later runs find it in another state and skip this. The id and the name both belong to
        // the first network created. The mesh stays up through the "settings" state as well.
        if (mesh.state() == 0) mesh.connect(backend.networks()[0].id, names[0], me.token, "ОченьДлинныйНик");
        ASSERT_TRUE(c.until([&] { return mesh.state() == 2 && c.ui.widgets().find("Порт мира").has_value(); }));
    };
    const auto settings = [&](Ctx& c) {
        signIn(c);
        c.click("Настройки сети");
    };
    // Cleared after the setup above, which left the second account's token behind. The "empty" and
    // "filled" states run first and so show the page signed out.
    Settings::instance().set<std::string>("profile_token", "");
    expectNoFaults(PageNetworks, {{"networks", true, signIn}, {"session", true, session}, {"settings", true, settings}});
    // Done while the local backend and signalling server still exist, since both are destroyed
    // when the test returns.
    p2p::Mesh::instance().disconnect();
}
TEST_F(LayoutCheck, Profiles) {
    expectNoFaults(PageProfiles, {{"editor", true, [](Ctx& c) { c.click("Офлайн-профиль"); }},
                                  {"link", true, [](Ctx& c) { c.click("Привязать аккаунт сети"); }}});
}
// No states of its own, so just the empty and the filled page are checked.
TEST_F(LayoutCheck, Skins) { expectNoFaults(PageSkins, {}); }
TEST_F(LayoutCheck, Stats) {
    expectNoFaults(PageStats, {{"reset", true, [](Ctx& c) { c.click("Сбросить"); }}});
}
// The filled state is the one that matters here: busy() gives each session 40 lines, each too long
// for the console's width.
TEST_F(LayoutCheck, Console) { expectNoFaults(PageConsole, {}); }
TEST_F(LayoutCheck, Crashes) {
    // the hint names where the list is: beside the report, or above it when stacked
    auto hintFollowsTheList = [](const Harness& ui) -> std::vector<std::string> {
        const test::ui::Widget* hint = nullptr;
        for (const auto& t : ui.widgets().lastTexts())
            if (t.label.rfind("Выберите отчёт", 0) == 0) hint = &t;
        const auto row = ui.widgets().find(kCrash, "row");
        // Nothing to compare without both parts: the empty page has no row, and a page without the
        // hint makes no claim about where the list is.
        if (!hint || !row) return {};
        // Side by side means the row ends before the hint begins: with the row ending at x = 400
        // and the hint starting at 420, the text must say "слева". If the row reaches to 800 and
        // the hint starts at 20, they are stacked; the text must then say "выше", and the row must
        // really end above the hint.
        const bool beside = row->max.x <= hint->min.x;
        const bool saysLeft = hint->label.find("слева") != std::string::npos;
        const bool saysAbove = hint->label.find("выше") != std::string::npos;
        if (beside ? saysLeft : (saysAbove && row->max.y <= hint->min.y)) return {};
        return {"the crashes hint \"" + hint->label + "\" does not match where the list is"};
    };
    expectNoFaults(PageCrashes, {{"selection", true, [](Ctx& c) { c.click(kCrash); }}}, hintFollowsTheList);
}
TEST_F(LayoutCheck, Settings) {
    expectNoFaults(PageSettings, {{"interface", true, [](Ctx& c) { c.click("Интерфейс"); }},
                                  {"ai", true, [](Ctx& c) { c.click("ИИ"); }},
                                  {"system", true, [](Ctx& c) { c.click("Система"); }},
                                  {"reset", true, [](Ctx& c) {
                                       // Each state starts with a new App, so the section has to
                                       // be opened again before its button can be found. The
                                       // frames that click runs afterwards draw the section in
                                       // time for the next line.
                                       c.click("Система");
                                       c.click("Сбросить все настройки…");
                                   }}});
}

} // namespace
} // namespace mc
