// What a killed or closed run leaves is invisible to the lists and goes at the
// next start, judged by its records; everything else stays, look-alikes too.

#include "instances/leftovers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "core/archive/zip.h"
#include "core/files/files.h"
#include "core/files/held.h"
#include "core/files/paths.h"
#include "core/files/staging.h"
#include "instances/instance_store.h"
#include "instances/worlds.h"
#include "support/test_env.h"

namespace fs = std::filesystem;

namespace {

using mc::test::writeTextFile;

bool there(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

TEST(Leftovers, StagingIsNeverListedAndTheNextStartSweepsIt) {
    mc::test::TempDataDir data;
    const fs::path inst = mc::paths::instancesDir();
    const fs::path backups = mc::paths::backupsDir() / "saves" / "Vanilla";
    mc::test::TempDir chosen;  // a folder the user chose
    writeTextFile(inst / "real" / "instance.json", R"({"name":"Real"})");
    writeTextFile(inst / "real" / "saves" / "W" / "level.dat", "lvl");

    // A run killed mid-way: whole-looking things in its staging folders (everything
    // written but the rename), an archive half-written, an export to the chosen folder.
    const pid_t child = ::fork();
    if (child == 0) {
        mc::util::StagingDir a(inst), b(inst / "real" / "saves"), c(data / "saves");
        writeTextFile(a.path() / "instance.json", R"({"name":"Half"})");
        writeTextFile(a.path() / "mods" / "a.jar", "a");
        writeTextFile(b.path() / "level.dat", "lvl");
        writeTextFile(c.path() / "level.dat", "lvl");
        mc::ZipWriter backup;
        const mc::util::ExportRecord record(chosen / "out.zip");
        mc::ZipWriter exported;
        const bool ok = backup.open(backups / "W_2027.zip") && exported.open(chosen / "out.zip");
        ::_exit(ok ? 0 : 1);  // no destructor runs, as with a kill
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string dead = std::to_string(child), live = std::to_string(::getpid());
    auto staging = [](const fs::path& dir) {
        std::vector<std::string> out;
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            if (mc::util::isStagingName(it->path().filename().string())) out.push_back(it->path().filename().string());
        return out;
    };
    ASSERT_EQ(staging(inst).size(), 1u);
    ASSERT_EQ(staging(inst / "real" / "saves").size(), 1u);
    ASSERT_EQ(staging(data / "saves").size(), 1u);

    // Look-alikes of ours that no record names: the user's, left alone.
    writeTextFile(inst / ".staging-keep" / "level.dat", "the user's");
    writeTextFile(inst / "real" / "saves" / ".staging-mysave" / "level.dat", "the user's");
    writeTextFile(inst / ".hidden" / "instance.json", R"({"name":"Hidden"})");
    writeTextFile(backups / "W_2026.zip", "an earlier backup");
    writeTextFile(backups / ("W_2027.zip.tmp" + dead + "-4"), "a name of the old form: no record names it");
    writeTextFile(backups / ("W_2028.zip.tmp" + live + "-9"), "this process is writing it");
    writeTextFile(mc::paths::tempDir() / "pack-1_x-p.mrpack", "a fetched pack");
    writeTextFile(mc::paths::tempDir() / ("pack-1_x-p.mrpack.part" + dead + "-1"), "half of it");
    writeTextFile(mc::paths::tempDir() / "installer-forge" / "keep", "another road's");
    // A folder the user chose: only the temporaries our records name go, and only a dead process's.
    const fs::path records = mc::paths::tempDir() / "exports";
    writeTextFile(chosen / "out.zip", "an earlier export");
    // libzip's half archive beside the export's recorded temporary: the exact name, never a prefix
    std::string partial;
    for (const auto& e : fs::directory_iterator(chosen.path()))
        if (e.path().filename().string().rfind(".out.zip.olvane-partial.tmp" + dead + "-", 0) == 0)
            partial = e.path().filename().string();
    ASSERT_FALSE(partial.empty());
    writeTextFile(chosen / (partial + ".Ab12Cd"), "libzip's half archive");
    const mc::util::ExportRecord liveRecord(chosen / "live.zip");
    writeTextFile(chosen / (".live.zip.olvane-partial.tmp" + live + "-3"), "being written");
    writeTextFile(chosen / (".other.zip.olvane-partial.tmp" + dead + "-5"), "no record of ours names it");

    auto& store = mc::InstanceStore::instance();
    store.load();
    ASSERT_EQ(store.list().size(), 1u);
    EXPECT_EQ(store.list()[0].name, "Real");
    const auto worlds = mc::saves::list(inst / "real", false);
    ASSERT_EQ(worlds.size(), 1u);
    EXPECT_EQ(worlds[0].folder, "W");
    EXPECT_TRUE(mc::saves::list(data.path(), false).empty());

    // 3 staging folders, the backup's and the export's temporaries, libzip's, the pack and its part
    EXPECT_EQ(mc::leftovers::removeUnfinished(), 8);
    EXPECT_EQ(staging(inst), std::vector<std::string>{".staging-keep"});
    EXPECT_EQ(staging(inst / "real" / "saves"), std::vector<std::string>{".staging-mysave"});
    EXPECT_TRUE(staging(data / "saves").empty());
    EXPECT_EQ(mc::util::readFile(inst / "real" / "saves" / ".staging-mysave" / "level.dat"), "the user's");
    EXPECT_EQ(mc::util::readFile(inst / ".staging-keep" / "level.dat"), "the user's");
    std::vector<std::string> inBackups;
    for (const auto& e : fs::directory_iterator(backups)) inBackups.push_back(e.path().filename().string());
    std::sort(inBackups.begin(), inBackups.end());
    EXPECT_EQ(inBackups, (std::vector<std::string>{"W_2026.zip", "W_2027.zip.tmp" + dead + "-4",
                                                   "W_2028.zip.tmp" + live + "-9"}));
    EXPECT_FALSE(there(mc::paths::tempDir() / "pack-1_x-p.mrpack"));
    EXPECT_TRUE(there(inst / ".hidden" / "instance.json"));
    EXPECT_TRUE(there(inst / "real" / "saves" / "W" / "level.dat"));
    EXPECT_TRUE(there(mc::paths::tempDir() / "installer-forge" / "keep"));
    std::vector<std::string> inChosen;
    for (const auto& e : fs::directory_iterator(chosen.path())) inChosen.push_back(e.path().filename().string());
    std::sort(inChosen.begin(), inChosen.end());
    EXPECT_EQ(inChosen, (std::vector<std::string>{".live.zip.olvane-partial.tmp" + live + "-3",
                                                  ".other.zip.olvane-partial.tmp" + dead + "-5", "out.zip"}));
    EXPECT_EQ(mc::util::readFile(chosen / "out.zip"), "an earlier export");
    EXPECT_FALSE(there(records));  // an export's temporaries are held ones: no records of their own
    EXPECT_FALSE(there(mc::util::heldRecordsDir()));
    const std::string log = data.readLog();
    EXPECT_NE(log.find("Removed what an earlier run left unfinished: 3 staging folders, 5 temporary files"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Left alone " + (inst / ".staging-keep").string()), std::string::npos) << log;

    // Nothing left: nothing said.
    EXPECT_EQ(mc::leftovers::removeUnfinished(), 0);
}

// Behind a temp link (a shared /tmp, the home folder) a name proves nothing:
// a file of the user's shaped like a fetched pack stays.
TEST(Leftovers, APackShapedNameBehindATempLinkIsTheUsers) {
    mc::test::TempDataDir data;
    mc::test::TempDir shared;
    const fs::path temp = mc::paths::tempDir();
    std::error_code ec;
    fs::remove_all(temp, ec);
    fs::create_directory_symlink(shared.path(), temp);
    writeTextFile(shared / "pack-notes.txt", "the user's");
    writeTextFile(shared / "pack-1_x-p.mrpack", "the user's too");

    mc::leftovers::removeUnfinished();
    EXPECT_EQ(mc::util::readFile(shared / "pack-notes.txt"), "the user's");
    EXPECT_EQ(mc::util::readFile(shared / "pack-1_x-p.mrpack"), "the user's too");
    EXPECT_TRUE(fs::is_symlink(temp));
}

} // namespace
