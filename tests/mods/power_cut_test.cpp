// The roads of the crash-point table again, with a power cut instead of a
// kill. A kill leaves what the kernel holds; a cut keeps only what was
// flushed, in no particular order. The crash shim records each road's
// file-system calls (writes, flushes, renames), and from them:
//   - a whole run: every published name (a rename to a name a list or a
//     sweep reads) comes after its data and the files it covers were flushed,
//     and its folder is flushed after it before the road ends;
//   - a run stopped before each step: the states a cut can leave are built
//     (every unflushed file emptied; that, and every rename and removal not
//     flushed since undone as well), the next start runs on each, and then
//     every thing is the old or the whole new one, never listed half or over
//     empty files, and no temporary stays. File systems journal their
//     metadata in order, so a cut loses the last steps of it: stopped before
//     each step in turn, the unflushed ones kept or all lost covers that.
// Files checked by size and hash at every use (assets, libraries) are left
// out of the first check. The steps run side by side, and OLVANE_CRASH_STRIDE,
// OLVANE_CRASH_ROADS and OLVANE_CRASH_JOBS work, as for the crash-point table.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>

#include <sys/stat.h>
#include <fstream>
#include <sstream>

#include "core/base/text.h"
#include "crash_roads.h"
#include "instances/leftovers.h"
#include "support/test_env.h"

namespace mc {
namespace {

namespace fs = std::filesystem;
using namespace test::crash;

struct Op {
    char kind = 0;  // W, F, S, R, U
    unsigned long long ino = 0;
    unsigned long long parent = 0;
    bool folder = false;
    long keep = -1;
    std::string path, from;  // path: written, or a rename's target
};

std::vector<Op> readTrace(const fs::path& trace) {
    std::vector<Op> ops;
    std::ifstream in(trace);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < 1) continue;
        Op op;
        op.kind = line[0];
        std::istringstream s(line.substr(1));
        if (op.kind == 'W') {
            s >> op.ino;
            s.get();
            std::getline(s, op.path);
        } else if (op.kind == 'F') {
            s >> op.ino;
        } else if (op.kind == 'R') {
            char kind = 0;
            std::string keep;
            s >> kind >> op.ino >> op.parent >> keep;
            s.get();
            op.folder = kind == 'd';
            op.keep = keep == "-" ? -1 : std::atol(keep.c_str());
            std::string rest;
            std::getline(s, rest);
            const auto tab = rest.find('\t');
            if (tab == std::string::npos) continue;
            op.from = rest.substr(0, tab);
            op.path = rest.substr(tab + 1);
        } else if (op.kind == 'U') {
            char kind = 0;
            std::string keep;
            s >> kind >> op.parent >> keep;
            s.get();
            op.folder = kind == 'd';
            op.keep = keep == "-" ? -1 : std::atol(keep.c_str());
            std::getline(s, op.path);
        } else if (op.kind != 'S') {
            continue;
        }
        ops.push_back(std::move(op));
    }
    return ops;
}

bool under(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && util::startsWith(path, folder) && path[folder.size()] == '/';
}

// What is not flushed yet at a point of the trace.
// Metadata is journaled in order: a folder's flush makes every earlier
// rename and removal durable, wherever it was.
struct Unflushed {
    std::map<unsigned long long, std::string> data;  // inode -> path it was written at
    std::vector<Op> names;                           // renames and removals not flushed since
    std::set<unsigned long long> folders;            // inodes seen as a parent

    void apply(const Op& op) {
        switch (op.kind) {
        case 'W': data[op.ino] = op.path; break;
        case 'F':
            data.erase(op.ino);
            if (folders.count(op.ino)) names.clear();
            break;
        case 'S':
            data.clear();
            names.clear();
            break;
        case 'R':
            folders.insert(op.parent);
            if (!op.folder) {
                // the file a rename replaced is no name's data any more
                std::erase_if(data, [&](const auto& d) { return d.second == op.path && d.first != op.ino; });
                if (auto it = data.find(op.ino); it != data.end()) it->second = op.path;
            }
            names.push_back(op);
            break;
        case 'U':
            folders.insert(op.parent);
            if (!op.folder) std::erase_if(data, [&](const auto& d) { return d.second == op.path; });
            names.push_back(op);
            break;
        }
    }
};

struct Road {
    const fs::path& data;
    std::string rel(const std::string& p) const {
        const std::string root = data.string();
        return under(p, root) ? p.substr(root.size() + 1) : std::string();
    }
    bool ours(const std::string& p) const {
        const std::string r = rel(p);
        return !r.empty() && !util::startsWith(r, "launcher_logs");
    }
    // A name a list, a launch or the start's sweep reads as done. Not: what
    // lies in temp/ (the records of temporaries there are judged by the cut
    // states), and the files of a Java runtime, which count only once its
    // completion marker is there.
    bool publishing(const std::string& p) const {
        const std::string r = rel(p);
        if (!ours(p) || util::startsWith(r, "temp/")) return false;
        if (util::startsWith(r, "runtime/") && std::count(r.begin(), r.end(), '/') > 1)
            return fs::path(r).filename() == ".olvane_complete";
        return fs::path(r).filename() == ".publish" || !std::regex_search(r, kTemporary);
    }
    // Checked by size and hash at every use: may stay unflushed.
    bool checkedAtUse(const std::string& p) const {
        const std::string r = rel(p);
        return util::startsWith(r, "assets/") || util::startsWith(r, "libraries/");
    }
};

// The whole run's trace: each published name after what it vouches for, its folder after it.
std::vector<std::string> orderFaults(const std::vector<Op>& ops, const Road& road) {
    std::vector<std::string> faults;
    Unflushed u;
    for (const Op& op : ops) {
        if (op.kind == 'R' && road.publishing(op.path)) {
            // a folder covers what is inside; a file (a marker, a record, a
            // list) the folder it stands in
            const std::string covers = op.folder ? op.from : fs::path(op.path).parent_path().string();
            for (const auto& [ino, path] : u.data) {
                if (!road.ours(path) || road.checkedAtUse(path)) continue;
                if (ino == op.ino || under(path, covers))
                    faults.push_back(road.rel(op.path) + " published over unflushed " + road.rel(path));
            }
        }
        u.apply(op);
    }
    for (const Op& r : u.names)
        if (r.kind == 'R' && road.publishing(r.path)) faults.push_back("the folder of " + road.rel(r.path) + " not flushed after it");
    return faults;
}

// The data folder as a cut at the end of the trace may leave it: unflushed
// files emptied; with namesToo, the renames and removals not flushed since
// undone first, the last one first.
void cut(const fs::path& data, const fs::path& trace, const std::vector<Op>& ops, bool namesToo) {
    const Road road{data};
    Unflushed u;
    for (const Op& op : ops) u.apply(op);
    // the paths the unflushed inodes stand at now
    std::vector<std::string> emptied;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(data, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (u.data.count(st.st_ino)) emptied.push_back(it->path().string());
    }
    auto kept = [&](long keep) { return fs::path(trace.string() + ".keep/" + std::to_string(keep)); };
    if (namesToo) {
        for (auto op = u.names.rbegin(); op != u.names.rend(); ++op) {
            if (!road.ours(op->path)) continue;
            if (op->kind == 'U') {
                // the same folder or file back (its inode, as a cut leaves it) from where the shim kept it
                if (op->folder && (op->keep < 0 || ::rename(kept(op->keep).c_str(), op->path.c_str()) != 0))
                    fs::create_directory(op->path, ec);
                else if (!op->folder && op->keep >= 0) fs::create_hard_link(kept(op->keep), op->path, ec);
                continue;
            }
            if (!road.ours(op->from) || ::rename(op->path.c_str(), op->from.c_str()) != 0) continue;
            for (std::string& p : emptied)
                if (p == op->path || under(p, op->path)) p = op->from + p.substr(op->path.size());
            if (op->keep >= 0) fs::create_hard_link(kept(op->keep), op->path, ec);
        }
    }
    for (const std::string& p : emptied) fs::resize_file(p, 0, ec);
}

class PowerCut : public ::testing::TestWithParam<std::string> {};

TEST_P(PowerCut, EachDoneStepFollowsItsFlushAndACutLeavesTheOldOrTheWholeNew) {
    if (!wanted(GetParam())) GTEST_SKIP() << "not among OLVANE_CRASH_ROADS";
    test::TempDir inputs;
    Servers servers;
    const CrashRoad road = crashRoad(servers, inputs.path(), GetParam());
    ASSERT_FALSE(road.name.empty());
    auto traceOf = [](const fs::path& data) {
        const fs::path trace = data.string() + ".trace";
        fs::create_directories(trace.string() + ".keep");
        return trace;
    };

    Snapshot before, whole;
    std::set<std::string> instancesBefore;
    {
        test::TempDataDir data;
        const SideFiles side{data.path()};
        const std::string arg = road.prepare(data.path());
        instancesBefore = instanceFolders(data.path());
        before = snapshot(data.path(), instancesBefore);
        const fs::path trace = traceOf(data.path());
        const RoadEnd r = runRoad(data.path(), road, arg, 0, trace);
        ASSERT_EQ(r.exit, 0) << runnerLog(data.path());
        const std::vector<Op> ops = readTrace(trace);
        ASSERT_FALSE(ops.empty()) << "nothing recorded";
        for (const std::string& fault : orderFaults(ops, Road{data.path()})) ADD_FAILURE() << fault;
        leftovers::removeUnfinished();
        whole = snapshot(data.path(), instancesBefore);
        ASSERT_NE(before, whole) << "the road changed nothing";
    }
    if (HasFailure()) return;

    const long steps = eachStep(strideOr(1), [&](long at) {
        for (const bool namesToo : {false, true}) {
            SCOPED_TRACE("cut before step " + std::to_string(at) +
                         (namesToo ? ": unflushed data, renames and removals lost" : ": unflushed data lost"));
            // the runner's log and the trace beside the data folder, all gone with the step
            test::TempDir step;
            const fs::path data = step / "data";
            fs::create_directory(data);
            const std::string arg = road.prepare(data);
            const fs::path trace = traceOf(data);
            const RoadEnd r = runRoad(data, road, arg, at, trace);
            if (!r.killed) {
                EXPECT_EQ(r.exit, 0) << runnerLog(data);
                return false;
            }
            cut(data, trace, readTrace(trace), namesToo);
            // the next start
            sweep(data);
            expectOneOrTheOther(before, whole, snapshot(data, instancesBefore), road, true);
        }
        return true;
    });
    if (HasFailure()) return;
    EXPECT_GT(steps, 0) << "never ended within " << kMostSteps << " steps";
    std::printf("%s: ended at step %ld\n", road.name.c_str(), steps);
}

INSTANTIATE_TEST_SUITE_P(Roads, PowerCut, ::testing::ValuesIn(crashRoadNames()),
                         [](const auto& info) { return rowName(info.param); });

} // namespace
} // namespace mc
