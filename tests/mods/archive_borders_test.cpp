// Every road that archives a world or an instance (world export and backup,
// instance .zip and .mrpack export), against real folders: a source is what
// lies inside it (links are left out and counted), a source removed or
// renamed while its archive is written fails the archive and leaves the
// earlier one whole, a folder name as long as names go still backs up, and a
// full disk is named the same way on every road.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/archive/zip.h"
#include "core/files/file_names.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "instances/instance_store.h"
#include "instances/worlds.h"
#include "mods/modpacks.h"
#include "support/full_disk.h"
#include "support/test_env.h"

namespace mc {
namespace {

namespace fs = std::filesystem;

const modpacks::Progress kQuiet = [](const std::string&, float) {};

struct Source {
    Instance inst;
    saves::World world;
};

Source makeSource(const std::string& worldFolder = "World") {
    Instance rec;
    rec.name = "Сборка";
    rec.mcVersion = "1.20.1";
    Source s{InstanceStore::instance().create(rec), {}};
    const fs::path g = s.inst.gameDir();
    test::writeTextFile(g / "config" / "mod.toml", "config");
    s.world.path = g / "saves" / util::utf8ToPath(worldFolder);
    s.world.folder = worldFolder;
    test::writeTextFile(s.world.path / "level.dat", "level");
    test::writeTextFile(s.world.path / "region" / "r.0.0.mca", std::string(40000, 'r'));
    test::writeTextFile(s.world.path / "region" / "r.0.1.mca", std::string(40000, 's'));
    return s;
}

struct Road {
    const char* name;
    bool ofWorld;  // its source is the world, else the instance folder
    // runs the road; the archive it made
    std::function<fs::path(const Source&, const fs::path& out, ArchiveReport*)> run;
};

const std::vector<Road>& roads() {
    static const std::vector<Road> all = {
        {"world export", true,
         [](const Source& s, const fs::path& out, ArchiveReport* r) {
             saves::exportZip(s.world, out / "export.zip", nullptr, r);
             return out / "export.zip";
         }},
        {"world backup", true,
         [](const Source& s, const fs::path&, ArchiveReport* r) { return saves::backup(s.inst.id, s.world, nullptr, r); }},
        {"instance export", false,
         [](const Source& s, const fs::path& out, ArchiveReport* r) {
             modpacks::exportZip(s.inst, out / "export.zip", true, kQuiet, nullptr, r);
             return out / "export.zip";
         }},
        {".mrpack export", false,
         [](const Source& s, const fs::path& out, ArchiveReport* r) {
             modpacks::exportMrpack(s.inst, out / "export.zip", kQuiet, nullptr, r);
             return out / "export.zip";
         }},
    };
    return all;
}

// The folder of the source where the test puts its links and files.
fs::path inside(const Source& s, bool ofWorld) { return ofWorld ? s.world.path : s.inst.gameDir() / "config"; }

std::string everyByte(const fs::path& archive) {
    ZipReader zip;
    if (!zip.open(archive)) return "<unreadable>";
    std::string all;
    for (const auto& e : zip.entries()) all += e.name + "\n" + zip.readEntry(e, 64 << 20).value_or("<bad>") + "\n";
    return all;
}

// Every file below the backups folder (the folders a road makes are no archive).
std::vector<std::string> backupFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(paths::backupsDir(), ec), end; !ec && it != end; it.increment(ec))
        if (!it->is_directory()) out.push_back(it->path().filename().string());
    return out;
}

std::string noise(std::size_t n) {
    std::string s(n, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (char& c : s) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
    }
    return s;
}

struct EntryHook {
    explicit EntryHook(std::function<void(const fs::path&)> f) { setEntryOpenHookForTesting(std::move(f)); }
    ~EntryHook() { setEntryOpenHookForTesting({}); }
};

TEST(ArchiveBorders, LinksOutOfTheSourceAreLeftOutAndCounted) {
    const struct {
        const char* name;
        void (*make)(const fs::path& outside, const fs::path& at);
    } links[] = {
        {"link to a file outside", [](const fs::path& o, const fs::path& at) { fs::create_symlink(o / "id_rsa", at / "key"); }},
        {"link to a folder outside", [](const fs::path& o, const fs::path& at) { fs::create_directory_symlink(o, at / "home"); }},
    };
    for (const Road& road : roads()) {
        for (const auto& link : links) {
            SCOPED_TRACE(std::string(road.name) + ", " + link.name);
            test::TempDataDir data;
            InstanceStore::instance().load();
            const Source s = makeSource();
            const fs::path outside = data / "private";
            test::writeTextFile(outside / "id_rsa", "PRIVATE KEY");
            link.make(outside, inside(s, road.ofWorld));

            ArchiveReport report;
            const fs::path archive = road.run(s, data / "out", &report);
            const std::string all = everyByte(archive);
            EXPECT_EQ(all.find("PRIVATE KEY"), std::string::npos) << all;
            EXPECT_NE(all.find(road.ofWorld ? "region/r.0.0.mca" : "config/mod.toml"), std::string::npos) << all;
            EXPECT_EQ(report.linksLeftOut, 1);
            // named, with where it points
            const std::string text = archiveReportText(report);
            EXPECT_TRUE(text.starts_with("Ссылки не включены в архив: 1 (")) << text;
            EXPECT_NE(text.find(" \u2192 " + util::pathToUtf8(outside)), std::string::npos) << text;
            EXPECT_EQ(util::readFile(outside / "id_rsa"), "PRIVATE KEY");
        }
    }
}

// Moves every entry of folder (but keep) to outside and leaves a link to it
// in its place: the source holds only links, and what they name is whole.
void linkEverythingOut(const fs::path& folder, const fs::path& outside, const std::string& keep = {}) {
    fs::create_directories(outside);
    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename() != keep) entries.push_back(e.path());
    for (const fs::path& e : entries) {
        fs::rename(e, outside / e.filename());
        fs::create_symlink(outside / e.filename(), e);
    }
}

// A source whose every file is left out (all links, or all links and one
// file that vanishes before it is written) holds nothing of itself: every
// road fails saying what was left out, and the earlier archive stays.
TEST(ArchiveBorders, ASourceOfWhichNothingIsPackedFailsAndKeepsTheEarlierArchive) {
    for (const Road& road : roads()) {
        for (const bool oneVanishes : {false, true}) {
            SCOPED_TRACE(std::string(road.name) + (oneVanishes ? ", all links but one file that vanishes" : ", all links"));
            test::TempDataDir data;
            InstanceStore::instance().load();
            const Source s = makeSource();
            const fs::path folder = road.ofWorld ? s.world.path : s.inst.gameDir();
            const fs::path outside = data / "elsewhere";
            const std::string last = oneVanishes ? "vanishing.txt" : "";
            if (oneVanishes) test::writeTextFile(folder / last, "soon gone");
            linkEverythingOut(folder, outside, last);
            const fs::path out = data / "out";
            test::writeTextFile(out / "export.zip", "the user's earlier export");
            std::string error;
            {
                EntryHook hook([&](const fs::path& source) {
                    if (source.filename() == last) fs::remove(source);
                });
                error = test::errorOf([&] { road.run(s, out, nullptr); });
            }
            const std::string name = folder.filename().string();
            EXPECT_TRUE(error.starts_with("В архив не попал ни один файл папки «" + name + "». Ссылки не включены в архив: "))
                << error;
            EXPECT_TRUE(error.ends_with(". Архив не создан")) << error;
            EXPECT_EQ(error.find("Пропущены файлы, удалённые во время записи: 1") != std::string::npos, oneVanishes)
                << error;
            EXPECT_EQ(util::readFile(out / "export.zip"), "the user's earlier export");
            std::set<std::string> outNames;
            for (const auto& e : fs::directory_iterator(out)) outNames.insert(e.path().filename().string());
            EXPECT_EQ(outNames, std::set<std::string>{"export.zip"});
            EXPECT_TRUE(backupFiles().empty());
            EXPECT_FALSE(fs::is_empty(outside));
        }
    }
}

// The folder goes while the archive's bytes are read (the hook runs as the
// first file is opened): the road fails naming the folder, and the user's
// earlier archive, or the backups folder, is as it was.
TEST(ArchiveBorders, SourceRemovedOrRenamedWhileWrittenFailsAndKeepsTheEarlierArchive) {
    const struct {
        const char* name;
        void (*apply)(const fs::path& folder);
    } changes[] = {
        {"removed", [](const fs::path& f) { fs::remove_all(f); }},
        {"renamed", [](const fs::path& f) { fs::rename(f, f.parent_path() / (f.filename().string() + " old")); }},
    };
    for (const Road& road : roads()) {
        for (const auto& change : changes) {
            SCOPED_TRACE(std::string(road.name) + ", " + change.name);
            test::TempDataDir data;
            InstanceStore::instance().load();
            const Source s = makeSource();
            const fs::path out = data / "out";
            test::writeTextFile(out / "export.zip", "the user's earlier export");
            const fs::path folder = road.ofWorld ? s.world.path : s.inst.gameDir();
            bool done = false;
            std::string error;
            {
                EntryHook hook([&](const fs::path&) {
                    if (!std::exchange(done, true)) change.apply(folder);
                });
                error = test::errorOf([&] { road.run(s, out, nullptr); });
            }
            EXPECT_TRUE(done);
            EXPECT_EQ(error, "Папка «" + folder.filename().string() +
                                 "» удалена или переименована во время записи. Архив не создан");
            EXPECT_EQ(util::readFile(out / "export.zip"), "the user's earlier export");
            std::set<std::string> outNames;
            for (const auto& e : fs::directory_iterator(out)) outNames.insert(e.path().filename().string());
            EXPECT_EQ(outNames, std::set<std::string>{"export.zip"});
            EXPECT_TRUE(backupFiles().empty());
        }
    }
}

// Files and folders of a folder, as a file manager deletes it: every file in
// the order a listing gives them, then the folders, deepest first, the
// folder itself last.
struct FileByFile {
    std::vector<fs::path> files;
    std::vector<fs::path> folders;

    explicit FileByFile(const fs::path& folder) {
        for (fs::recursive_directory_iterator it(folder), end; it != end; ++it)
            (it->is_directory() ? folders : files).push_back(it->path());
        std::reverse(folders.begin(), folders.end());
        folders.push_back(folder);
    }
    void removeFiles() const {
        for (const fs::path& f : files) fs::remove(f);
    }
    void removeAll() const {
        removeFiles();
        for (const fs::path& d : folders) fs::remove(d);
    }
};

// A source of many files, so that a write has a middle.
Source makeLargerSource() {
    Source s = makeSource();
    for (int i = 0; i < 24; ++i) {
        test::writeTextFile(s.world.path / "region" / ("r.1." + std::to_string(i) + ".mca"), noise(3000 + i));
        test::writeTextFile(s.inst.gameDir() / "config" / ("c" + std::to_string(i) + ".toml"), noise(3000 + i));
    }
    return s;
}

std::string goneText(const fs::path& folder) {
    return "Папка «" + folder.filename().string() + "» удалена или переименована во время записи. Архив не создан";
}

// Something outside deletes the source while its archive is written, file by
// file with the folder last. Caught with its record file gone, or with every
// file gone and the folders still standing, at the first file written, half
// way or at the last one, every road fails as for a folder removed: no
// archive short of its files or its record is published, the earlier one
// stays.
TEST(ArchiveBorders, ASourceEmptiedWhileWrittenFailsAtEveryMoment) {
    const struct {
        const char* name;
        bool everyFile;  // else its record alone
    } stages[] = {{"its record gone", false}, {"every file gone, the folders left", true}};
    for (const Road& road : roads()) {
        // how many files the road reads, from a run left alone
        int total = 0;
        {
            test::TempDataDir data;
            InstanceStore::instance().load();
            const Source s = makeLargerSource();
            EntryHook hook([&](const fs::path&) { ++total; });
            road.run(s, data / "out", nullptr);
        }
        ASSERT_GT(total, 4) << road.name;
        for (const int moment : {1, total / 2, total}) {
            for (const auto& stage : stages) {
                SCOPED_TRACE(std::string(road.name) + ", at file " + std::to_string(moment) + " of " +
                             std::to_string(total) + ", " + stage.name);
                test::TempDataDir data;
                InstanceStore::instance().load();
                const Source s = makeLargerSource();
                const fs::path out = data / "out";
                test::writeTextFile(out / "export.zip", "the user's earlier export");
                const fs::path folder = road.ofWorld ? s.world.path : s.inst.gameDir();
                const FileByFile deletion(folder);
                const fs::path record = folder / (road.ofWorld ? "level.dat" : "instance.json");
                int opened = 0;
                std::string error;
                {
                    EntryHook hook([&](const fs::path&) {
                        if (++opened != moment) return;
                        if (stage.everyFile) deletion.removeFiles();
                        else fs::remove(record);
                    });
                    error = test::errorOf([&] { road.run(s, out, nullptr); });
                }
                EXPECT_GE(opened, moment);
                EXPECT_TRUE(fs::is_directory(folder));
                EXPECT_EQ(error, goneText(folder));
                EXPECT_EQ(util::readFile(out / "export.zip"), "the user's earlier export");
                std::set<std::string> outNames;
                for (const auto& e : fs::directory_iterator(out)) outNames.insert(e.path().filename().string());
                EXPECT_EQ(outNames, std::set<std::string>{"export.zip"});
                EXPECT_TRUE(backupFiles().empty());
            }
        }
    }
}

// The same deletion running beside a backup, let go at the first file
// written, half way or at the last one: whatever it reached when the
// backup ends, a backup that succeeds holds level.dat and every file still
// there; one that fails says the folder went and publishes nothing.
TEST(ArchiveBorders, AWorldDeletedBesideItsBackupIsNeverBackedUpShort) {
    constexpr int kRounds = 50;
    test::TempDataDir data;
    InstanceStore::instance().load();
    const Source s = makeLargerSource();
    const fs::path world = s.world.path;
    const fs::path kept = data / "world";
    fs::copy(world, kept, fs::copy_options::recursive);
    const int total = static_cast<int>(FileByFile(world).files.size());
    for (const int moment : {1, total / 2, total}) {
        int succeeded = 0;
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE("at file " + std::to_string(moment) + ", round " + std::to_string(round));
            fs::copy(kept, world, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
            const FileByFile deletion(world);
            const std::size_t backupsBefore = backupFiles().size();
            std::thread deleter;
            int opened = 0;
            fs::path archive;
            std::string error;
            {
                EntryHook hook([&](const fs::path&) {
                    if (++opened == moment) deleter = std::thread([&deletion] { deletion.removeAll(); });
                });
                error = test::errorOf([&] { archive = saves::backup(s.inst.id, s.world, nullptr); });
            }
            // what is still there when the backup ended was there all through it
            std::set<std::string> left;
            std::error_code ec;
            for (fs::recursive_directory_iterator it(world, ec), end; !ec && it != end; it.increment(ec))
                if (!it->is_directory(ec)) left.insert("World/" + it->path().lexically_relative(world).generic_string());
            if (deleter.joinable()) deleter.join();
            ASSERT_FALSE(fs::exists(world));
            if (error != "(no error)") {
                EXPECT_EQ(error, goneText(world));
                EXPECT_EQ(backupFiles().size(), backupsBefore);
                continue;
            }
            ++succeeded;
            ZipReader zip;
            ASSERT_TRUE(zip.open(archive));
            std::set<std::string> names;
            for (const auto& e : zip.entries()) names.insert(e.name);
            EXPECT_TRUE(names.count("World/level.dat")) << names.size() << " entries";
            for (const std::string& name : left) EXPECT_TRUE(names.count(name)) << name;
        }
        // how the rounds fell, for the log; each outcome is right on its own
        std::printf("deletion let go at file %d of %d: %d of %d backups made\n", moment, total, succeeded, kRounds);
    }
}

// The game removes a file while the world is backed up: passed over, and said.
TEST(ArchiveBorders, AFileTheGameRemovesDuringABackupIsPassedOverAndCounted) {
    test::TempDataDir data;
    InstanceStore::instance().load();
    const Source s = makeSource();
    bool done = false;
    ArchiveReport report;
    fs::path archive;
    {
        EntryHook hook([&](const fs::path&) {
            if (!std::exchange(done, true)) fs::remove(s.world.path / "region" / "r.0.1.mca");
        });
        archive = saves::backup(s.inst.id, s.world, nullptr, &report);
    }
    EXPECT_EQ(report.passedOver, 1);
    EXPECT_EQ(archiveReportText(report), "Пропущены файлы, удалённые во время записи: 1");
    EXPECT_NE(everyByte(archive).find("World/level.dat"), std::string::npos);
}

// A folder name may take all 255 bytes a name has; the backup's name adds a
// time and ".zip", so the folder's part is shortened.
TEST(ArchiveBorders, AWorldWithANameOfTheLongestKindBacksUp) {
    test::TempDataDir data;
    InstanceStore::instance().load();
    std::string folder;
    while (folder.size() < 250) folder += "Мир";  // two bytes a letter
    folder.resize(250);
    const Source s = makeSource(folder);
    const fs::path first = saves::backup(s.inst.id, s.world, nullptr);
    const fs::path second = saves::backup(s.inst.id, s.world, nullptr);
    for (const fs::path& p : {first, second}) {
        EXPECT_LE(p.filename().native().size(), util::kMaxNameBytes) << p;
        EXPECT_EQ(p.extension(), ".zip");
        EXPECT_EQ(p.filename().native().compare(0, 100, folder, 0, 100), 0) << p;
        EXPECT_NE(everyByte(p).find("/level.dat"), std::string::npos);
    }
    EXPECT_NE(first, second);
}

// No room where the archive goes: every road says so in the same words.
TEST(ArchiveBorders, AFullDiskIsNamedTheSameOnEveryRoad) {
    for (const Road& road : roads()) {
        SCOPED_TRACE(road.name);
        test::TempDataDir data;
        InstanceStore::instance().load();
        const Source s = makeSource();
        test::writeTextFile(inside(s, road.ofWorld) / "noise.bin", noise(1 << 20));
        const fs::path out = data / "out";
        const fs::path disk = road.ofWorld && std::string(road.name) == "world backup" ? paths::backupsDir() : out;
        test::SmallDisk small(disk, 256 << 10);
        if (!small.ok()) GTEST_SKIP() << small.why();
        test::writeTextFile(out / "export.zip", "the user's earlier export");
        EXPECT_EQ(test::errorOf([&] { road.run(s, out, nullptr); }), "Недостаточно места на диске");
        EXPECT_EQ(util::readFile(out / "export.zip"), "the user's earlier export");
        EXPECT_TRUE(backupFiles().empty());
    }
}

} // namespace
} // namespace mc
