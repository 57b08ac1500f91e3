// What a killed or closed run leaves is invisible to the lists and goes at the
// next start; everything else stays.

#include "instances/leftovers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "core/files.h"
#include "core/paths.h"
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
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);  // a process id nobody holds now
    const std::string dead = std::to_string(child), live = std::to_string(::getpid());

    const fs::path inst = mc::paths::instancesDir();
    // Whole-looking things in staging folders: a killed run had written everything but the rename.
    writeTextFile(inst / ".staging-1_abcde" / "instance.json", R"({"name":"Half"})");
    writeTextFile(inst / ".staging-1_abcde" / "mods" / "a.jar", "a");
    writeTextFile(inst / ".hidden" / "instance.json", R"({"name":"Hidden"})");
    writeTextFile(inst / "real" / "instance.json", R"({"name":"Real"})");
    writeTextFile(inst / "real" / "saves" / ".staging-2_abcde" / "level.dat", "lvl");
    writeTextFile(inst / "real" / "saves" / "W" / "level.dat", "lvl");
    writeTextFile(data / "saves" / ".staging-3_abcde" / "level.dat", "lvl");
    const fs::path backups = mc::paths::backupsDir() / "saves" / "Vanilla";
    writeTextFile(backups / "W_2026.zip", "an earlier backup");
    writeTextFile(backups / ("W_2027.zip.tmp" + dead + "-4"), "");
    writeTextFile(backups / ("W_2027.zip.tmp" + dead + "-4.Ab12Cd"), "half an archive");
    writeTextFile(backups / ("W_2028.zip.tmp" + live + "-9"), "this process is writing it");
    writeTextFile(mc::paths::tempDir() / "pack-1_x-p.mrpack", "a fetched pack");
    writeTextFile(mc::paths::tempDir() / ("pack-1_x-p.mrpack.part" + dead + "-1"), "half of it");
    writeTextFile(mc::paths::tempDir() / "installer-forge" / "keep", "another road's");
    // A folder the user chose: only the temporaries our records name go, and only a dead process's.
    mc::test::TempDir chosen;
    const fs::path records = mc::paths::tempDir() / "exports";
    writeTextFile(chosen / "out.zip", "an earlier export");
    writeTextFile(chosen / (".out.zip.olvane-partial.tmp" + dead + "-0"), "");
    writeTextFile(chosen / (".out.zip.olvane-partial.tmp" + dead + "-0.Ab12Cd"), "half an archive");
    writeTextFile(records / (dead + "-1"), (chosen / "out.zip").string());
    writeTextFile(chosen / (".live.zip.olvane-partial.tmp" + live + "-3"), "being written");
    writeTextFile(records / (live + "-2"), (chosen / "live.zip").string());
    writeTextFile(chosen / (".other.zip.olvane-partial.tmp" + dead + "-5"), "no record of ours names it");

    auto& store = mc::InstanceStore::instance();
    store.load();
    ASSERT_EQ(store.list().size(), 1u);
    EXPECT_EQ(store.list()[0].name, "Real");
    const auto worlds = mc::saves::list(inst / "real", false);
    ASSERT_EQ(worlds.size(), 1u);
    EXPECT_EQ(worlds[0].folder, "W");
    EXPECT_TRUE(mc::saves::list(data.path(), false).empty());

    EXPECT_EQ(mc::leftovers::removeUnfinished(), 9);
    EXPECT_FALSE(there(inst / ".staging-1_abcde"));
    EXPECT_FALSE(there(inst / "real" / "saves" / ".staging-2_abcde"));
    EXPECT_FALSE(there(data / "saves" / ".staging-3_abcde"));
    EXPECT_FALSE(there(backups / ("W_2027.zip.tmp" + dead + "-4")));
    EXPECT_FALSE(there(backups / ("W_2027.zip.tmp" + dead + "-4.Ab12Cd")));
    EXPECT_FALSE(there(mc::paths::tempDir() / "pack-1_x-p.mrpack"));
    EXPECT_TRUE(there(backups / "W_2026.zip"));
    EXPECT_TRUE(there(backups / ("W_2028.zip.tmp" + live + "-9")));
    EXPECT_TRUE(there(inst / ".hidden" / "instance.json"));
    EXPECT_TRUE(there(inst / "real" / "saves" / "W" / "level.dat"));
    EXPECT_TRUE(there(mc::paths::tempDir() / "installer-forge" / "keep"));
    EXPECT_FALSE(there(chosen / (".out.zip.olvane-partial.tmp" + dead + "-0")));
    EXPECT_FALSE(there(chosen / (".out.zip.olvane-partial.tmp" + dead + "-0.Ab12Cd")));
    EXPECT_FALSE(there(records / (dead + "-1")));
    EXPECT_EQ(mc::util::readFile(chosen / "out.zip"), "an earlier export");
    EXPECT_TRUE(there(chosen / (".live.zip.olvane-partial.tmp" + live + "-3")));
    EXPECT_TRUE(there(records / (live + "-2")));
    EXPECT_TRUE(there(chosen / (".other.zip.olvane-partial.tmp" + dead + "-5")));
    EXPECT_NE(data.readLog().find("Removed what an earlier run left unfinished: 3 staging folders, 6 temporary files"),
              std::string::npos)
        << data.readLog();

    // Nothing left: nothing said.
    EXPECT_EQ(mc::leftovers::removeUnfinished(), 0);
}

} // namespace
