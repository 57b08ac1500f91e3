// Every short road that writes the data folder, stopped dead (SIGKILL) at
// each of its file-system steps in turn: the road runs in a process of its
// own with the crash shim preloaded, which counts the calls that change the
// disk and kills the process just before step N. After each stop, the next
// start's sweep runs, and then:
//   - nothing is on the disk but what was there before or what the whole
//     road makes: no temporary, part file, staging folder or record is left;
//   - what the road adds is all there or none of it, and what it replaces is
//     the old or the new, whole (a mod update: exactly one of the two jars);
//   - what was there before and is not the road's to change is unchanged;
//   - the road runs again to its end.
// The steps run side by side, each in a data folder of its own.
// OLVANE_CRASH_STRIDE=<k> stops at every k-th step only (scripts/crash-points.sh
// runs every step); OLVANE_CRASH_ROADS=<a,b> runs only those roads;
// OLVANE_CRASH_JOBS=<n> runs n steps at once (default: one per core).

#include <gtest/gtest.h>

#include <cstdio>

#include "core/base/text.h"
#include "core/files/files.h"
#include "core/files/hash.h"
#include "core/files/paths.h"
#include "crash_roads.h"
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include "instances/leftovers.h"
#include "support/test_env.h"

namespace mc {
namespace {

namespace fs = std::filesystem;
using namespace test::crash;

class CrashPoints : public ::testing::TestWithParam<std::string> {};

TEST_P(CrashPoints, EveryStepLeavesTheOldOrTheNewAndRunsAgain) {
    if (!wanted(GetParam())) GTEST_SKIP() << "not among OLVANE_CRASH_ROADS";
    const long stride = strideOr(1);
    test::TempDir inputs;
    Servers servers;
    const CrashRoad road = crashRoad(servers, inputs.path(), GetParam());
    ASSERT_FALSE(road.name.empty());
    {
        // the whole road, once
        Snapshot before, whole;
        std::set<std::string> instancesBefore;
        {
            test::TempDataDir data;
            const SideFiles side{data.path()};
            const std::string arg = road.prepare(data.path());
            instancesBefore = instanceFolders(data.path());
            before = snapshot(data.path(), instancesBefore);
            const RoadEnd r = runRoad(data.path(), road, arg, 0);
            ASSERT_EQ(r.exit, 0) << runnerLog(data.path());
            leftovers::removeUnfinished();
            whole = snapshot(data.path(), instancesBefore);
            ASSERT_NE(before, whole) << "the road changed nothing";
        }
        const long steps = eachStep(stride, [&](long at) {
            SCOPED_TRACE("stopped before step " + std::to_string(at));
            // the runner's log and the trace beside the data folder, all gone with the step
            test::TempDir step;
            const fs::path data = step / "data";
            fs::create_directory(data);
            const std::string arg = road.prepare(data);
            const RoadEnd r = runRoad(data, road, arg, at);
            if (!r.killed) {
                EXPECT_EQ(r.exit, 0) << runnerLog(data);
                return false;
            }
            // the next start
            sweep(data);
            expectOneOrTheOther(before, whole, snapshot(data, instancesBefore), road);
            // and the road once more, to its end
            const RoadEnd again = runRoad(data, road, arg, 0);
            EXPECT_EQ(again.exit, 0) << runnerLog(data);
            sweep(data);
            const Snapshot after = snapshot(data, instancesBefore);
            if (road.again) EXPECT_EQ(after, whole) << "run again, not the whole road's result";
            // a road that adds another copy on a second run (a world, an instance) leaves no temporary either
            for (const auto& [name, content] : after)
                EXPECT_FALSE(std::regex_search(name, kTemporary)) << "run again, left: " << name;
            return true;
        });
        if (HasFailure()) return;
        EXPECT_GT(steps, 0) << "never ended within " << kMostSteps << " steps";
        std::printf("%s: ended at step %ld\n", road.name.c_str(), steps);
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, CrashPoints, ::testing::ValuesIn(crashRoadNames()),
                         [](const auto& info) { return rowName(info.param); });

} // namespace
} // namespace mc
