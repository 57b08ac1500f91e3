// Absent, unreadable and empty are three answers. Every road that archives or
// copies a thing, and the stores that load a file of their own, run through
// the real job manager against real folders where one file or folder is
// unreadable (as root: a root-owned mode-000 entry while the process acts as
// a second user), the store file is unreadable, or the source is gone. What
// the job says matches what is on disk: no archive lacking a file, no
// 0-entry archive, nothing written over what could not be read, and nothing
// deleted made again.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "accounts/profile_store.h"
#include "core/archive/zip.h"
#include "core/base/jobs.h"
#include "core/base/text.h"
#include "core/files/atomic_write.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "core/files/save_failures.h"
#include "instances/instance_store.h"
#include "instances/servers_dat.h"
#include "instances/worlds.h"
#include "launch/stats_store.h"
#include "mods/modpacks.h"
#include "mods/scan.h"
#include "mods_helpers.h"
#include "support/build_paths.h"
#include "support/fixture_server.h"
#include "support/test_env.h"

namespace mc {
namespace {

namespace fs = std::filesystem;
using Files = std::set<std::string>;

const modpacks::Progress kQuiet = [](const std::string&, float) {};
constexpr uid_t kSecondUser = 65534;

// The whole process (every thread: seteuid is process-wide) acts as the
// second user while this lives, so a root-owned file of mode 000 is as
// unreadable to the launcher as it is to a user after one sudo run. The tree
// it works in is given to that user first. Not root: the test's own mode-000
// files are unreadable already.
class SecondUser {
public:
    explicit SecondUser(const fs::path& tree) {
        if (::geteuid() != 0) return;
        std::error_code ec;
        ::lchown(tree.c_str(), kSecondUser, kSecondUser);
        for (fs::recursive_directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec))
            if (!protectedPaths().count(it->path())) ::lchown(it->path().c_str(), kSecondUser, kSecondUser);
        switched = ::seteuid(kSecondUser) == 0;
        EXPECT_TRUE(switched);
    }
    ~SecondUser() {
        if (switched) EXPECT_EQ(::seteuid(0), 0);
    }
    // Entries left to root (the unreadable ones).
    static std::set<fs::path>& protectedPaths() {
        static std::set<fs::path> p;
        return p;
    }

private:
    bool switched = false;
};

// Root-owned and mode 000: nobody but root reads or enters it.
void makeUnreadable(const fs::path& p) {
    ASSERT_EQ(::chmod(p.c_str(), 0), 0);
    SecondUser::protectedPaths().insert(p);
}

void restoreReadable(const fs::path& p) {
    ::chmod(p.c_str(), fs::is_directory(p) ? 0755 : 0644);
    SecondUser::protectedPaths().erase(p);
}

Files namesIn(const fs::path& dir) {
    Files out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        out.insert(it->path().filename().string());
    return out;
}

// What the user is told through the save-failure listener.
struct Told {
    std::mutex m;
    std::vector<std::string> texts;
    Told() {
        savefail::setListener([this](const std::string& t) {
            std::lock_guard lock(m);
            texts.push_back(t);
        });
    }
    ~Told() { savefail::setListener({}); }
    std::vector<std::string> all() {
        std::lock_guard lock(m);
        return texts;
    }
};

struct World {
    Instance inst;
    saves::World world;
};

// An instance with a world, a config file and a mod-less mods folder.
World makeInstance() {
    Instance rec;
    rec.name = "Исходная";
    rec.mcVersion = "1.20.1";
    World w{InstanceStore::instance().create(rec), {}};
    const fs::path g = w.inst.gameDir();
    test::writeTextFile(g / "config" / "mod.toml", "config");
    test::writeTextFile(g / "options.txt", "o");
    test::writeTextFile(g / "saves" / "World" / "level.dat", "level");
    test::writeTextFile(g / "saves" / "World" / "region" / "r.0.0.mca", "region");
    test::writeTextFile(g / "saves" / "World" / "DIM-1" / "region" / "r.0.0.mca", "nether");
    w.world.path = g / "saves" / "World";
    w.world.folder = "World";
    return w;
}

TEST(AbsentIsNotEmpty, ArchivesAndClonesAreWholeOrFailNamingWhatTheyCouldNotRead) {
    struct Road {
        const char* name;
        bool ofWorld;  // the unreadable entries are in the world, else in the instance's config
        // runs the road; the folder where its archive goes ("" for a clone)
        std::function<void(const World&, const fs::path& out)> run;
    };
    const std::vector<Road> roads = {
        {"world export", true,
         [](const World& w, const fs::path& out) { saves::exportZip(w.world, out / "export.zip", nullptr); }},
        {"world backup", true, [](const World& w, const fs::path&) { saves::backup(w.inst.id, w.world, nullptr); }},
        {"instance export", false,
         [](const World& w, const fs::path& out) {
             modpacks::exportZip(w.inst, out / "export.zip", true, kQuiet, nullptr);
         }},
        {".mrpack export", false,
         [](const World& w, const fs::path& out) { modpacks::exportMrpack(w.inst, out / "export.zip", kQuiet, nullptr); }},
        {"clone", false, [](const World& w, const fs::path&) { InstanceStore::instance().duplicate(w.inst.id, "Копия"); }},
    };
    struct Fault {
        const char* name;
        // what it does to the source; the name the failure must show ("" for any)
        std::function<std::string(const World&, bool ofWorld)> apply;
    };
    const std::vector<Fault> faults = {
        {"one file unreadable",
         [](const World& w, bool ofWorld) {
             makeUnreadable(ofWorld ? w.world.path / "region" / "r.0.0.mca" : w.inst.gameDir() / "config" / "mod.toml");
             return ofWorld ? std::string("World/region/r.0.0.mca") : std::string("config/mod.toml");
         }},
        {"one folder unreadable",
         [](const World& w, bool ofWorld) {
             makeUnreadable(ofWorld ? w.world.path / "DIM-1" : w.inst.gameDir() / "config");
             return ofWorld ? std::string("World/DIM-1") : std::string("config");
         }},
        {"source gone",
         [](const World& w, bool ofWorld) {
             fs::remove_all(ofWorld ? w.world.path : w.inst.gameDir());
             return std::string();
         }},
    };
    for (const Road& road : roads) {
        for (const Fault& fault : faults) {
            SCOPED_TRACE(std::string(road.name) + ", " + fault.name);
            test::TempDataDir data;
            InstanceStore::instance().load();
            const World w = makeInstance();
            const fs::path out = data / "out";
            test::writeTextFile(out / "export.zip", "the user's earlier export");
            const std::size_t listedBefore = InstanceStore::instance().list().size();
            const std::string named = fault.apply(w, road.ofWorld);
            const Files instancesBefore = namesIn(paths::instancesDir());
            test::JobOutcome o;
            {
                SecondUser as(data.path());
                o = test::jobOutcomeOf([&] { road.run(w, out); });
            }
            for (const fs::path& p : std::set<fs::path>(SecondUser::protectedPaths())) restoreReadable(p);

            EXPECT_EQ(o.state, static_cast<int>(JobState::Failed)) << o.message;
            if (!named.empty()) EXPECT_NE(o.message.find("«"), std::string::npos) << o.message;
            if (!named.empty()) EXPECT_NE(o.message.find(named), std::string::npos) << o.message;
            // nothing made, nothing replaced, nothing half-made left
            EXPECT_EQ(namesIn(out), Files{"export.zip"});
            EXPECT_EQ(util::readFile(out / "export.zip"), "the user's earlier export");
            for (const std::string& left : test::walk(paths::backupsDir()))
                EXPECT_TRUE(fs::is_directory(paths::backupsDir() / left)) << left;
            EXPECT_EQ(namesIn(paths::instancesDir()), instancesBefore);
            EXPECT_EQ(InstanceStore::instance().list().size(), listedBefore);
        }
    }
}

// The worlds and the mods of an instance: a folder that is not there lists
// nothing; one that cannot be read, or a file in its place, is no "0 worlds"
// or "0 mods" but a failure that names it.
TEST(AbsentIsNotEmpty, ListingsOfAnUnreadableOrWrongKindFolderFail) {
    test::TempDataDir data;
    InstanceStore::instance().load();
    struct Listing {
        const char* folder;
        std::function<std::size_t(const fs::path& gameDir)> count;
    };
    const Listing listings[] = {
        {"saves", [](const fs::path& g) { return saves::list(g, false).size(); }},
        {"mods", [](const fs::path& g) { return mods::scan(g, store::Mods).size(); }},
    };
    enum State { Absent, AFile, Unreadable, Empty };
    struct Case {
        const char* name;
        State state;
        const char* told;  // "" : an empty list
    };
    const Case cases[] = {
        {"absent", Absent, ""},
        {"empty", Empty, ""},
        {"a file in its place", AFile, "«@» не папка"},
        {"unreadable", Unreadable, "Не удалось прочитать «@»: Нет доступа к файлу или папке"},
    };
    for (const Listing& l : listings) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(l.folder) + ": " + c.name);
            const World w = makeInstance();
            const fs::path g = w.inst.gameDir();
            const fs::path dir = g / l.folder;
            fs::remove_all(dir);
            if (c.state == AFile) test::writeTextFile(dir, "not a folder");
            if (c.state == Empty || c.state == Unreadable) fs::create_directories(dir);
            if (c.state == Unreadable) makeUnreadable(dir);
            std::string told;
            {
                SecondUser user(data.path());
                told = test::errorOf([&] { EXPECT_EQ(l.count(g), 0u); });
            }
            if (c.state == Unreadable) restoreReadable(dir);
            if (!*c.told) {
                EXPECT_EQ(told, "(no error)");
            } else {
                EXPECT_TRUE(util::startsWith(told, util::replaceAll(c.told, "@", l.folder))) << told;
            }
            // nothing was made in its place
            EXPECT_EQ(fs::is_regular_file(dir), c.state == AFile);
            // the data folder is root's again, as the next case and the store's rules want it
            std::error_code ec;
            ::lchown(data.path().c_str(), 0, 0);
            for (fs::recursive_directory_iterator it(data.path(), ec), end; !ec && it != end; it.increment(ec))
                ::lchown(it->path().c_str(), 0, 0);
            ASSERT_TRUE(InstanceStore::instance().remove(w.inst.id));
        }
    }
}

TEST(AbsentIsNotEmpty, AnUnreadableStoreFileIsKeptAsideNeverWrittenOver) {
    struct Store {
        const char* name;
        fs::path (*file)();
        const char* told;  // what the toast names
        std::function<void()> load;
        std::function<void()> write;  // a change that saves the store
        std::function<bool()> fresh;   // the store shows an empty view, then only the change
    };
    const std::vector<Store> stores = {
        {"profiles", &paths::profilesFile, "профили", [] { ProfileStore::instance().load(); },
         [] {
             Profile p;
             p.name = "Новый";
             ProfileStore::instance().upsert(p);
         },
         [] {
             const auto list = ProfileStore::instance().list();
             return list.size() == 1 && list[0].name == "Новый";
         }},
        {"play time", &paths::statsFile, "статистику", [] {},
         [] { StatsStore::instance().addSession(60, "", "", "1.20.1", ""); },
         [] {
             const auto text = util::readFile(paths::statsFile());
             const auto doc = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
             return doc.is_object() && doc.value("totalPlaytime", 0) == 60;
         }},
    };
    const std::string earlier = R"([{"id":"1_abcde","name":"Годы игры","type":"offline"}])";
    for (const Store& s : stores) {
        SCOPED_TRACE(s.name);
        test::TempDataDir data;
        Told told;
        const fs::path file = s.file();
        test::writeTextFile(file, earlier);
        makeUnreadable(file);
        test::JobOutcome o;
        {
            SecondUser as(data.path());
            o = test::jobOutcomeOf([&] {
                s.load();
                s.write();
            });
        }
        restoreReadable(file);
        EXPECT_EQ(o.state, static_cast<int>(JobState::Done)) << o.message;
        EXPECT_TRUE(s.fresh());
        // the unreadable file is kept whole beside it
        const fs::path aside = fs::path(file.string() + ".damaged");
        EXPECT_EQ(util::readFile(aside), earlier);
        const auto texts = told.all();
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_NE(texts[0].find(s.told), std::string::npos) << texts[0];
        EXPECT_NE(texts[0].find(aside.filename().string()), std::string::npos) << texts[0];
        EXPECT_NE(data.readLog().find("cannot be read"), std::string::npos);
        ProfileStore::instance().load();
    }
}

// The stores' file cannot even be moved aside (its folder is not the user's
// to write): the store shows the empty view but never writes the file.
TEST(AbsentIsNotEmpty, AnUnreadableStoreFileThatCannotBeMovedIsLeftAlone) {
    test::TempDataDir data;
    Told told;
    const std::string earlier = R"({"totalPlaytime":123456})";
    test::writeTextFile(paths::statsFile(), earlier);
    makeUnreadable(paths::statsFile());
    {
        SecondUser as(data.path());
        // the data folder itself read-only for its user now
        ASSERT_EQ(::chmod(data.path().c_str(), 0555), 0);
        StatsStore::instance().addSession(60, "", "", "1.20.1", "");
        StatsStore::instance().addSession(60, "", "", "1.20.1", "");
        ::chmod(data.path().c_str(), 0755);
    }
    restoreReadable(paths::statsFile());
    EXPECT_EQ(util::readFile(paths::statsFile()), earlier);
    EXPECT_EQ(told.all().size(), 1u);  // once, not at every save
}

// A late write into an instance deleted meanwhile fails and brings nothing
// back: a world import, the mods index written after identification, a
// server added to the game's list.
TEST(AbsentIsNotEmpty, NothingDeletedIsMadeAgain) {
    test::TempDataDir data;
    InstanceStore::instance().load();
    const World w = makeInstance();
    const fs::path g = w.inst.gameDir();
    const fs::path archive = data / "world.zip";
    test::writeZip(archive, {{"Imported/level.dat", "l"}});
    fs::remove_all(g);

    const test::JobOutcome imported = test::jobOutcomeOf([&] { saves::importArchive(g, archive); });
    EXPECT_EQ(imported.state, static_cast<int>(JobState::Failed)) << imported.message;
    mods::updateIndexFile(g / "mods" / mods::kIndexFileName, [](nlohmann::json& cache) {
        cache["a.jar"] = nlohmann::json::object();
        return true;
    });
    EXPECT_FALSE(addServerToServersDat(g, "Сервер", "example.org", ""));
    EXPECT_FALSE(fs::exists(g));
    EXPECT_EQ(namesIn(paths::instancesDir()), Files{});

    // A deleted world is not made again by a write into it either.
    const World v = makeInstance();
    fs::remove_all(v.world.path);
    EXPECT_FALSE(util::writeFileAtomic(v.world.path / "data" / "raids.dat", "x"));
    EXPECT_FALSE(fs::exists(v.world.path));
    // A world's folder is made by its own road only; inside things that
    // exist, missing folders are made as before.
    EXPECT_FALSE(util::writeFileAtomic(v.inst.gameDir() / "saves" / "New" / "x", "x"));
    EXPECT_TRUE(util::writeFileAtomic(v.inst.gameDir() / "config" / "deep" / "x.toml", "x"));
}

// On a file system that refuses renameat2(RENAME_NOREPLACE) (NFS, FUSE; the
// rename shim preloaded into a road run in a process of its own), with and
// without hard links: world backups, a world import and a clone still put
// their result in place, and never over what is there.
TEST(PutInPlaceRoads, WorkWhereTheFileSystemRefusesTheFlag) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    for (const bool links : {true, false}) {
        SCOPED_TRACE(links ? "hard links" : "no hard links");
        test::TempDataDir data;
        InstanceStore::instance().load();
        const World w = makeInstance();
        const fs::path archive = data / "world.zip";
        test::writeZip(archive, {{"World/level.dat", "imported"}});
        auto run = [&](std::vector<std::string> road) {
            std::vector<std::string> argv{"env", "LD_PRELOAD=" + test::renameShim(),
                                          // a preloaded library comes before the sanitizer's runtime; what libcrypto
                                          // keeps until exit is not this road's to free
                                          std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                                              "verify_asan_link_order=0:detect_leaks=0",
                                          "OLVANE_SHIM_NO_NOREPLACE=1", std::string("OLVANE_SHIM_NO_LINK=") + (links ? "0" : "1"),
                                          test::roadRunnerBinary(), data.path().string(), "kill"};
            argv.insert(argv.end(), road.begin(), road.end());
            EXPECT_EQ(test::runProgram(argv, data / "runner.log"), 0) << util::readFile(data / "runner.log").value_or("");
        };
        run({"backup", w.world.path.string(), w.inst.id});
        run({"world", w.inst.gameDir().string(), archive.string()});
        run({"clone", w.inst.id});

        // two whole backups, neither over the other
        std::vector<fs::path> backups;
        for (const std::string& f : test::walk(paths::backupsDir()))
            if (fs::is_regular_file(paths::backupsDir() / f)) backups.push_back(paths::backupsDir() / f);
        ASSERT_EQ(backups.size(), 2u);
        for (const fs::path& b : backups) {
            ZipReader z;
            ASSERT_TRUE(z.open(b)) << b;
            EXPECT_EQ(z.read("World/region/r.0.0.mca", 100), "region");
        }
        // the import took a free name beside the world that was there
        EXPECT_EQ(util::readFile(w.world.path / "level.dat"), "level");
        EXPECT_EQ(util::readFile(w.inst.gameDir() / "saves" / "World (2)" / "level.dat"), "imported");
        // the clone is there, whole
        InstanceStore::instance().load();
        ASSERT_EQ(InstanceStore::instance().list().size(), 2u);
        for (const Instance& i : InstanceStore::instance().list())
            EXPECT_EQ(util::readFile(i.gameDir() / "config" / "mod.toml"), "config") << i.id;
    }
}

} // namespace
} // namespace mc
