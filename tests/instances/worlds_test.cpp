/*
 * Checks how worlds are listed, removed, imported from zip archives, exported and backed up, with
 * most of the weight on input that should be refused. Archives are built with makeZip and
 * level.dat contents with levelDat, then passed to the mc::saves functions; results are checked on
 * disk, in the archive's entry names or by the error text that errorOf returns. The WorldsTest
 * fixture gives each test fresh folders, so a missing "saves" folder can prove that nothing was
 * written. Some disk tests need small or read-only mounts and are skipped where those cannot be
 * made.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>
#include <zip.h>

#include "core/archive/gzip.h"
#include "core/archive/zip.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "instances/nbt.h"
#include "instances/worlds.h"
#include "support/full_disk.h"
#include "support/test_env.h"

namespace fs = std::filesystem;
namespace nbt = mc::nbt;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Written with libzip itself: our own writer refuses the hostile names.
void makeZip(const fs::path& file, const Entries& entries) {
    int err = 0;
    // Truncating matters because tests build several archives at the same path, and entries of an
    // earlier one must not remain.
    zip_t* za = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(za, nullptr);
    for (const auto& [name, data] : entries) {
        // With a last argument of 0 libzip neither copies nor frees the data. It reads the buffer
        // during zip_close, so the strings in `entries` must live until then; the caller's vector
        // sees to that.
        zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
        ASSERT_NE(src, nullptr);
        const zip_int64_t at = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
        ASSERT_GE(at, 0) << name;
        // stored: a deflate state per entry makes archives of thousands of entries slow to build
        zip_set_file_compression(za, static_cast<zip_uint64_t>(at), ZIP_CM_STORE, 0);
    }
    // libzip writes the archive here, so an error in any of the sources shows up at this call.
    ASSERT_EQ(zip_close(za), 0);
}

// A level.dat with the tags the world list reads, nested as the game nests them: an unnamed root,
// "Data" inside it, and the fields in that. With `gzip` false the same tree is returned
// uncompressed, to show that both forms are read.
std::string levelDat(const std::string& name, std::int64_t gameType, std::int64_t lastPlayed, int hardcore = 0,
                     bool gzip = true) {
    nbt::Tag data(nbt::Compound);
    data.set("LevelName", nbt::Tag::makeString(name));
    data.set("GameType", nbt::Tag::makeInt(nbt::Int, gameType));
    data.set("LastPlayed", nbt::Tag::makeInt(nbt::Long, lastPlayed));
    data.set("hardcore", nbt::Tag::makeInt(nbt::Byte, hardcore));
    nbt::Tag version(nbt::Compound);
    version.set("Name", nbt::Tag::makeString("1.20.1"));
    data.set("Version", version);
    nbt::Tag root(nbt::Compound);
    root.set("Data", data);
    std::string plain = nbt::serialize(nbt::NamedTag{"", root});
    return gzip ? mc::gzip::compress(plain) : plain;
}

// Paths of everything that is not a folder, relative to `root` and with forward slashes. Empty
// folders do not show up in the result.
std::set<std::string> filesBelow(const fs::path& root) {
    std::set<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (!e.is_directory()) out.insert(e.path().lexically_relative(root).generic_string());
    return out;
}

std::vector<std::string> zipNames(const fs::path& file) {
    mc::ZipReader zip;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(zip.open(file));
    std::vector<std::string> names;
    for (const auto& e : zip.entries()) names.push_back(e.name);
    return names;
}

// The message of the exception `f` throws, or an empty string if it throws none. A test that
// compares it with an expected text therefore also fails when no error comes.
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

struct WorldsTest : ::testing::Test {
    // Has to stay the first member: members are initialized in order, and the two paths below are
    // built from it.
    mc::test::TempDataDir data;
    // Deep enough that an escape through ".." would still land inside the test folder.
    fs::path game = data / "a" / "b" / "game";
    fs::path archive = data / "World pack.zip";
};

} // namespace

TEST_F(WorldsTest, HostileArchiveImportsOnlyIntoSaves) {
    // World/../../../../evil1 would climb from saves/World to a/evil1, still under the test's
    // folder, where the scan below finds it. In World//etc/abs-inside the part after "World/" is
    // an absolute path, which would replace the target folder if simply joined to it. Two further
    // level.dat entries lie under unsafe roots and must not count as worlds.
    makeZip(archive, {
                         {"World/level.dat", levelDat("Мир", 1, 200)},
                         {"World/region/r.0.0.mca", "region"},
                         {"World/../../../../evil1", "x"},
                         {"World//etc/abs-inside", "y"},
                         {"../evil2", "x"},
                         {"/tmp/evil3", "x"},
                         {"../Evil/level.dat", "x"},
                         {"/Abs/level.dat", "x"},
                         {"Fake/mylevel.dat", "not a world"},
                         {"Nested/W2/level.dat", levelDat("Hard", 0, 100, 1, false)},
                     });
    auto names = mc::saves::importArchive(game, archive);
    // The order follows the worlds' paths inside the archive, not their entry order: "Nested/W2"
    // sorts before "World".
    EXPECT_THAT(names, ElementsAre("W2", "World"));

    std::set<std::string> all = filesBelow(data.path());
    // The archive itself lies in the scanned folder and is no result of the import.
    all.erase("World pack.zip");
    for (const auto& f : all) {
        if (f.rfind("launcher_logs/", 0) != 0) {
            // rfind with position 0 can match at the very start alone, so this tests for a prefix.
            EXPECT_EQ(f.rfind("a/b/game/saves/", 0), 0u) << f;
        }
    }
    for (const char* f : {"World/level.dat", "World/region/r.0.0.mca", "W2/level.dat"})
        EXPECT_TRUE(all.count(std::string("a/b/game/saves/") + f)) << f;
    EXPECT_FALSE(fs::exists("/tmp/evil3"));
    // The name "mylevel.dat" ends in level.dat, but the whole file name has to match.
    EXPECT_FALSE(fs::exists(game / "saves" / "Fake"));

    // `true` asks for folder sizes too, which the size check below needs.
    auto worlds = mc::saves::list(game, true);
    ASSERT_EQ(worlds.size(), 2u);
    // The most recently played comes first: 200 before 100.
    EXPECT_EQ(worlds[0].folder, "World");
    EXPECT_EQ(worlds[0].levelName, "Мир");
    EXPECT_EQ(worlds[0].gameMode, "Творчество");
    EXPECT_EQ(worlds[0].version, "1.20.1");
    EXPECT_EQ(worlds[0].lastPlayed, 200);
    // The region file alone is 6 bytes, so a larger sum shows that level.dat was counted too.
    EXPECT_GT(worlds[0].sizeBytes, 6u);
    EXPECT_EQ(worlds[0].path, game / "saves" / "World");
    EXPECT_EQ(worlds[1].levelName, "Hard");
    // The hardcore flag wins over GameType 0. This level.dat is also the uncompressed one.
    EXPECT_EQ(worlds[1].gameMode, "Хардкор");
}

TEST_F(WorldsTest, ImportNamesWorldsAfterTheirFolderOrTheArchive) {
    const fs::path top = data / "Top.zip";
    // With level.dat at the top of the archive there is no folder to name the world after, so the
    // archive's name without its extension is used. Every entry belongs to this world, which makes
    // the two unsafe ones candidates for writing as well.
    makeZip(top, {{"level.dat", levelDat("T", 0, 1)}, {"../evil", "x"}, {"/abs.txt", "abs"}});
    EXPECT_THAT(mc::saves::importArchive(game, top), ElementsAre("Top"));
    EXPECT_THAT(mc::saves::importArchive(game, top), ElementsAre("Top (2)"));
    EXPECT_THAT(mc::saves::importArchive(game, top), ElementsAre("Top (3)"));
    EXPECT_FALSE(fs::exists("/abs.txt"));
    // ../evil would land here if resolved from saves/Top, and in the game folder if resolved from
    // saves.
    EXPECT_FALSE(fs::exists(game / "saves" / "evil"));
    EXPECT_FALSE(fs::exists(game / "evil"));
    EXPECT_TRUE(fs::exists(game / "saves" / "Top (3)" / "level.dat"));

    makeZip(archive, {{"B/A/level.dat", "x"}, {"A/level.dat", "y"}, {"W/level.dat", "w"}, {"W/sub/level.dat", "s"}});
    // Roots are taken in path order, so "A" gets the plain name though "B/A" comes first in the
    // archive, and "B/A" becomes "A (2)". A world inside another is imported as its own world as
    // well.
    EXPECT_THAT(mc::saves::importArchive(game, archive), ElementsAre("A", "A (2)", "W", "sub"));
    EXPECT_EQ(mc::util::readFile(game / "saves" / "A" / "level.dat"), "y");
    EXPECT_EQ(mc::util::readFile(game / "saves" / "A (2)" / "level.dat"), "x");
    // The outer world keeps its nested folder, so the inner level.dat is written twice: here and
    // in saves/sub.
    EXPECT_TRUE(fs::exists(game / "saves" / "W" / "sub" / "level.dat"));

    // A world folder named "." or ".." gets a harmless name of its own.
    makeZip(archive, {{"./level.dat", "dot"}});
    auto dot = mc::saves::importArchive(game, archive);
    ASSERT_EQ(dot.size(), 1u);
    // The chosen name is left open, so the path is built from the returned one.
    EXPECT_EQ(mc::util::readFile(game / "saves" / dot[0] / "level.dat"), "dot");
    // A level.dat directly in saves would mean that "." had been used as the folder name.
    EXPECT_FALSE(fs::exists(game / "saves" / "level.dat"));
}

TEST_F(WorldsTest, ArchivesWithoutAWorldAreRefusedBeforeWriting) {
    // Three near misses: a longer file name, a name that just ends the same way, and a folder
    // called level.dat.
    makeZip(archive, {{"level.dat_old", "x"}, {"x/mylevel.dat", "y"}, {"level.dat/", ""}});
    EXPECT_EQ(errorOf([&] { mc::saves::importArchive(game, archive); }), "В архиве нет мира (level.dat)");
    EXPECT_FALSE(fs::exists(game / "saves"));

    mc::test::writeTextFile(data / "not.zip", "plain text");
    EXPECT_EQ(errorOf([&] { mc::saves::importArchive(game, data / "not.zip"); }), "Не удалось открыть архив");
}

TEST_F(WorldsTest, ListReadsLevelDataAndFallsBack) {
    // No saves folder exists yet: that is an empty list, not an error.
    EXPECT_TRUE(mc::saves::list(game, false).empty());
    const fs::path saves = game / "saves";
    mc::test::writeTextFile(saves / "loose.txt", "file, not a world");
    mc::test::writeTextFile(saves / "NoLevel" / "region" / "r", "r");
    // GameType 4 is none of the modes the list names, and a last-played time of 0 counts as not
    // set.
    mc::test::writeTextFile(saves / "Odd" / "level.dat", levelDat("Odd", 4, 0));
    // Begins like a gzip file but does not unpack, so the folder name has to serve as the world's
    // name.
    mc::test::writeTextFile(saves / "Broken" / "level.dat", "\x1F\x8B garbage garbage garbage");
    mc::test::writeTextFile(saves / "Spect" / "level.dat", levelDat("S", 3, 5000));
    mc::test::writeTextFile(saves / "Spect" / "icon.png", "png");
    // Comes after the files are written, since creating something in the folder would set its time
    // to now again.
    fs::last_write_time(saves / "NoLevel", fs::file_time_type::clock::now() - std::chrono::hours(48));

    auto worlds = mc::saves::list(game, false);
    // The loose file is left out, while the folder without a level.dat is still listed.
    ASSERT_EQ(worlds.size(), 4u);
    std::map<std::string, mc::saves::World> by;
    // Looked up by folder because Odd and Broken both fall back to folder times moments apart, so
    // their order is not fixed.
    for (auto& w : worlds) by[w.folder] = w;
    EXPECT_EQ(by["NoLevel"].levelName, "NoLevel");
    EXPECT_EQ(by["NoLevel"].gameMode, "");
    // Folder times are rounded to whole seconds but given in milliseconds. The next check fails
    // for a value in seconds, which is near 1.7 billion today and far below the bound.
    EXPECT_EQ(by["NoLevel"].lastPlayed % 1000, 0);
    EXPECT_GT(by["NoLevel"].lastPlayed, 1'000'000'000'000);
    EXPECT_EQ(by["Odd"].gameMode, "");
    EXPECT_EQ(by["Odd"].levelName, "Odd");
    EXPECT_GT(by["Odd"].lastPlayed, 1'000'000'000'000);  // 0 in the file: folder time
    EXPECT_EQ(by["Broken"].levelName, "Broken");
    EXPECT_EQ(by["Spect"].gameMode, "Наблюдатель");
    EXPECT_TRUE(by["Spect"].hasIcon);
    EXPECT_FALSE(by["Odd"].hasIcon);
    // Sizes were not asked for, so the field stays 0 even though the folder has files.
    EXPECT_EQ(by["Spect"].sizeBytes, 0u);
    for (size_t i = 1; i < worlds.size(); ++i) EXPECT_GE(worlds[i - 1].lastPlayed, worlds[i].lastPlayed);
    EXPECT_EQ(worlds.back().folder, "Spect");  // 5000 ms after 1970 is the oldest

    EXPECT_TRUE(mc::saves::remove(by["Odd"]).gone);
    EXPECT_FALSE(fs::exists(saves / "Odd"));
}

TEST_F(WorldsTest, ExportHoldsOnlyTheWorldWithoutSessionLock) {
    const fs::path w = game / "saves" / "My World";
    mc::test::writeTextFile(w / "level.dat", levelDat("x", 0, 1));
    mc::test::writeTextFile(w / "session.lock", "lock");
    mc::test::writeTextFile(w / "session.lock.bak", "kept");
    // A folder with the lock's name is left out with all it holds, and the lock in DIM-1 shows
    // that the rule applies at any depth. A name that merely begins the same way is kept.
    mc::test::writeTextFile(w / "data" / "session.lock" / "inner", "dropped with its folder");
    mc::test::writeTextFile(w / "region" / "r.0.0.mca", "r");
    mc::test::writeTextFile(w / "DIM-1" / "session.lock", "lock");
    fs::create_directories(w / "empty");
    auto worlds = mc::saves::list(game, false);
    ASSERT_EQ(worlds.size(), 1u);

    const fs::path out = data / "out" / "w.zip";
    mc::saves::exportZip(worlds[0], out, nullptr);
    // Each name starts with the world's folder, which is what lets an import find and name it. The
    // empty folder leaves no entry.
    EXPECT_THAT(zipNames(out), UnorderedElementsAre("My World/level.dat", "My World/session.lock.bak",
                                                    "My World/region/r.0.0.mca"));

    // The export reads back as the same world.
    auto names = mc::saves::importArchive(data / "other", out);
    EXPECT_THAT(names, ElementsAre("My World"));
    EXPECT_EQ(mc::util::readFile(data / "other" / "saves" / "My World" / "region" / "r.0.0.mca"), "r");

    // Just the path changes; the record still says "My World". The «gone» in the message can thus
    // come from the path alone.
    mc::saves::World gone = worlds[0];
    gone.path = game / "saves" / "gone";
    // a world that is gone is no empty world: a failure naming it, no archive
    EXPECT_THAT(errorOf([&] { mc::saves::exportZip(gone, data / "empty.zip", nullptr); }),
                testing::HasSubstr("«gone»"));
    EXPECT_FALSE(std::filesystem::exists(data / "empty.zip"));

    mc::CancelToken cancel;
    // Set before the call, so the export has to notice it without any progress having been made.
    cancel.cancelled = true;
    EXPECT_THROW(mc::saves::exportZip(worlds[0], data / "c.zip", &cancel), mc::CancelledError);
    EXPECT_FALSE(std::filesystem::exists(data / "c.zip"));  // no empty archive left behind

    // A plain file where the target's parent folder should be, so the folder cannot be created.
    mc::test::writeTextFile(data / "blocker", "file");
    EXPECT_EQ(errorOf([&] { mc::saves::exportZip(worlds[0], data / "blocker" / "x.zip", nullptr); }),
              "Не удалось создать архив: «blocker» — не папка");
}

// A backup or an export to a disk that refuses it says the disk's reason, and
// no archive is claimed.
TEST_F(WorldsTest, BackupsAndExportsOnARefusingDiskSayWhy) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounts need root";
    mc::test::writeTextFile(game / "saves" / "World" / "level.dat", "x");
    // 256 KiB against a disk of 64 KiB. Zeros would compress to almost nothing and fit, hence the
    // noise below.
    std::string region(256 << 10, '\0');
    std::uint32_t x = 7;
    // A fixed seed gives the same bytes in every run. The arithmetic wraps at 32 bits, and the top
    // byte is used because the low bits of such a generator repeat quickly.
    for (char& c : region) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);  // does not compress
    mc::test::writeTextFile(game / "saves" / "World" / "region" / "r.0.0.mca", region);
    auto worlds = mc::saves::list(game, false);
    ASSERT_EQ(worlds.size(), 1u);
    const fs::path backups = mc::paths::backupsDir() / "saves" / "Vanilla";
    const fs::path exports = data / "exports";
    struct Row {
        const char* name;
        bool isBackup;
        bool full;
        std::string told;
    };
    const std::vector<Row> rows{
        {"backup, read-only", true, false, "Не удалось создать архив: Диск доступен только для чтения"},
        {"export, read-only", false, false, "Не удалось создать архив: Диск доступен только для чтения"},
        {"backup, full", true, true, "Недостаточно места на диске"},
        {"export, full", false, true, "Недостаточно места на диске"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path folder = row.isBackup ? backups : exports;
        // The folder has to exist before a disk can be mounted over it.
        fs::create_directories(folder);
        // Declared inside the loop so that both are destroyed after each row, before a later row
        // uses the same folder again.
        std::optional<mc::test::ReadOnlyFolder> readOnly;
        std::optional<mc::test::SmallDisk> small;
        if (row.full) {
            small.emplace(folder, 64 << 10);
            // Skipping returns from the whole test, so the remaining rows do not run either.
            if (!small->ok()) GTEST_SKIP() << small->why();
        } else {
            readOnly.emplace(folder);
            if (!readOnly->ok()) GTEST_SKIP() << readOnly->why();
        }
        const std::string told = errorOf([&] {
            if (row.isBackup) mc::saves::backup("", worlds[0], nullptr);
            else mc::saves::exportZip(worlds[0], folder / "World.zip", nullptr);
        });
        EXPECT_EQ(told, row.told);
        // The failed attempt must leave nothing behind, not even a partly written archive.
        EXPECT_TRUE(fs::is_empty(folder));
    }
}

TEST_F(WorldsTest, BackupGoesUnderTheInstanceWithATimeStamp) {
    // Starts on a whole second, so moving on by 500 ms stays within it and the two time stamps
    // come out the same.
    mc::test::FakeClock clock(1'700'000'000'000);
    // The colon and the question mark each become an underscore in the file name. Another one
    // parts the name from the time, hence the double underscore in "ab_c__".
    const fs::path w = game / "saves" / "ab:c?";
    mc::test::writeTextFile(w / "level.dat", "x");
    auto worlds = mc::saves::list(game, false);
    ASSERT_EQ(worlds.size(), 1u);

    fs::path first = mc::saves::backup("", worlds[0], nullptr);
    EXPECT_EQ(first.parent_path(), mc::paths::backupsDir() / "saves" / "Vanilla");
    EXPECT_TRUE(std::regex_match(first.filename().string(),
                                 std::regex(R"(ab_c__\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.zip)")))
        << first;
    // Inside the archive the folder keeps its real name, so importing the backup can restore it.
    EXPECT_THAT(zipNames(first), ElementsAre("ab:c?/level.dat"));

    // A second backup in the same second takes a number; the first stays.
    clock.advance(500);
    fs::path second = mc::saves::backup("", worlds[0], nullptr);
    EXPECT_EQ(second, first.parent_path() / (first.stem().string() + " (2).zip"));
    EXPECT_THAT(zipNames(first), ElementsAre("ab:c?/level.dat"));
    EXPECT_THAT(zipNames(second), ElementsAre("ab:c?/level.dat"));
    // The slash in the instance name is replaced; otherwise the backup would go two folders deep.
    EXPECT_EQ(mc::saves::backup("my/pack", worlds[0], nullptr).parent_path(),
              mc::paths::backupsDir() / "saves" / "my_pack");
}

namespace {

// Flips the CRC of entry `name` in both of its headers.
void breakCrc(const fs::path& file, const std::string& name) {
    std::string z = mc::util::readFile(file).value();
    // Zip numbers are stored low byte first. The cast to an unsigned byte comes first, or a byte
    // of 0x80 and above would turn negative and fill the upper bits.
    auto u16 = [&](std::size_t at) { return std::uint8_t(z[at]) | std::uint32_t(std::uint8_t(z[at + 1])) << 8; };
    auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    // Walks the central directory headers by their signature. Counted from there, the name's
    // length is at 28, the offset of the local header at 42, the name at 46 and the CRC at 16; in
    // the local header the CRC is at 14.
    for (std::size_t at = z.find("PK\1\2"); at != std::string::npos; at = z.find("PK\1\2", at + 4)) {
        if (z.compare(at + 46, u16(at + 28), name) != 0) continue;
        const std::size_t local = u32(at + 42);
        z[local + 14] ^= 1;
        z[at + 16] ^= 1;
        mc::test::writeTextFile(file, z);
        return;
    }
    FAIL() << "no entry " << name;
}

} // namespace

// Entries that fail their CRC would leave a world without its region files:
// the import says so instead of reporting success, and leaves no half world.
TEST_F(WorldsTest, DamagedEntriesFailTheImport) {
    makeZip(archive, {{"Good/level.dat", levelDat("G", 0, 1)},
                      {"W/level.dat", levelDat("W", 0, 1)},
                      {"W/region/r.0.0.mca", std::string(5000, 'r')}});
    // The level.dat of W stays intact, so the world is found and the failure comes while its files
    // are unpacked.
    breakCrc(archive, "W/region/r.0.0.mca");
    try {
        mc::saves::importArchive(game, archive);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("«W»"), std::string::npos) << e.what();
    }
    // The whole folder has to go, including files that unpacked correctly; otherwise the list
    // would show a world with missing regions.
    EXPECT_FALSE(fs::exists(game / "saves" / "W"));
}

// A world that does not fit the disk is said as such, not as a damaged archive.
TEST_F(WorldsTest, ImportOntoAFullDiskSaysTheDiskIsFull) {
    // The 8 MiB region file exceeds both limits below: a 2 MiB disk and a 1 MiB file size. The
    // archive is written first, outside either limit.
    makeZip(archive, {{"W/level.dat", levelDat("W", 0, 1)}, {"W/region/r.0.0.mca", std::string(8 << 20, 'r')}});
    for (const bool tmpfs : {true, false}) {
        SCOPED_TRACE(tmpfs ? "small tmpfs" : "file-size limit");
        std::optional<mc::test::SmallDisk> disk;
        if (tmpfs) {
            disk.emplace(game / "saves", 2 << 20);
            if (!disk->ok()) {
                std::fprintf(stderr, "tmpfs row skipped: %s\n", disk->why().c_str());
                // Moves on to the next row instead of skipping the test, because the file-size
                // limit needs no mount.
                continue;
            }
        }
        std::string err;
        {
            // The scope ends the limit right after the import, so it does not affect the checks
            // that follow.
            std::optional<mc::test::FileSizeLimit> limit;
            if (!tmpfs) limit.emplace(1 << 20);
            err = mc::test::errorOf([&] { mc::saves::importArchive(game, archive); });
        }
        EXPECT_EQ(err, "Недостаточно места на диске: мир «W» не импортирован");
        EXPECT_FALSE(fs::exists(game / "saves" / "W"));
    }
}

// Archives that would write their files over and over are refused at once,
// before anything is written: worlds nested in one another, and so many
// worlds that every one of them scanning the list adds up.
TEST_F(WorldsTest, ArchivesThatWouldTakeMinutesAreRefusedAtOnce) {
    Entries nested;
    std::string root = "w";
    // Each root lies inside the one before, so an outer world includes the files of all deeper
    // ones. Unpacking every world would turn 500 entries into 500 + 498 + ... + 2 = 62750 written
    // files.
    for (int i = 0; i < 250; ++i) {
        nested.push_back({root + "/level.dat", "x"});
        nested.push_back({root + "/region/r.0.0.mca", "r"});
        root += "/d";
    }
    Entries many;
    // With one entry per world, a scan of the whole list for each would take 9000 × 9000 = 81
    // million steps.
    for (int i = 0; i < 9000; ++i) many.push_back({"w" + std::to_string(i) + "/level.dat", "x"});
    const struct {
        const char* label;
        Entries entries;
        std::string error;
    } cases[] = {
        {"250 nested roots", nested, "В архиве слишком много вложенных друг в друга миров: импорт отменён"},
        {"9000 worlds", many, "В архиве слишком много миров: 9000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        makeZip(archive, c.entries);
        // Started after the archive is built, so that just the import is timed.
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(errorOf([&] { mc::saves::importArchive(game, archive); }), c.error);
        // well under a second when idle; ten times that on a loaded machine
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
        EXPECT_FALSE(fs::exists(game / "saves"));
    }
}

// Free names are found in time linear in the roots that share a name.
TEST_F(WorldsTest, ManyRootsOfOneNameGetNumberedNames) {
    Entries entries;
    // All 1500 roots end in a folder called "w", so every world after the first needs a number.
    for (int i = 0; i < 1500; ++i) entries.push_back({"r" + std::to_string(i) + "/w/level.dat", "x"});
    makeZip(archive, entries);
    // A name already taken on disk has to be passed over just like one given out in this import.
    fs::create_directories(game / "saves" / "w (3)");
    const auto names = mc::saves::importArchive(game, archive);
    ASSERT_EQ(names.size(), 1500u);
    std::set<std::string> unique(names.begin(), names.end());
    EXPECT_EQ(unique.size(), 1500u);
    EXPECT_EQ(unique.count("w"), 1u);
    EXPECT_EQ(unique.count("w (2)"), 1u);
    EXPECT_EQ(unique.count("w (3)"), 0u);
    // The plain name and the numbers 2 to 1501 without 3 make exactly 1500 names, so 1501 is the
    // last one and no other number was skipped.
    EXPECT_EQ(unique.count("w (1501)"), 1u);
}
