// The roads of the crash-point table that leave leftovers for the next start
// (a mod update, world imports, a pack import and a pack install), stopped
// dead at each file-system step, then started again on a drive that numbers
// its device and its files anew (a reboot that renumbered it, a FAT-like
// driver making up inode numbers per mount). The sweep knows each leftover by
// the token in its name and the record that named it, so every one goes;
// what the road adds is all there or none of it, and the mods page lists the
// old mod or the new one, never neither. OLVANE_CRASH_STRIDE and
// OLVANE_CRASH_ROADS as for the crash-point table.

#include <gtest/gtest.h>

#include <cstdio>

#include "core/base/text.h"
#include "crash_roads.h"
#include "instances/leftovers.h"
#include "mods/scan.h"
#include "support/test_env.h"

namespace mc {
namespace {

namespace fs = std::filesystem;
using namespace test::crash;

class Renumbered : public ::testing::TestWithParam<std::string> {};

TEST_P(Renumbered, EveryStepLeavesTheOldOrTheNewOnADriveNumberedAnew) {
    if (!wanted(GetParam())) GTEST_SKIP() << "not among OLVANE_CRASH_ROADS";
    const long stride = strideOr(1);
    test::TempDir inputs;
    Servers servers;
    const CrashRoad road = crashRoad(servers, inputs.path(), GetParam());
    ASSERT_FALSE(road.name.empty());
    Snapshot before, whole;
    std::set<std::string> instancesBefore;
    {
        test::TempDataDir data;
        const SideFiles side{data.path()};
        const std::string arg = road.prepare(data.path());
        instancesBefore = instanceFolders(data.path());
        before = snapshot(data.path(), instancesBefore);
        ASSERT_EQ(runRoad(data.path(), road, arg, 0).exit, 0) << runnerLog(data.path());
        leftovers::removeUnfinished();
        whole = snapshot(data.path(), instancesBefore);
    }
    const long steps = eachStep(stride, [&](long at) {
        SCOPED_TRACE("stopped before step " + std::to_string(at));
        // the runner's log beside the data folder, all gone with the step
        test::TempDir step;
        const fs::path data = step / "data";
        fs::create_directory(data);
        const std::string arg = road.prepare(data);
        const RoadEnd r = runRoad(data, road, arg, at);
        if (!r.killed) {
            EXPECT_EQ(r.exit, 0) << runnerLog(data);
            return false;
        }
        sweep(data, true);
        const Snapshot now = snapshot(data, instancesBefore);
        expectOneOrTheOther(before, whole, now, road);
        for (const auto& [name, content] : now)
            EXPECT_FALSE(std::regex_search(name, kTemporary)) << "left behind: " << name;
        if (road.name == "update") {
            std::vector<std::string> listed;
            for (const mods::LocalFile& f : mods::scan(data / "instances" / "game", store::Mods))
                if (util::startsWith(f.fileName, "a-")) listed.push_back(f.fileName);
            EXPECT_EQ(listed.size(), 1u) << "the mods page lists " << util::join(listed, ", ");
        }
        return true;
    });
    if (HasFailure()) return;
    EXPECT_GT(steps, 0) << "never ended within " << kMostSteps << " steps";
    std::printf("%s: ended at step %ld\n", road.name.c_str(), steps);
}

INSTANTIATE_TEST_SUITE_P(Roads, Renumbered, ::testing::Values("update", "world", "worlds", "mrpack", "install"),
                         [](const auto& info) { return rowName(info.param); });

} // namespace
} // namespace mc
