#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/files/background_writer.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "instances/instance_store.h"
#include "support/full_disk.h"
#include "support/test_env.h"

namespace fs = std::filesystem;
using nlohmann::json;

// While set, setting a file's mode fails as on a FUSE layer or a FAT drive
// that refuses chmod. Defined here, it stands in for the C library's in this
// test program.
static std::atomic<bool> refuseModes{false};
extern "C" int fchmod(int fd, mode_t mode) {
    if (refuseModes.load()) {
        errno = EPERM;
        return -1;
    }
    using Real = int (*)(int, mode_t);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fchmod"));
    return real(fd, mode);
}

namespace {

struct StoreTest : ::testing::Test {
    mc::test::TempDataDir data;
    mc::InstanceStore& store = mc::InstanceStore::instance();
    void SetUp() override { store.load(); }

    json fileOf(const std::string& id) {
        return json::parse(mc::util::readFile(mc::paths::instanceDir(id) / "instance.json").value_or("null"));
    }
    void writeInstance(const std::string& id, const json& doc) {
        mc::test::writeTextFile(mc::paths::instancesDir() / id / "instance.json", doc.dump());
    }
};

} // namespace

TEST_F(StoreTest, CreateListCloneDeleteRoundTrip) {
    mc::test::writeTextFile(data / "pic.gif", "GIF89a");
    mc::Instance rec;
    rec.name = "Моя сборка";
    rec.mcVersion = "1.20.1";
    rec.loaderType = "fabric";
    rec.ramMb = 4096;
    rec.extra = json{{"modpackVersion", "3"}};
    mc::Instance made = store.create(rec, data / "pic.gif");
    ASSERT_FALSE(made.id.empty());
    EXPECT_GT(made.created, 0);
    EXPECT_EQ(made.icon, "icon.gif");

    const fs::path dir = mc::paths::instancesDir() / made.id;
    mc::test::writeTextFile(dir / "mods" / "a.jar", "jar");
    mc::test::writeTextFile(dir / "saves" / "W" / "level.dat", "lvl");
    mc::test::writeTextFile(dir / "options.txt", "fov:1");
    mc::test::writeTextFile(dir / "logs" / "latest.log", "log");
    mc::test::writeTextFile(dir / "crash-reports" / "c.txt", "crash");

    // What was written reads back the same after a fresh load.
    store.load();
    auto listed = store.list();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, made.id);
    EXPECT_EQ(listed[0].name, "Моя сборка");
    EXPECT_EQ(listed[0].loaderType, "fabric");
    EXPECT_EQ(listed[0].ramMb, 4096);
    EXPECT_EQ(listed[0].created, made.created);
    EXPECT_EQ(fileOf(made.id)["modpackVersion"], "3");
    store.touchLastPlayed(made.id);

    mc::Instance clone = store.duplicate(made.id, "Моя сборка (копия)");
    EXPECT_NE(clone.id, made.id);
    const fs::path cdir = mc::paths::instancesDir() / clone.id;
    EXPECT_EQ(mc::util::readFile(cdir / "mods" / "a.jar"), "jar");
    EXPECT_EQ(mc::util::readFile(cdir / "saves" / "W" / "level.dat"), "lvl");
    EXPECT_EQ(mc::util::readFile(cdir / "options.txt"), "fov:1");
    EXPECT_TRUE(fs::exists(cdir / "icon.gif"));
    EXPECT_FALSE(fs::exists(cdir / "logs"));
    EXPECT_FALSE(fs::exists(cdir / "crash-reports"));
    json cfile = fileOf(clone.id);
    EXPECT_EQ(cfile["name"], "Моя сборка (копия)");
    EXPECT_EQ(cfile["created"], clone.created);
    EXPECT_FALSE(cfile.contains("lastPlayed"));
    EXPECT_EQ(cfile["modpackVersion"], "3");
    EXPECT_EQ(store.list().front().id, clone.id);

    EXPECT_THROW(
        {
            try {
                store.duplicate("nope", "x");
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Сборка не найдена");
                throw;
            }
        },
        std::runtime_error);

    EXPECT_TRUE(store.remove(made.id));
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_FALSE(store.get(made.id));
    store.load();
    ASSERT_EQ(store.list().size(), 1u);
    EXPECT_EQ(store.list()[0].id, clone.id);
}

TEST_F(StoreTest, LoadOrdersAndSkipsBadFolders) {
    writeInstance("a", {{"lastPlayed", 0}, {"created", 5}});
    writeInstance("b", {{"lastPlayed", 10}, {"created", 1}});
    writeInstance("c", {{"lastPlayed", 10}, {"created", 3}});
    writeInstance("empty", json::object());
    mc::test::writeTextFile(mc::paths::instancesDir() / "broken" / "instance.json", "{not json");
    mc::test::writeTextFile(mc::paths::instancesDir() / "nofile" / "mods" / "x.jar", "x");
    // Would stand for the data folder itself.
    writeInstance("Vanilla", {{"name", "trap"}});

    store.load();
    auto list = store.list();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].id, "c");
    EXPECT_EQ(list[1].id, "b");
    // "empty" has the folder time as created: newer than 5 ms after 1970.
    EXPECT_EQ(list[2].id, "empty");
    EXPECT_EQ(list[2].name, "empty");
    EXPECT_GT(list[2].created, 1'000'000'000'000);
    EXPECT_EQ(list[3].id, "a");

    const std::string log = data.readLog();
    EXPECT_NE(log.find("Skipping " + (mc::paths::instancesDir() / "broken").string() + ": "), std::string::npos);
    EXPECT_NE(log.find("Vanilla: reserved instance id"), std::string::npos);
    EXPECT_TRUE(fs::exists(mc::paths::instancesDir() / "broken" / "instance.json"));
    EXPECT_FALSE(store.get("Vanilla"));
}

TEST_F(StoreTest, CreatedGoesFirstUntilTheNextLoad) {
    writeInstance("played", {{"lastPlayed", 500}});
    store.load();
    mc::Instance rec;
    auto made = store.create(rec);
    EXPECT_EQ(store.list().front().id, made.id);
    store.touchLastPlayed("played");
    EXPECT_EQ(store.list().front().id, made.id);
    EXPECT_GT(store.get("played")->lastPlayed, 500);
    store.load();
    EXPECT_EQ(store.list().front().id, "played");
}

// The list read by a load never replaces what a create or a deletion changed
// meanwhile: pages load on the pool while the user creates and deletes.
// Each step, a loader loads while one instance is created and another
// deleted, and the list must then hold exactly what is on the disk. The
// loader stops with the step or after a bounded number of loads: the store's
// locks are not fair, and a loader that ran until told to stop could keep
// the create waiting for good.
TEST_F(StoreTest, CreatesAndDeletionsDuringALoadAreKept) {
    constexpr int kSteps = 20;
    constexpr int kMostLoadsPerStep = 20;
    std::vector<std::string> doomed;
    for (int i = 0; i < kSteps; ++i) doomed.push_back(store.create(mc::Instance{}).id);
    std::barrier sync(2);
    std::atomic<bool> stepDone{false};
    std::thread loader([&] {
        for (int step = 0; step < kSteps; ++step) {
            sync.arrive_and_wait();
            for (int n = 0; n < kMostLoadsPerStep && !stepDone; ++n) store.load();
            sync.arrive_and_wait();
        }
    });
    std::set<std::string> expected(doomed.begin(), doomed.end());
    for (int step = 0; step < kSteps; ++step) {
        stepDone = false;
        sync.arrive_and_wait();
        expected.insert(store.create(mc::Instance{}).id);
        const std::string& gone = doomed[static_cast<std::size_t>(step)];
        EXPECT_TRUE(store.remove(gone));
        expected.erase(gone);
        stepDone = true;
        sync.arrive_and_wait();
        std::set<std::string> listed;
        for (const auto& r : store.list()) listed.insert(r.id);
        EXPECT_EQ(listed, expected) << "step " << step;
    }
    loader.join();
}

TEST_F(StoreTest, RemoveRefusesTheDataFolderAndEscapes) {
    mc::test::writeTextFile(data / "keep.txt", "k");
    mc::test::writeTextFile(mc::paths::instancesDir() / "a..b" / "f", "x");
    for (const char* id : {"", "Vanilla", "a..b", "..", "../x", "a/b", "."}) EXPECT_FALSE(store.remove(id)) << id;
    EXPECT_TRUE(fs::exists(data / "keep.txt"));
    EXPECT_TRUE(fs::exists(mc::paths::instancesDir() / "a..b" / "f"));

    writeInstance("vanilla", json::object());
    store.load();
    EXPECT_TRUE(store.remove("vanilla"));
    EXPECT_FALSE(fs::exists(mc::paths::instancesDir() / "vanilla"));

    mc::Instance bad;
    bad.id = "../escape";
    EXPECT_THROW(store.create(bad), std::runtime_error);
    EXPECT_FALSE(fs::exists(data / "escape"));
}

// A file that cannot be deleted keeps the instance listed with what is left,
// instead of taking instance.json and leaving an unlisted folder behind.
TEST_F(StoreTest, DeletionThatFailsPartWayKeepsTheRecord) {
    mc::Instance rec;
    rec.name = "Held";
    const mc::Instance made = store.create(rec);
    const fs::path dir = made.gameDir();
    const fs::path held = dir / "saves" / "W" / "region.mca";
    mc::test::writeTextFile(held, "r");
    mc::test::writeTextFile(dir / "mods" / "a.jar", "a");
    mc::test::writeTextFile(dir / "options.txt", "o");
    if (const std::string why = mc::test::setImmutable(held, true); !why.empty()) GTEST_SKIP() << why;
    struct Unlock {
        fs::path p;
        ~Unlock() { mc::test::setImmutable(p, false); }
    } unlock{held};

    fs::path left;
    EXPECT_FALSE(store.remove(made.id, &left));
    EXPECT_EQ(left, held);
    EXPECT_TRUE(fs::exists(held));
    EXPECT_FALSE(fs::exists(dir / "mods"));
    EXPECT_TRUE(fs::exists(dir / "instance.json"));
    ASSERT_TRUE(store.get(made.id));
    store.load();
    ASSERT_TRUE(store.get(made.id));
    EXPECT_EQ(store.get(made.id)->name, "Held");

    // Once the file can go, the deletion completes.
    mc::test::setImmutable(held, false);
    left.clear();
    EXPECT_TRUE(store.remove(made.id, &left));
    EXPECT_TRUE(left.empty());
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_FALSE(store.get(made.id));
}

TEST_F(StoreTest, UpdateReplacesEveryListedCopyAndNeverBringsBackARemovedOne) {
    mc::Instance rec;
    rec.id = "dup";
    store.create(rec);
    // a taken id is never written over: the second one is published under its own
    const mc::Instance second = store.create(rec);
    EXPECT_NE(second.id, "dup");
    rec.name = "Renamed";
    store.update(rec);
    EXPECT_EQ(store.get("dup")->name, "Renamed");
    EXPECT_EQ(store.get(second.id)->name, second.name);
    EXPECT_EQ(store.list().size(), 2u);

    // an update of a record that is not (or no longer) listed writes nothing
    mc::Instance unlisted;
    unlisted.id = "later";
    auto expectGone = [](const std::function<void()>& call) {
        try {
            call();
            ADD_FAILURE() << "updated a removed record";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Сборка удалена");
        }
    };
    expectGone([&] { store.update(unlisted); });
    EXPECT_FALSE(fs::exists(mc::paths::instancesDir() / "later"));
    mc::Instance removed;
    removed.name = "Removed";
    removed = store.create(removed);
    ASSERT_TRUE(store.remove(removed.id));
    expectGone([&] { store.update(removed.id, [](mc::Instance& r) { r.name = "Back"; }); });
    expectGone([&] { store.setIcon(removed, data / "pic.png"); });
    store.touchLastPlayed(removed.id);  // nothing to stamp, nothing thrown
    EXPECT_FALSE(fs::exists(removed.gameDir()));
    EXPECT_FALSE(store.get(removed.id));

    // a listed record whose folder went is not written into a new folder either
    mc::Instance orphan;
    orphan = store.create(orphan);
    fs::remove_all(orphan.gameDir());
    expectGone([&] { store.update(orphan.id, [](mc::Instance& r) { r.name = "X"; }); });
    EXPECT_FALSE(fs::exists(orphan.gameDir()));
    EXPECT_EQ(store.get(orphan.id)->name, orphan.name);

    mc::Instance noIcon;
    auto made = store.create(noIcon, data / "missing.png");
    EXPECT_EQ(made.icon, "");
}

TEST_F(StoreTest, AnUpdateChangesOnlyItsFields) {
    mc::Instance rec;
    rec.name = "A";
    rec.ramMb = 2048;
    const mc::Instance made = store.create(rec);
    // a copy taken earlier (an editor opened before the last launch)
    mc::Instance form = made;
    store.touchLastPlayed(made.id);
    const std::int64_t played = store.get(made.id)->lastPlayed;
    ASSERT_GT(played, 0);
    form.name = "B";
    form.ramMb = 4096;
    const mc::Instance stored = store.update(made.id, [&form](mc::Instance& r) {
        r.name = form.name;
        r.ramMb = form.ramMb;
    });
    EXPECT_EQ(stored.lastPlayed, played);
    store.load();
    EXPECT_EQ(store.get(made.id)->lastPlayed, played);
    EXPECT_EQ(store.get(made.id)->name, "B");
    EXPECT_EQ(fileOf(made.id)["ramMb"], 4096);
}

TEST_F(StoreTest, NameThatIsNotUtf8StillSaves) {
    mc::Instance rec;
    rec.name = "bad \xFF name";
    auto made = store.create(rec);
    EXPECT_EQ(fileOf(made.id)["name"], "bad \uFFFD name");
}

TEST_F(StoreTest, SizeCacheExpiresAfterAMinute) {
    mc::test::FakeClock clock;
    mc::Instance rec;
    rec.id = "sized";
    store.create(rec);
    mc::test::writeTextFile(mc::paths::instancesDir() / "sized" / "f.bin", std::string(1000, 'x'));
    EXPECT_FALSE(store.cachedSize("sized"));
    const auto bytes = store.refreshSize("sized");
    EXPECT_GE(bytes, 1000u);
    clock.advance(60000);
    EXPECT_EQ(store.cachedSize("sized"), bytes);
    clock.advance(1);
    EXPECT_FALSE(store.cachedSize("sized"));
    store.refreshSize("sized");
    store.forgetSize("sized");
    EXPECT_FALSE(store.cachedSize("sized"));
}

// A 40 KB instance.json nested 20,000 levels once cost seconds and gigabytes,
// 200,000 levels crashed every start: such files are skipped at once.
TEST_F(StoreTest, DeeplyNestedInstanceFilesAreSkippedQuickly) {
    writeInstance("good", json{{"name", "Хорошая"}});
    for (int levels : {20000, 200000}) {
        const std::string id = "deep" + std::to_string(levels);
        mc::test::writeTextFile(mc::paths::instancesDir() / id / "instance.json",
                                "{\"name\":" + std::string(levels, '[') + std::string(levels, ']') + "}");
    }
    const auto start = std::chrono::steady_clock::now();
    store.load();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    ASSERT_EQ(store.list().size(), 1u);
    EXPECT_EQ(store.list()[0].id, "good");
    EXPECT_NE(data.readLog().find("nesting deeper than"), std::string::npos);
}

TEST_F(StoreTest, RevisionMovesWithEveryChangeAndSavesRunInTheBackground) {
    std::uint64_t seen = store.revision();
    auto changed = [&] {
        const std::uint64_t now = store.revision();
        const bool moved = now != seen;
        seen = now;
        return moved;
    };
    mc::Instance rec;
    rec.name = "A";
    mc::Instance made = store.create(rec);
    EXPECT_TRUE(changed());
    store.list();
    store.cachedSize(made.id);
    EXPECT_FALSE(changed());  // reads change nothing
    made.name = "B";
    store.update(made);
    EXPECT_TRUE(changed());
    store.touchLastPlayed(made.id);
    EXPECT_TRUE(changed());
    mc::Instance copy = store.duplicate(made.id, "C");
    EXPECT_TRUE(changed());
    store.load();
    EXPECT_TRUE(changed());
    store.remove(copy.id);
    EXPECT_TRUE(changed());

    // A page edits the record in the list and asks for the file off its thread.
    mc::test::writeTextFile(mc::paths::instanceDir(made.id) / "instance.json", "{}");
    store.saveInBackground(made.id);
    EXPECT_TRUE(mc::BackgroundWriter::instance().flush(std::chrono::seconds(5)));
    EXPECT_EQ(fileOf(made.id)["name"], "B");
}

// A copy whose file modes cannot be set is told as that, not as a source that
// could not be read; nothing is listed or left.
TEST_F(StoreTest, ACloneWhereModesCannotBeSetSaysSo) {
    mc::Instance rec;
    rec.name = "Исходная";
    const mc::Instance made = store.create(rec);
    mc::test::writeTextFile(made.gameDir() / "options.txt", "fov:1");
    const std::size_t listed = store.list().size();
    refuseModes = true;
    std::string told;
    try {
        store.duplicate(made.id, "Копия");
    } catch (const std::runtime_error& e) {
        told = e.what();
    }
    refuseModes = false;
    EXPECT_EQ(told, "Файловая система не даёт задать права файла «" + made.id + "/options.txt»: сборка не скопирована");
    EXPECT_EQ(told.find("прочитать"), std::string::npos);
    EXPECT_EQ(store.list().size(), listed);
    std::size_t folders = 0;
    for (const auto& e : fs::directory_iterator(mc::paths::instancesDir())) folders += e.is_directory();
    EXPECT_EQ(folders, 1u);  // the source alone: the staged copy went
}
