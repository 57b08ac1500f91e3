// Every kind of job the UI starts, through its real entry point, cancelled
// while its transfer runs against a slowed fixture: it ends Cancelled (the UI
// toasts failed jobs only), writes no ERROR line and leaves nothing half-made.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "accounts/ms_chain.h"
#include "accounts/ms_endpoints.h"
#include "accounts/profile_store.h"
#include "core/base/main_thread.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "core/files/settings.h"
#include "core/net/services.h"
#include "install/java_install.h"
#include "install/loader_install.h"
#include "install/loader_versions.h"
#include "install/manifest.h"
#include "instances/instance_store.h"
#include "instances/worlds.h"
#include "launch/launch_game.h"
#include "launch/prepare.h"
#include "launch/session_registry.h"
#include "mods/modpacks.h"
#include "mods_helpers.h"
#include "store/install.h"
#include "store/versions.h"
#include "support/fixture_publisher.h"
#include "support/java_fixtures.h"
#include "support/loader_fixtures.h"
#include "support/store_fixtures.h"
#include "support/test_env.h"

namespace mc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::FixtureRoute;
using test::FixtureServer;

// Far longer than any test waits: the cancel always comes in the middle.
FixtureRoute slowRoute() {
    // At one pause per chunk, 256 KiB in pieces of 512 bytes makes 512 pieces and about 25.6 s,
    // while the test looks for the first hit every 5 ms.
    FixtureRoute r;
    r.body = std::string(256 * 1024, 'x');
    r.trickleChunk = 512;
    r.tricklePause = 50ms;
    return r;
}

// Turns a full address into the path that route() and hits() take, by cutting off the server's
// base. The address has to belong to srv: nothing compares the two, and substr throws if the
// address is shorter than the base.
std::string pathOn(const FixtureServer& srv, const std::string& url) { return url.substr(srv.baseUrl().size()); }

// A missing root gives an empty list and an error ends the walk early, since the error_code forms
// do not throw. extension() is the last suffix only: a.jar.part is listed, a.part.jar is not.
std::vector<std::string> partFiles(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".part") out.push_back(util::pathToUtf8(it->path()));
    return out;
}

bool existsAt(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// One kind of job, ready to run. A builder fills it and returns, so work and nothingLeft hold
// copies of what they need; the test then runs work as a job and calls nothingLeft after it has
// ended.
struct Row {
    std::string title;
    std::shared_ptr<void> fixtures;      // kept alive while the job runs
    FixtureServer* slow = nullptr;       // null: a local job, cancelled as it starts
    std::string slowPath;
    JobManager::Work work;
    std::function<void()> nothingLeft;  // assertions on what the job would have made
};

// Wraps the previous holder and the new fixture in a pair and makes that the holder, so a chain of
// any length hangs on one pointer and Row needs no fixture types. shared_ptr<void> still destroys
// the real type. The builder's own pointer dies on return, so without this the server would stop
// before the job starts.
template <class T>
std::shared_ptr<T> keep(std::shared_ptr<void>& holder, std::shared_ptr<T> fixture) {
    auto both = std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<T>>>(holder, fixture);
    holder = both;
    return fixture;
}

// ---- the rows

Row launchRow(const fs::path& data, bool repair) {
    // Builds both the launch and the repair row: they share the publisher, the instance and the
    // profile, and differ in the entry point called and in the request that is held up.
    Row row;
    auto pub = keep(row.fixtures, std::make_shared<test::FixturePublisher>());
    // The manifest is shared by the whole process. One kept from an earlier row would name
    // addresses on a publisher that is gone.
    VersionManifest::instance().clear();
    const fs::path javaExe = data / "own-java" / "bin" / "java";
    test::writeFakeJava(javaExe, "17.0.8");
    Instance rec;
    rec.name = "Прерванная";
    rec.mcVersion = test::FixturePublisher::kBase;
    rec.javaPath = util::pathToUtf8(javaExe);
    const Instance inst = InstanceStore::instance().create(rec);
    Profile steve;
    steve.name = "Steve";
    steve = ProfileStore::instance().upsert(steve);
    LaunchRequest request = instanceLaunchRequest(inst);
    request.profileId = steve.id;
    request.verifyFiles = repair;

    row.slow = &pub->server();
    if (repair) {
        // the version description, before anything else is fetched
        std::string url;
        // The address is looked up by id in the published manifest. Without a match url would stay
        // empty and pathOn would throw, so the row cannot run against a wrong path.
        const json manifest = json::parse(pub->manifestText());
        for (const json& v : manifest.at("versions"))
            if (v.at("id") == test::FixturePublisher::kBase) url = v.at("url");
        row.slowPath = pathOn(pub->server(), url);
        row.title = "Восстановление " + inst.name;
        row.work = [request](Job& job) { prepareGame(request, job); };
        row.nothingLeft = [] {
            EXPECT_FALSE(existsAt(paths::versionsDir() / test::FixturePublisher::kBase / "fx-1.0.json"));
        };
    } else {
        // the asset index, after the version and its Java are in place
        row.slowPath = pathOn(pub->server(), pub->description(test::FixturePublisher::kBase)
                                                 .at("assetIndex").at("url").get<std::string>());
        row.title = "Запуск " + inst.name;
        row.work = [request](Job& job) { (void)launchGame(request, job); };
        // Besides the index file, no session may be registered: the launch stopped before there
        // was a game to run.
        row.nothingLeft = [] {
            EXPECT_FALSE(existsAt(paths::assetsDir() / "indexes" /
                                  (std::string(test::FixturePublisher::kAssets) + ".json")));
            EXPECT_TRUE(SessionRegistry::instance().list().empty());
        };
    }
    // The slow answer goes in last, once the path is known; the requests before it in the chain
    // are not slowed.
    pub->server().route(row.slowPath, slowRoute());
    return row;
}

Row javaRow(const fs::path&) {
    Row row;
    auto java = keep(row.fixtures, std::make_shared<test::JavaServices>());
    java->publishRuntime("java-runtime-gamma", "17.0.8", java->standardFiles("17.0.8"));
    java->server().route(test::JavaServices::kIndexPath, slowRoute());
    row.slow = &java->server();
    row.slowPath = test::JavaServices::kIndexPath;
    row.title = "Установка Java 17";
    row.work = [](Job& job) {
        (void)java::ensureRuntime("java-runtime-gamma", 17, job.progressCallback(), job.cancelToken());
    };
    row.nothingLeft = [] { EXPECT_FALSE(existsAt(paths::runtimeDir() / "java-runtime-gamma")); };
    return row;
}

Row loaderRow(const fs::path&) {
    Row row;
    auto fx = keep(row.fixtures, std::make_shared<test::LoaderFixtures>());
    loaders::clearVersionCaches();
    row.slow = &fx->server();
    // Holds the same versions as the install call below. If they drift apart, the slow path is
    // never requested and the test does not see its hit.
    row.slowPath =
        fx->pathOf(services::fabricMeta()) + "/v2/versions/loader/1.21.1/0.16.9/profile/json";
    fx->server().route(row.slowPath, slowRoute());
    row.title = "Установка Fabric";
    row.work = [](Job& job) {
        (void)loaders::install(
            LoaderType::Fabric, "1.21.1", "0.16.9", [] { return java::Installation{}; }, job.progressCallback(),
            job.cancelToken());
    };
    row.nothingLeft = [] {
        EXPECT_FALSE(existsAt(loaders::registryFile()));
        EXPECT_FALSE(existsAt(paths::versionsDir() / "fabric-loader-0.16.9-1.21.1"));
    };
    return row;
}

Row storeRow(const fs::path& data) {
    Row row;
    auto s = keep(row.fixtures, std::make_shared<test::StoreServers>());
    s->cdn.route("/data/slow.jar", slowRoute());
    const store::ProjectVersion version = store::parseModrinthVersion(test::modrinthVersion(
        "VR", "REQ", "1.0", {test::modrinthFile(s->cdn.url("/data/slow.jar"), "slow.jar", "", 256 * 1024, true)}));
    row.slow = &s->cdn;
    row.slowPath = "/data/slow.jar";
    row.title = "Установка slow.jar";
    const fs::path game = data / "game";
    fs::create_directories(game); // the instance's creation makes it, never the install
    row.work = [game, version](Job& job) {
        (void)store::install(game, version, store::Mods, "1.20.1", "fabric", true, job.progressCallback(),
                             job.cancelToken());
    };
    row.nothingLeft = [game] { EXPECT_FALSE(existsAt(game / "mods" / "slow.jar")); };
    return row;
}

// Reloads first, so the list reflects the disk and not what memory still holds. The folder check
// then catches a half-built folder that the store does not list.
void expectNoInstances() {
    InstanceStore::instance().load();
    EXPECT_TRUE(InstanceStore::instance().list().empty());
    std::error_code ec;
    EXPECT_TRUE(!fs::exists(paths::instancesDir(), ec) || fs::is_empty(paths::instancesDir(), ec));
}

Row packRow(const fs::path&) {
    Row row;
    auto s = keep(row.fixtures, std::make_shared<test::StoreServers>());
    s->cdn.route("/packs/p.mrpack", slowRoute());
    row.slow = &s->cdn;
    row.slowPath = "/packs/p.mrpack";
    row.title = "Установка сборки";
    const std::string url = s->cdn.url("/packs/p.mrpack");
    row.work = [url](Job& job) {
        (void)modpacks::installFromUrl(url, "p.mrpack", "Сборка", "", job.progressCallback(), job.cancelToken());
    };
    row.nothingLeft = expectNoInstances;
    return row;
}

Row importRow(const fs::path& data) {
    Row row;
    auto s = keep(row.fixtures, std::make_shared<test::StoreServers>());
    s->cdn.route("/data/slow.jar", slowRoute());
    const json index = {{"name", "Импорт"},
                        {"dependencies", {{"minecraft", "1.20.1"}}},
                        {"files", {{{"path", "mods/slow.jar"}, {"downloads", {s->cdn.url("/data/slow.jar")}}}}}};
    const fs::path pack = data / "in" / "p.mrpack";
    // The pack is a local file here and one of its mods is slow, so the cancel comes while an
    // instance is being built; in packRow the pack itself is still on its way.
    test::writeZip(pack, {{"modrinth.index.json", index.dump()}});
    row.slow = &s->cdn;
    row.slowPath = "/data/slow.jar";
    row.title = "Импорт сборки";
    row.work = [pack](Job& job) { (void)modpacks::importArchive(pack, job.progressCallback(), job.cancelToken()); };
    row.nothingLeft = expectNoInstances;
    return row;
}

Row skinRow(const fs::path& data) {
    Row row;
    auto srv = keep(row.fixtures, std::make_shared<FixtureServer>());
    // Sends the upload to the fixture instead of the real service. The setting outlives the row,
    // so the test resets the settings before each row and once more at the end.
    Settings::instance().set<std::string>(auth::kGameServicesSetting, srv->baseUrl());
    srv->route("/minecraft/profile/skins", slowRoute());
    const fs::path png = data / "skin.png";
    test::writeTextFile(png, std::string(64 * 1024, 's'));
    row.slow = srv.get();
    row.slowPath = "/minecraft/profile/skins";
    row.title = "Загрузка скина в Mojang";
    row.work = [png](Job&) { auth::uploadSkin("token", png, false); };
    // An upload makes no local file to look for, but the test calls nothingLeft for each row and
    // an empty std::function would throw.
    row.nothingLeft = [] {};
    return row;
}

saves::World makeWorld(const fs::path& game) {
    saves::World w;
    w.folder = "Мир";
    w.path = game / "saves" / "Мир";
    test::writeTextFile(w.path / "level.dat", "level");
    test::writeTextFile(w.path / "region" / "r.0.0.mca", std::string(4096, 'r'));
    return w;
}

Row worldExportRow(const fs::path& data) {
    Row row;
    // slow stays null here and in the backup row, which makes the test cancel the job from inside.
    const saves::World world = makeWorld(data / "game");
    const fs::path target = data / "out" / "Мир.zip";
    row.title = "Экспорт мира";
    row.work = [world, target](Job& job) { saves::exportZip(world, target, job.cancelToken()); };
    row.nothingLeft = [target] { EXPECT_FALSE(existsAt(target)); };
    return row;
}

Row worldBackupRow(const fs::path& data) {
    Row row;
    const saves::World world = makeWorld(data / "game");
    row.title = "Резервная копия мира";
    row.work = [world](Job& job) { (void)saves::backup("", world, job.cancelToken()); };
    row.nothingLeft = [] {
        std::error_code ec;
        const fs::path dir = paths::backupsDir() / "saves" / "Vanilla";
        EXPECT_TRUE(!fs::exists(dir, ec) || fs::is_empty(dir, ec));
    };
    return row;
}

// Tests pred before the clock, so a condition that already holds succeeds even with a zero bound.
// It only sleeps between tries and does not run main-thread work; waiting for a callback needs
// drainMainUntil.
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(JobCancel, EveryKindEndsCancelledWithoutErrorOrLeftovers) {
    // Builders and not finished rows, because each needs the data folder made for its own round.
    const std::pair<const char*, std::function<Row(const fs::path&)>> table[] = {
        {"launch", [](const fs::path& d) { return launchRow(d, false); }},
        {"repair", [](const fs::path& d) { return launchRow(d, true); }},
        {"java install", javaRow},
        {"loader install", loaderRow},
        {"store install", storeRow},
        {"pack install", packRow},
        {"pack import", importRow},
        {"skin upload", skinRow},
        {"world export", worldExportRow},
        {"world backup", worldBackupRow},
    };
    for (const auto& [name, make] : table) {
        SCOPED_TRACE(name);
        // The new data folder has to exist before the stores load, or they would read the previous
        // row's.
        test::TempDataDir data;
        Settings::instance().resetKeeping({});
        SessionRegistry::instance().clear();
        InstanceStore::instance().load();
        ProfileStore::instance().load();
        drainMainThread();
        Row row = make(data.path());

        bool completed = false;
        JobManager::Work work = row.work;
        if (!row.slow) {
            // a local job has no transfer to wait for: the cancel comes as it starts
            work = [inner = row.work](Job& job) {
                // The work then starts with its token already set and has to notice it by itself.
                job.cancel();
                inner(job);
            };
        }
        auto job = JobManager::instance().start(row.title, work, [&](Job&) { completed = true; });
        if (row.slow) {
            // The second condition ends the wait at once when a job fails early, and the next
            // check then tells that case from a hit and prints the job's message.
            ASSERT_TRUE(waitFor([&] { return row.slow->hits(row.slowPath) > 0 || !job->running(); }, 60s));
            ASSERT_TRUE(job->running()) << "ended before its transfer: " << job->message();
            job->cancel();
        }
        // The completion callback is delivered through the main-thread queue, so this thread must
        // pump it. waitIdle follows so that the log and the folders are looked at only after the
        // workers have finished.
        ASSERT_TRUE(test::drainMainUntil([&] { return completed; }, 60s));
        ASSERT_TRUE(JobManager::instance().waitIdle(60s));

        EXPECT_EQ(job->state(), JobState::Cancelled) << job->message();
        const std::string log = data.readLog();
        EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
        EXPECT_EQ(partFiles(data.path()), std::vector<std::string>{});
        row.nothingLeft();
        // Only now may the servers go: the job is over and nothingLeft has run. The shared
        // registries are emptied so that they carry nothing into the next row.
        row.fixtures.reset();
        SessionRegistry::instance().clear();
        VersionManifest::instance().clear();
    }
    Settings::instance().resetKeeping({});
}

} // namespace
} // namespace mc
