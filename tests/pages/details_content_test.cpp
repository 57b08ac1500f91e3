// The content list of the instance details page against real folders, the
// shared pool and the repositories' loopback stand-ins: scans, identification
// arriving late, bulk actions and the update-all work.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "core/base/main_thread.h"
#include "core/files/files.h"
#include "core/files/hash.h"
#include "core/files/settings.h"
#include "mods/scan.h"
#include "pages/details_content.h"
#include "pages/details_worlds.h"
#include "support/closed_port.h"
#include "support/full_disk.h"
#include "support/rate_limit_wait.h"
#include "support/store_fixtures.h"
#include "support/test_env.h"

namespace mc::pages::details {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::FixtureRoute;

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds bound = 10s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::vector<std::string> names(const std::vector<mods::LocalFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.fileName);
    return out;
}

class DetailsContentList : public ::testing::Test {
protected:
    test::TempDataDir data;
    test::StoreServers store;
    std::shared_ptr<ContentList> list = std::make_shared<ContentList>();
    std::atomic<bool> hold{false};

    void SetUp() override {
        // the repositories answer only when the test lets them
        store.modrinth.setGate([this](const httplib::Request&, httplib::Response&) {
            waitFor([this] { return !hold.load(); }, 20s);
            return false;
        });
    }
    void TearDown() override {
        hold = false;
        waitFor([this] { return !list->snapshot().scanning && !list->snapshot().identifying; });
    }

    Instance instance(const std::string& id) {
        Instance i;
        i.id = id;
        i.mcVersion = "1.20.1";
        i.loaderType = "fabric";
        return i;
    }
    void put(const Instance& inst, const std::string& name, const std::string& bytes) {
        test::writeTextFile(inst.gameDir() / "mods" / name, bytes);
    }
    // Modrinth knows the file with these bytes, with version 2.0 as its update.
    void known(const std::string& bytes, const std::string& title) {
        const std::string sha = hash::sha1Hex(bytes);
        knownVersions[sha] = test::modrinthVersion("V-" + title, "P-" + title, "1.0", {});
        updates[sha] = test::modrinthVersion("U-" + title, "P-" + title, "2.0",
                                             {test::modrinthFile(store.cdn.url("/files/" + title + "-2.jar"),
                                                                 title + "-2.jar", hash::sha1Hex(title + "2"), 6, true)});
        projects.push_back(test::modrinthProject("P-" + title, title, title));
        store.cdn.route("/files/" + title + "-2.jar", FixtureRoute::ok(title + "2"));
        store.modrinth.route("/v2/version_files", FixtureRoute::json(knownVersions.dump()));
        store.modrinth.route("/v2/version_files/update", FixtureRoute::json(updates.dump()));
        store.modrinth.route("/v2/projects", FixtureRoute::json(projects.dump()));
    }
    json knownVersions = json::object(), updates = json::object(), projects = json::array();
};

TEST_F(DetailsContentList, ScanThenIdentificationWithUpdates) {
    const Instance a = instance("A");
    put(a, "sodium.jar", "sodium");
    put(a, "plain.jar.disabled", "plain");
    known("sodium", "Sodium");

    hold = true;
    ContentList::rescan(list, a, store::Mods, true, true);
    EXPECT_EQ(list->loadedKind(), store::Mods);
    // the local list comes first, the repositories' answer after; the lookup
    // is counted a moment before the files show
    ASSERT_TRUE(waitFor([&] {
        const auto v = list->snapshot();
        return v.identifying && !v.scanning;
    }));
    auto view = list->snapshot();
    EXPECT_EQ(names(view.files), (std::vector<std::string>{"plain.jar.disabled", "sodium.jar"}));
    EXPECT_EQ(updateCount(view.files), 0);

    hold = false;
    ASSERT_TRUE(waitFor([&] { return !list->snapshot().identifying; }));
    view = list->snapshot();
    ASSERT_EQ(view.files.size(), 2u);
    EXPECT_EQ(view.files[1].source, "modrinth");
    EXPECT_EQ(view.files[1].displayName(), "Sodium");
    EXPECT_TRUE(view.files[1].hasUpdate);
    EXPECT_EQ(view.files[1].latestVersion, "2.0");
    EXPECT_EQ(view.files[0].source, "");

    // a missing folder is an empty list, not an error
    const Instance none = instance("Empty");
    ContentList::rescan(list, none, store::ShaderPacks, true, false);
    ASSERT_TRUE(waitFor([&] { return !list->snapshot().scanning; }));
    EXPECT_TRUE(list->snapshot().files.empty());
    EXPECT_FALSE(list->snapshot().identifying);
}

TEST_F(DetailsContentList, LateAnswersNeverBringBackWhatChangedMeanwhile) {
    const Instance a = instance("A");
    put(a, "keep.jar", "keep");
    put(a, "gone.jar", "gone");
    known("keep", "Keep");
    known("gone", "Gone");

    hold = true;
    ContentList::rescan(list, a, store::Mods, true, true);
    ASSERT_TRUE(waitFor([&] {
        const auto v = list->snapshot();
        return v.identifying && !v.scanning;
    }));
    // while the repositories think: one file deleted, the other switched off
    auto view = list->snapshot();
    ASSERT_EQ(names(view.files), (std::vector<std::string>{"gone.jar", "keep.jar"}));
    applyToFiles("i", view.files, {"gone.jar"}, BulkAction::Delete);
    mods::LocalFile keep = view.files[1];
    ASSERT_TRUE(keep.setEnabled(false));
    list->replace("keep.jar", keep);
    ContentList::rescan(list, a, store::Mods, false, false);
    ASSERT_TRUE(waitFor([&] { return list->snapshot().files.size() == 1; }));

    hold = false;
    ASSERT_TRUE(waitFor([&] { return !list->snapshot().identifying; }));
    view = list->snapshot();
    ASSERT_EQ(names(view.files), (std::vector<std::string>{"keep.jar.disabled"}));
    EXPECT_FALSE(view.files[0].enabled);
    EXPECT_EQ(view.files[0].source, "modrinth");  // the answer still lands on what is left
    EXPECT_TRUE(view.files[0].hasUpdate);

    // another instance shown while the first one's answer is on its way: dropped
    const Instance b = instance("B");
    put(b, "other.jar", "other");
    hold = true;
    ContentList::rescan(list, a, store::Mods, true, false);
    ASSERT_TRUE(waitFor([&] { return list->snapshot().identifying; }));
    list->reset();
    EXPECT_FALSE(list->snapshot().identifying);
    ContentList::rescan(list, b, store::Mods, false, false);
    ASSERT_TRUE(waitFor([&] { return !list->snapshot().scanning; }));
    hold = false;
    std::this_thread::sleep_for(300ms);  // room for the stale answer to (not) arrive
    EXPECT_EQ(names(list->snapshot().files), (std::vector<std::string>{"other.jar"}));
    EXPECT_TRUE(list->shows("B", store::Mods));
    EXPECT_FALSE(list->shows("A", store::Mods));
}

} // namespace

// Scans begun and ended by hand, in an order the pool rarely gives.
struct ContentListProbe {
    static std::uint64_t begin(ContentList& l) {
        std::lock_guard lock(l.filesMutex);
        return ++l.started;
    }
    static void end(ContentList& l, std::uint64_t gen, std::vector<mods::LocalFile> found) {
        l.scanEnded(l.epoch, gen, &found);
    }
    static void identified(ContentList& l, std::uint64_t gen, const std::vector<mods::LocalFile>& found) {
        l.identifyEnded(l.epoch, gen, &found);
    }
};

namespace {

// A scan that read the folder before a switch in place ends after it: the
// row keeps the switched file, and what else the scan found still shows.
TEST_F(DetailsContentList, ASwitchOutlivesTheScansThatReadTheFolderBeforeIt) {
    const Instance a = instance("A");
    for (const char* n : {"a.jar", "b.jar"}) put(a, n, n);
    ContentList::rescan(list, a, store::Mods, false, false);
    ASSERT_TRUE(waitFor([&] { return list->snapshot().files.size() == 2 && !list->snapshot().scanning; }));
    const auto before = mods::scan(a.gameDir(), store::Mods);

    const auto older = ContentListProbe::begin(*list), newer = ContentListProbe::begin(*list);
    mods::LocalFile b = list->snapshot().files[1];
    ASSERT_TRUE(b.setEnabled(false));
    list->replace("b.jar", b);
    put(a, "c.jar", "c");
    ContentListProbe::end(*list, older, before);
    EXPECT_EQ(names(list->snapshot().files), (std::vector<std::string>{"a.jar", "b.jar.disabled"}));
    ContentListProbe::end(*list, newer, mods::scan(a.gameDir(), store::Mods));
    EXPECT_EQ(names(list->snapshot().files), (std::vector<std::string>{"a.jar", "b.jar.disabled", "c.jar"}));
}

// A rescan followed at once by the update check: the rescan's identification
// ending last must not take back the updates the check found.
TEST_F(DetailsContentList, AnOlderIdentificationNeverUndoesANewerOne) {
    const Instance a = instance("A");
    put(a, "a.jar", "a");
    ContentList::rescan(list, a, store::Mods, false, false);
    ASSERT_TRUE(waitFor([&] { return list->snapshot().files.size() == 1 && !list->snapshot().scanning; }));
    const auto plain = list->snapshot().files;

    const auto rescan = ContentListProbe::begin(*list), check = ContentListProbe::begin(*list);
    ContentListProbe::end(*list, rescan, plain);
    ContentListProbe::end(*list, check, plain);
    auto known = plain, withUpdate = plain;
    known[0].projectId = withUpdate[0].projectId = "P";
    withUpdate[0].hasUpdate = true;
    withUpdate[0].latestVersion = "2.0";
    ContentListProbe::identified(*list, check, withUpdate);
    ContentListProbe::identified(*list, rescan, known);
    const auto shown = list->snapshot().files;
    EXPECT_TRUE(shown[0].hasUpdate);
    EXPECT_EQ(shown[0].latestVersion, "2.0");

    // a newer rescan's identification, without the check, is the truth again
    const auto later = ContentListProbe::begin(*list);
    ContentListProbe::end(*list, later, plain);
    ContentListProbe::identified(*list, later, known);
    EXPECT_FALSE(list->snapshot().files[0].hasUpdate);
}

// The tab's copy is taken again only when the list moved: a frame with
// nothing new copies nothing, a switch in place shows without a rescan.
TEST_F(DetailsContentList, TheTabCopiesTheListOnlyWhenItMoved) {
    const Instance a = instance("A");
    for (const char* n : {"alpha.jar", "beta.jar"}) put(a, n, n);
    ContentList::rescan(list, a, store::Mods, false, false);
    ASSERT_TRUE(waitFor([&] { return list->snapshot().files.size() == 2 && !list->snapshot().scanning; }));

    ContentShown shown;
    EXPECT_TRUE(shown.take(*list));
    shown.filterBy("");
    EXPECT_EQ(shown.rows, (std::vector<std::size_t>{0, 1}));
    EXPECT_NE(shown.summary.find("включено 2"), std::string::npos) << shown.summary;
    EXPECT_FALSE(shown.take(*list));
    shown.filterBy("BET");
    EXPECT_EQ(shown.rows, (std::vector<std::size_t>{1}));

    mods::LocalFile b = shown.view.files[1];
    ASSERT_TRUE(b.setEnabled(false));
    list->replace("beta.jar", b);
    EXPECT_TRUE(shown.take(*list));
    shown.filterBy("BET");
    ASSERT_EQ(shown.rows, (std::vector<std::size_t>{1}));
    EXPECT_EQ(shown.view.files[1].fileName, "beta.jar.disabled");
    EXPECT_NE(shown.summary.find("включено 1"), std::string::npos) << shown.summary;
    EXPECT_FALSE(shown.take(*list));

    list->reset();
    EXPECT_TRUE(shown.take(*list));
    shown.filterBy("BET");
    EXPECT_TRUE(shown.view.files.empty());
    EXPECT_TRUE(shown.rows.empty());
}

TEST_F(DetailsContentList, BulkActionsActOnTheSelectedFilesOnly) {
    const Instance a = instance("A");
    for (const char* n : {"a.jar", "b.jar", "c.jar", "d.jar"}) put(a, n, n);
    ContentList::rescan(list, a, store::Mods, false, false);
    ASSERT_TRUE(waitFor([&] { return list->snapshot().files.size() == 4; }));
    const auto files = list->snapshot().files;
    const fs::path mods = a.gameDir() / "mods";

    applyToFiles("i", files, {"a.jar", "b.jar", "c.jar"}, BulkAction::SwitchOff);
    for (const char* n : {"a.jar.disabled", "b.jar.disabled", "c.jar.disabled", "d.jar"})
        EXPECT_TRUE(fs::exists(mods / n)) << n;

    ContentList::rescan(list, a, store::Mods, false, false);
    ASSERT_TRUE(waitFor([&] { return !list->snapshot().scanning; }));
    const auto off = list->snapshot().files;
    applyToFiles("i", off, {"a.jar.disabled", "d.jar"}, BulkAction::SwitchOn);
    EXPECT_TRUE(fs::exists(mods / "a.jar"));
    EXPECT_TRUE(fs::exists(mods / "d.jar"));
    applyToFiles("i", off, {"b.jar.disabled", "c.jar.disabled"}, BulkAction::Delete);
    EXPECT_FALSE(fs::exists(mods / "b.jar.disabled"));
    EXPECT_FALSE(fs::exists(mods / "c.jar.disabled"));
}

// What could not be read or done is said on the page: a folder that cannot
// be listed is no empty list, a switch or a deletion refused is named, and a
// world listing or deletion that failed keeps its reason.
TEST_F(DetailsContentList, FailuresAreToldNotShownAsNothingOrIgnored) {
    const Instance a = instance("A");
    const fs::path mods = a.gameDir() / "mods";

    // a file where the mods folder should be
    test::writeTextFile(mods, "not a folder");
    ContentList::rescan(list, a, store::Mods, false, false);
    ASSERT_TRUE(waitFor([&] { return !list->snapshot().scanning; }));
    EXPECT_EQ(list->snapshot().scanError, "«mods» не папка: список не прочитан");
    EXPECT_TRUE(list->snapshot().files.empty());
    fs::remove(mods);
    ContentList::rescan(list, a, store::Mods, false, false);
    ASSERT_TRUE(waitFor([&] { return !list->snapshot().scanning; }));
    EXPECT_EQ(list->snapshot().scanError, "");  // read again: the reason goes

    struct Case {
        const char* name;
        BulkAction action;
        const char* file;                           // the selected file
        std::function<std::string()> refuse;        // makes the action fail; "" when it could
        std::function<void()> undo;
        const char* told;
    };
    const Case cases[] = {
        {"a switch whose new name is taken", BulkAction::SwitchOff, "taken.jar",
         [&] {
             test::writeTextFile(mods / "taken.jar.disabled", "other");
             return std::string();
         },
         [&] { fs::remove(mods / "taken.jar.disabled"); },
         "Не удалось выключить: taken.jar (имя занято файлом «taken.jar.disabled»)"},
        {"a deletion of an immutable file", BulkAction::Delete, "held.jar",
         [&] { return test::setImmutable(mods / "held.jar", true); },
         [&] { test::setImmutable(mods / "held.jar", false); }, "Не удалось удалить: held.jar"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put(a, c.file, c.name);
        if (const std::string why = c.refuse(); !why.empty()) {
            c.undo();
            GTEST_SKIP() << why;
        }
        ContentList::rescan(list, a, store::Mods, false, false);
        ASSERT_TRUE(waitFor([&] { return !list->snapshot().scanning; }));
        std::vector<std::string> failed;
        EXPECT_FALSE(applyToFiles("i", list->snapshot().files, {c.file}, c.action, &failed));
        EXPECT_EQ(actionFailedText(c.action, failed), c.told);
        EXPECT_TRUE(fs::exists(mods / c.file));
        c.undo();
    }

    // the worlds: a file where "saves" should be, then a world that is not fully deleted
    auto worlds = std::make_shared<WorldList>();
    auto listed = [&] {
        return waitFor([&] {
            drainMainThread();
            return worlds->loaded && !worlds->loading;
        });
    };
    test::writeTextFile(a.gameDir() / "saves", "not a folder");
    loadWorlds(worlds, a.id, a.gameDir());
    ASSERT_TRUE(listed());
    EXPECT_EQ(worlds->error, "«saves» не папка: миры не прочитаны");
    EXPECT_TRUE(worlds->worlds.empty());
    fs::remove(a.gameDir() / "saves");
    test::writeTextFile(a.gameDir() / "saves" / "W" / "level.dat", "x");
    test::writeTextFile(a.gameDir() / "saves" / "W" / "stuck.dat", "x");
    if (const std::string why = test::setImmutable(a.gameDir() / "saves" / "W" / "stuck.dat", true); !why.empty())
        GTEST_SKIP() << why;
    saves::World w;
    w.path = a.gameDir() / "saves" / "W";
    w.folder = w.levelName = "W";
    worlds->loaded = false;
    loadWorlds(worlds, a.id, a.gameDir(), w);
    ASSERT_TRUE(listed());
    EXPECT_EQ(worlds->error, worldNotRemovedText("W"));
    ASSERT_EQ(worlds->worlds.size(), 1u);  // what is left still shows
    test::setImmutable(a.gameDir() / "saves" / "W" / "stuck.dat", false);
}

TEST_F(DetailsContentList, UpdateAllReportsEachFileAndStopsWhenCancelled) {
    const Instance a = instance("A");
    put(a, "one.jar", "one");
    put(a, "mid.jar", "mid");
    put(a, "two.jar.disabled", "two");
    known("one", "One");
    known("two", "Two");
    ContentList::rescan(list, a, store::Mods, true, true);
    ASSERT_TRUE(waitFor([&] {
        const auto v = list->snapshot();
        return !v.scanning && !v.identifying && updateCount(v.files) == 2;
    }));
    const auto files = list->snapshot().files;

    Job cancelled("Обновление модов");
    cancelled.cancel();
    EXPECT_THROW(updateAll(files, cancelled), CancelledError);
    EXPECT_TRUE(fs::exists(a.gameDir() / "mods" / "one.jar"));

    Job job("Обновление модов");
    EXPECT_EQ(updateAll(files, job), 2);
    EXPECT_EQ(job.status(), "Two");  // the last one worked on
    EXPECT_FLOAT_EQ(job.progress(), 1.0f / 3.0f);  // one of three done when the second started
    const fs::path mods = a.gameDir() / "mods";
    EXPECT_EQ(util::readFile(mods / "One-2.jar"), "One2");
    EXPECT_EQ(util::readFile(mods / "Two-2.jar.disabled"), "Two2");  // stays switched off
    EXPECT_FALSE(fs::exists(mods / "one.jar"));
    EXPECT_TRUE(fs::exists(mods / "mid.jar"));
}

// A check that could not be made says so, and a retry that gets an answer
// takes the words back: an empty answer would read as "no updates".
TEST_F(DetailsContentList, AFailedUpdateCheckSaysSo) {
    const Instance a = instance("A");
    put(a, "sodium.jar", "sodium");
    known("sodium", "Sodium");
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string error;  // empty: the check ran
    };
    const std::vector<Case> cases{
        {"server fails", [&] { store.modrinth.route("/v2/version_files/update", FixtureRoute::status(503)); },
         "Не удалось проверить обновления: Modrinth ответил ошибкой 503"},
        {"unreadable answer",
         [&] { store.modrinth.route("/v2/version_files/update", FixtureRoute::ok("<html>", "text/html")); },
         "Не удалось проверить обновления: ответ Modrinth не прочитан"},
        {"offline", [&] { Settings::instance().set("service_modrinth_api", test::closedUrl() + "/v2"); },
         "Не удалось проверить обновления: нет связи с Modrinth"},
        {"answered again",
         [&] {
             Settings::instance().set("service_modrinth_api", store.modrinth.url("/v2"));
             store.modrinth.route("/v2/version_files/update", FixtureRoute::json(updates.dump()));
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        ContentList::rescan(list, a, store::Mods, true, true);
        ASSERT_TRUE(waitFor([&] { return !list->snapshot().scanning && !list->snapshot().identifying; }));
        const auto view = list->snapshot();
        EXPECT_EQ(view.updateCheckError, c.error);
        EXPECT_EQ(updateCount(view.files), c.error.empty() ? 1 : 0);
    }
    // a rescan that does not check leaves the last check's word as it was
    store.modrinth.route("/v2/version_files/update", FixtureRoute::status(500));
    ContentList::rescan(list, a, store::Mods, true, true);
    ASSERT_TRUE(waitFor([&] { return !list->snapshot().scanning && !list->snapshot().identifying; }));
    ContentList::rescan(list, a, store::Mods, false, false);
    ASSERT_TRUE(waitFor([&] { return !list->snapshot().scanning; }));
    EXPECT_FALSE(list->snapshot().updateCheckError.empty());
}

// A repository that refuses for too many requests is told, not taken for one
// that knows none of the files; Modrinth's lookup is asked once more when its
// limit's window has passed (the injected wait stands for the real one).
TEST_F(DetailsContentList, TooManyRequestsAreToldAndModrinthIsAskedAgainAfterItsReset) {
    const Instance a = instance("A");
    put(a, "sodium.jar", "sodium");
    known("sodium", "Sodium");
    std::vector<std::chrono::seconds> waits;
    std::mutex waitsMutex;
    const test::RateLimitWaitRecorder recorder([&](std::chrono::seconds s) {
        std::lock_guard lock(waitsMutex);
        waits.push_back(s);
    });
    const std::string told = "Не удалось определить файлы: Слишком много запросов, попробуйте позже (HTTP 429)";
    auto limited = [](std::vector<int> statuses, std::string body, bool withReset) {
        FixtureRoute r{.statuses = std::move(statuses), .bodies = {"", std::move(body)}};
        r.contentType = "application/json";
        r.headers = {{"X-Ratelimit-Limit", "300"}, {"X-Ratelimit-Remaining", "0"}};
        if (withReset) r.headers.emplace_back("X-Ratelimit-Reset", "7");
        return r;
    };
    struct Case {
        std::string name;
        FixtureRoute modrinth, curse;
        std::string error;
        std::vector<std::chrono::seconds> waits;
        std::string source;
    };
    // the unidentified first: an identification, once made, stays in the folder's cache
    const std::vector<Case> cases{
        {"still too many", limited({429}, "", true), FixtureRoute::status(404), told, {7s}, ""},
        {"no reset time given", limited({429}, "", false), FixtureRoute::status(404), told, {}, ""},
        {"CurseForge too many", FixtureRoute::json("{}"), FixtureRoute::status(429), told, {}, ""},
        {"asked again after the reset", limited({429, 200}, knownVersions.dump(), true), FixtureRoute::status(404), "",
         {7s}, "modrinth"},
        {"both answer", FixtureRoute::json(knownVersions.dump()), FixtureRoute::status(404), "", {}, "modrinth"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store.modrinth.route("/v2/version_files", c.modrinth);
        store.curse.route("/v1/fingerprints/432", c.curse);
        store.curse.route("/v1/fingerprints", c.curse);
        waits.clear();
        ContentList::rescan(list, a, store::Mods, true, false);
        ASSERT_TRUE(waitFor([&] { return !list->snapshot().scanning && !list->snapshot().identifying; }));
        const auto view = list->snapshot();
        EXPECT_EQ(view.lookupError, c.error);
        ASSERT_EQ(view.files.size(), 1u);
        EXPECT_EQ(view.files[0].source, c.source);
        std::lock_guard lock(waitsMutex);
        EXPECT_EQ(waits, c.waits);
    }
}

} // namespace
} // namespace mc::pages::details
