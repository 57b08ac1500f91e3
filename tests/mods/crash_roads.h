#pragma once
// The short roads that write the data folder, each run in a process of its
// own (the road runner) with the crash shim preloaded: what the crash-point
// and the power-cut tables share.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/fixture_server.h"
#include "support/java_fixtures.h"

namespace mc::test::crash {

using Snapshot = std::map<std::string, std::string>;  // relative path -> content

inline constexpr long kMostSteps = 3000;
// Names of our temporaries and their records.
extern const std::regex kTemporary;

// Regular files, links and empty folders below data, relative; instance
// folders that were not there before under "instances/*"; the log left out.
Snapshot snapshot(const std::filesystem::path& data, const std::set<std::string>& instancesBefore);
std::set<std::string> instanceFolders(const std::filesystem::path& data);

struct CrashRoad {
    std::string name;
    // Makes what is there before the road in the fresh data folder; the
    // runner's argument.
    std::function<std::string(const std::filesystem::path& data)> prepare;
    // Whether a second whole run leaves what the first did.
    bool again = true;
    // Files whose content the road may change more than once (an index of a thing
    // the road adds): compared by presence only.
    std::set<std::string> changing;
    // Beginnings of the names of each thing the road makes or replaces whole.
    std::vector<std::string> things;
    // The road runner's name of the road, when not the same.
    std::string runnerRoad;
    // A file in each thing without which the thing is not listed (a Java
    // runtime's completion marker): a thing without it may hold anything.
    std::string marker;
};

struct RoadEnd {
    bool killed = false;
    int exit = -1;
};

// The road in the runner, stopped before step `at` (none when 0); trace, when
// given, is where the shim records the file-system calls.
RoadEnd runRoad(const std::filesystem::path& data, const CrashRoad& road, const std::string& arg, long at,
                const std::filesystem::path& trace = {});
std::string runnerLog(const std::filesystem::path& data);
// The next start's sweep of data, in a runner of its own: the sweep of this
// process reads its one data folder, and the steps below run side by side.
// Renumbered, the sweep sees other device and inode numbers than the road's
// run did (a reboot that renumbered the drive).
void sweep(const std::filesystem::path& data, bool renumbered = false);

// The runner's log and a trace kept beside a data folder of the test's own
// (one the test process itself reads), removed when it goes.
struct SideFiles {
    std::filesystem::path data;
    ~SideFiles();
};

// step(at) for at = 1, 1 + stride, ... up to kMostSteps, side by side in a
// pool of threads (OLVANE_CRASH_JOBS, else one per core): each step's road
// runs in a process and a data folder of its own. step returns false when the
// road ran to its end before step at. No step is begun past that end or after
// a step failed. The failures are reported here, in the order of the steps;
// the step the road ended at, 0 when none did or a step failed first.
long eachStep(long stride, const std::function<bool(long at)>& step);

// What the disk shows after a stop and the sweep, against before and the
// whole run: nothing left behind, each thing old or new, nothing lost. With
// whole set, a thing counts as new only with every file's content as the
// whole run left it (a power cut may leave a name over no data).
void expectOneOrTheOther(const Snapshot& before, const Snapshot& whole, const Snapshot& now, const CrashRoad& road,
                         bool contentsToo = false);

// The fixture servers the roads fetch from.
struct Servers {
    FixtureServer cdn;
    JavaServices java;
    std::string jarSha1;
    Servers();
};

std::vector<CrashRoad> crashRoads(Servers& s, const std::filesystem::path& inputs);
// The one named; fails the test when there is none.
CrashRoad crashRoad(Servers& s, const std::filesystem::path& inputs, const std::string& name);
// The names of all of them, for a table's rows.
std::vector<std::string> crashRoadNames();
// A row's name in the table (no "-").
std::string rowName(const std::string& road);
// Whether OLVANE_CRASH_ROADS names the road (or is not set).
bool wanted(const std::string& road);
// OLVANE_CRASH_STRIDE, else fallback.
long strideOr(long fallback);

} // namespace mc::test::crash
