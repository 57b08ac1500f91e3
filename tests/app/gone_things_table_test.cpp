// Every road that reads, copies, archives or writes into an instance or a
// world, against the thing removed before the road's job starts and removed
// while the job waits for its hold. Through the real job manager with the
// claims the pages give, against real folders: the job ends with a failure
// naming what is gone, what it would have made is not there (an earlier
// export the user chose to replace stays as it was), and nothing removed
// comes back.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/holds.h"
#include "core/archive/zip.h"
#include "core/base/jobs.h"
#include "core/base/main_thread.h"
#include "core/base/ownership.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "instances/instance_store.h"
#include "instances/worlds.h"
#include "mods/local_file.h"
#include "mods/modpacks.h"
#include "store/install.h"
#include "support/fixture_server.h"
#include "support/latch.h"
#include "support/test_env.h"

namespace mc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FixtureRoute;

const std::string kEarlier = "an earlier export";

using test::Latch;

bool waitFor(const std::function<bool()>& pred) { return test::drainMainUntil(pred, 60s); }

const auto quiet = [](const std::string&, float) {};

// One instance with a world and a mod; a world archive to import; a file server.
struct Scene : ::testing::Test {
    test::TempDataDir data;
    test::TempDir out;
    test::FixtureServer files;
    Latch latch;
    Instance inst;

    void SetUp() override {
        InstanceStore::instance().load();
        Instance rec;
        rec.name = "Alpha";
        rec.mcVersion = "1.20.1";
        rec.loaderType = "fabric";
        inst = InstanceStore::instance().create(rec);
        test::writeTextFile(inst.gameDir() / "mods" / "a.jar", "old mod");
        test::writeTextFile(inst.gameDir() / "saves" / "World" / "level.dat", "lvl");
        test::writeTextFile(inst.gameDir() / "saves" / "World" / "region" / "r.0.mca", std::string(1000, 'r'));
        // what the user picked to overwrite
        test::writeTextFile(out / "alpha.zip", kEarlier);
        test::writeTextFile(out / "world.zip", kEarlier);
        {
            ZipWriter zip;
            ASSERT_TRUE(zip.open(out / "import.zip"));
            ASSERT_TRUE(zip.addBytes("Imported/level.dat", "lvl"));
            ASSERT_TRUE(zip.finish());
        }
        files.route("/b.jar", FixtureRoute::ok("new mod bytes", "application/java-archive"));
    }
    void TearDown() override {
        latch.open();
        EXPECT_TRUE(JobManager::instance().waitIdle(60s));
        drainMainThread();
        EXPECT_TRUE(own::holders().empty());
    }

    saves::World world() const {
        saves::World w;
        w.folder = "World";
        w.levelName = "World";
        w.path = inst.gameDir() / "saves" / "World";
        return w;
    }
    mods::LocalFile modA() const {
        mods::LocalFile file;
        file.fileName = "a.jar";
        file.path = inst.gameDir() / "mods" / "a.jar";
        file.enabled = true;
        file.hasUpdate = true;
        file.updateUrl = files.baseUrl() + "/b.jar";
        file.updateFileName = "a-2.jar";
        return file;
    }
};

// A road as a page starts it: its title, its claims and its work.
struct Road {
    std::string id;
    std::function<own::Claims(Scene&)> claims;
    std::function<void(Scene&, Job&)> work;
    bool onWorld;  // it works on the world, so the world's removal concerns it too
};

std::vector<Road> roads() {
    return {
        {"exportInstance", [](Scene& w) { return app::holds::readInstance(w.inst.id); },
         [](Scene& w, Job& job) { modpacks::exportZip(w.inst, w.out / "alpha.zip", true, quiet, job.cancelToken()); },
         false},
        {"exportMrpack", [](Scene& w) { return app::holds::readInstance(w.inst.id); },
         [](Scene& w, Job& job) { modpacks::exportMrpack(w.inst, w.out / "alpha.zip", quiet, job.cancelToken()); },
         false},
        {"clone", [](Scene& w) { return app::holds::readInstance(w.inst.id); },
         [](Scene& w, Job& job) { InstanceStore::instance().duplicate(w.inst.id, "Alpha (копия)", job.cancelToken()); },
         false},
        {"backupWorld", [](Scene& w) { return app::holds::readWorld(w.inst.id, "World"); },
         [](Scene& w, Job& job) { saves::backup(w.inst.id, w.world(), job.cancelToken()); }, true},
        {"exportWorld", [](Scene& w) { return app::holds::readWorld(w.inst.id, "World"); },
         [](Scene& w, Job& job) { saves::exportZip(w.world(), w.out / "world.zip", job.cancelToken()); }, true},
        {"importWorld", [](Scene& w) { return app::holds::addTo(w.inst.id); },
         [](Scene& w, Job& job) { saves::importArchive(w.inst.gameDir(), w.out / "import.zip", job.cancelToken()); },
         false},
        {"installMod", [](Scene& w) { return app::holds::addTo(w.inst.id); },
         [](Scene& w, Job& job) {
             store::ProjectVersion v;
             v.projectId = "sodium";
             v.files.push_back({w.files.baseUrl() + "/b.jar", "b.jar", "", 0, true});
             store::install(w.inst.gameDir(), v, store::Mods, w.inst.mcVersion, w.inst.loaderType, false,
                            job.progressCallback(), job.cancelToken());
         },
         false},
        {"updateMod", [](Scene& w) { return app::holds::updateMod(w.inst.id, w.modA()); },
         [](Scene& w, Job&) { w.modA().applyUpdate(); }, false},
    };
}

enum class Gone { Instance, World };
enum class When { BeforeTheStart, DuringTheWait };

struct Row {
    std::size_t road;
    Gone gone;
    When when;
};

// Removes the thing as the pages do, under its claims, held at the latch when asked.
std::shared_ptr<Job> startRemoval(Scene& w, Gone gone, bool held) {
    if (gone == Gone::Instance)
        return own::startJob("Удаление сборки", app::holds::deleteInstance(w.inst.id), [&w, held](Job&) {
            if (held) w.latch.enter();
            if (!InstanceStore::instance().remove(w.inst.id)) throw std::runtime_error("left over");
        });
    // the page refuses a world deletion that is held; here it waits, to be held itself
    own::Claims claims = app::holds::deleteWorld(w.inst.id, "World");
    claims.whenBusy = own::WhenBusy::Wait;
    return own::startJob("Удаление мира", std::move(claims), [&w, held](Job&) {
        if (held) w.latch.enter();
        if (!saves::remove(w.world()).gone) throw std::runtime_error("left over");
    });
}

class GoneThings : public Scene, public ::testing::WithParamInterface<Row> {};

TEST_P(GoneThings, TheRoadFailsNamingItAndNothingComesBack) {
    const Road road = roads()[GetParam().road];
    const Gone gone = GetParam().gone;
    const bool waits = GetParam().when == When::DuringTheWait;
    Scene& w = *this;
    const fs::path gameDir = inst.gameDir();
    const fs::path removed = gone == Gone::Instance ? gameDir : gameDir / "saves" / "World";

    const auto removal = startRemoval(w, gone, waits);
    if (waits) {
        ASSERT_TRUE(latch.waitEntered());
    } else {
        ASSERT_TRUE(waitFor([&] { return !removal->running(); }));
        ASSERT_EQ(removal->state(), JobState::Done) << removal->message();
    }
    const auto job = own::startJob(road.id, road.claims(w), [&w, work = road.work](Job& j) { work(w, j); });
    if (waits) {
        ASSERT_TRUE(waitFor([&] { return job->status() == own::waitingText(removal->title()); })) << job->status();
        latch.open();
        ASSERT_TRUE(waitFor([&] { return !removal->running(); }));
        ASSERT_EQ(removal->state(), JobState::Done) << removal->message();
    }
    ASSERT_TRUE(waitFor([&] { return !job->running(); }));

    // a true failure naming what is gone, never a result of nothing
    EXPECT_EQ(job->state(), JobState::Failed);
    EXPECT_EQ(job->message(), gone == Gone::Instance ? "Сборка удалена" : "Мир удалён");
    // gone stays gone; nothing was made under it or for it
    EXPECT_FALSE(fs::exists(removed));
    if (gone == Gone::World) EXPECT_TRUE(fs::exists(gameDir / "instance.json"));
    EXPECT_EQ(util::readFile(out / "alpha.zip").value_or(""), kEarlier);
    EXPECT_EQ(util::readFile(out / "world.zip").value_or(""), kEarlier);
    EXPECT_TRUE(util::directorySize(paths::backupsDir()) == 0) << "no backup of a gone world";
    InstanceStore::instance().load();
    for (const Instance& i : InstanceStore::instance().list()) EXPECT_NE(i.name, "Alpha (копия)");
    EXPECT_EQ(InstanceStore::instance().get(inst.id).has_value(), gone == Gone::World);
}

std::vector<Row> everyRow() {
    std::vector<Row> rows;
    const auto all = roads();
    for (std::size_t r = 0; r < all.size(); ++r)
        for (When when : {When::BeforeTheStart, When::DuringTheWait}) {
            rows.push_back({r, Gone::Instance, when});
            if (all[r].onWorld) rows.push_back({r, Gone::World, when});
        }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(EveryRoad, GoneThings, ::testing::ValuesIn(everyRow()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return roads()[info.param.road].id + "_" +
                                    (info.param.gone == Gone::Instance ? "instanceGone" : "worldGone") + "_" +
                                    (info.param.when == When::BeforeTheStart ? "beforeTheStart" : "duringTheWait");
                         });

} // namespace
} // namespace mc
