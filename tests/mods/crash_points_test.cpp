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
// OLVANE_CRASH_STRIDE=<k> stops at every k-th step only (scripts/crash-points.sh
// runs every step); OLVANE_CRASH_ROADS=<a,b> runs only those roads.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "core/base/text.h"
#include "core/files/files.h"
#include "core/files/hash.h"
#include "core/files/paths.h"
#include "instances/leftovers.h"
#include "mods_helpers.h"
#include "support/build_paths.h"
#include "support/fixture_server.h"
#include "support/test_env.h"

extern char** environ;

namespace mc {
namespace {

namespace fs = std::filesystem;
using Snapshot = std::map<std::string, std::string>;  // relative path -> content

constexpr long kMostSteps = 3000;
// Names of our temporaries and their records.
const std::regex kTemporary(R"((^temp/held/)|\.staging-|\.tmp[0-9]|\.part([0-9]|$)|\.update-|\.replaced-|olvane-partial)");

// Regular files, links and empty folders below data, relative; instance
// folders that were not there before under "instances/*"; the log left out.
Snapshot snapshot(const fs::path& data, const std::set<std::string>& instancesBefore) {
    Snapshot out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(data, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code tec;
        std::string rel = it->path().lexically_relative(data).generic_string();
        // an empty folder is a thing left too; our temp folder itself is not
        const bool folder = it->is_directory(tec) && !it->is_symlink(tec);
        if (folder && (rel == "temp" || !fs::is_empty(it->path(), tec))) continue;
        if (util::startsWith(rel, "launcher_logs")) continue;
        if (util::startsWith(rel, "instances/")) {
            const auto slash = rel.find('/', 10);
            const std::string id = rel.substr(10, slash == std::string::npos ? std::string::npos : slash - 10);
            if (slash != std::string::npos && !instancesBefore.count(id)) rel = "instances/*" + rel.substr(slash);
        }
        out[rel] = folder ? "@empty folder" : it->is_symlink(tec) ? "@link" : util::readFile(it->path()).value_or("@unreadable");
    }
    return out;
}

std::set<std::string> instanceFolders(const fs::path& data) {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(data / "instances", ec), end; !ec && it != end; it.increment(ec))
        out.insert(it->path().filename().string());
    return out;
}

struct CrashRoad {
    std::string name;
    // Makes what is there before the road in the fresh data folder; the
    // runner's argument.
    std::function<std::string(const fs::path& data)> prepare;
    // Whether a second whole run leaves what the first did.
    bool again = true;
    // Files whose content the road may change more than once (an index of a thing
    // the road adds): compared by presence only.
    std::set<std::string> changing;
    // Beginnings of the names of each thing the road makes or replaces whole.
    std::vector<std::string> things;
};

struct RoadEnd {
    bool killed = false;
    int exit = -1;
};

RoadEnd runRoad(const fs::path& data, const std::string& road, const std::string& arg, long at) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::vector<std::string> args{"env",
                                  "LD_PRELOAD=" + test::crashShim(),
                                  // a preloaded library comes before the sanitizer's runtime
                                  std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                                      "verify_asan_link_order=0:detect_leaks=0",
                                  "OLVANE_CRASH_AT=" + (at > 0 ? std::to_string(at) : std::string()),
                                  test::roadRunnerBinary(),
                                  data.string(),
                                  "crash",
                                  road,
                                  arg};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string out = (data.parent_path() / (data.filename().string() + ".runner.log")).string();
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    RoadEnd r;
    const int rc = ::posix_spawnp(&pid, "env", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return r;
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// What the disk shows after a stop and the sweep, against before and the whole run.
void expectOneOrTheOther(const Snapshot& before, const Snapshot& whole, const Snapshot& now, const CrashRoad& road) {
    for (const auto& [name, content] : now)
        if (!before.count(name) && !whole.count(name))
            ADD_FAILURE() << "left behind: " << name;
    // each thing the road makes or replaces: the new one whole, or the old one
    for (const std::string& thing : road.things) {
        std::vector<std::string> added, removed;
        for (const auto& [name, content] : whole)
            if (util::startsWith(name, thing) && !before.count(name)) added.push_back(name);
        for (const auto& [name, content] : before)
            if (util::startsWith(name, thing) && !whole.count(name)) removed.push_back(name);
        std::size_t addedThere = 0, removedThere = 0;
        std::string addedNames;
        for (const std::string& n : added) {
            addedThere += now.count(n);
            addedNames += " " + n + (now.count(n) ? "" : " (not there)");
        }
        for (const std::string& n : removed) removedThere += now.count(n);
        const bool none = addedThere == 0 && removedThere == removed.size();
        const bool all = addedThere == added.size() && removedThere == 0;
        EXPECT_TRUE(none || all) << thing << ": " << added.size() << " added, " << addedThere
                                 << " of them there:" << addedNames << "; " << removed.size() << " replaced, "
                                 << removedThere << " of them still there";
    }
    for (const auto& [name, content] : before) {
        const auto it = now.find(name);
        if (!whole.count(name)) {
            if (it != now.end()) EXPECT_EQ(it->second, content) << name << " changed";
            continue;
        }
        if (it == now.end()) {
            ADD_FAILURE() << "lost: " << name;
            continue;
        }
        if (road.changing.count(name)) continue;
        EXPECT_TRUE(it->second == content || it->second == whole.at(name)) << name << " is neither old nor new";
    }
}

struct Servers {
    test::FixtureServer cdn;
    std::string jarSha1;
    Servers() {
        const std::string jar = "jar a 2";
        jarSha1 = hash::sha1Hex(jar);
        cdn.route("/a-2.jar", test::FixtureRoute::ok(jar));
        cdn.route("/m/b.jar", test::FixtureRoute::ok("jar b"));
    }
};

std::vector<CrashRoad> crashRoads(Servers& s, const fs::path& inputs) {
    const fs::path pack = inputs / "p.mrpack";
    const fs::path world = inputs / "W.zip";
    const nlohmann::json index = {
        {"formatVersion", 1},
        {"name", "Пак"},
        {"files",
         {{{"path", "mods/b.jar"}, {"downloads", {s.cdn.url("/m/b.jar")}}, {"hashes", {{"sha1", hash::sha1Hex("jar b")}}}}}},
        {"dependencies", {{"minecraft", "1.20.1"}}}};
    test::writeZip(pack, {{"modrinth.index.json", index.dump()},
                          {"overrides/config/a.txt", "a"},
                          {"overrides/config/b.txt", "b"}});
    s.cdn.route("/p.mrpack", test::FixtureRoute::ok(*util::readFile(pack)));
    test::writeZip(world, {{"W/level.dat", "level"}, {"W/region/r.0.0.mca", "region"}, {"W/data/a.dat", "a"}});
    const fs::path worlds = inputs / "WV.zip";
    test::writeZip(worlds, {{"W/level.dat", "level"}, {"W/region/r.0.0.mca", "region"}, {"V/level.dat", "level v"},
                            {"V/region/r.0.0.mca", "region v"}});

    auto earlierInstance = [](const fs::path& data) {
        test::writeTextFile(data / "instances" / "game" / "instance.json", R"({"id":"game","name":"Прежняя"})");
        test::writeTextFile(data / "instances" / "game" / "keep.txt", "kept");
    };
    return {
        {"settings",
         [](const fs::path& data) {
             test::writeTextFile(data / "launcher_settings.json", R"({"crash":{"value":"old"},"kept":1})");
             return std::string();
         }},
        {"profile",
         [](const fs::path& data) {
             test::writeTextFile(data / "profiles.json",
                                 R"([{"id":"earlier","name":"Прежний","type":"offline"}])");
             return std::string();
         }},
        {"stats",
         [](const fs::path& data) {
             test::writeTextFile(data / "stats.json", R"({"launcherTime":100})");
             return std::string();
         },
         false},
        {"server",
         [earlierInstance](const fs::path& data) {
             earlierInstance(data);
             return (data / "instances" / "game").string();
         },
         false},
        {"create",
         [earlierInstance](const fs::path& data) {
             earlierInstance(data);
             return std::string();
         },
         false,
         {},
         {"instances/*/"}},
        {"world",
         [earlierInstance, world](const fs::path& data) {
             earlierInstance(data);
             test::writeTextFile(data / "instances" / "game" / "saves" / "Old" / "level.dat", "old");
             return (data / "instances" / "game").string() + "|" + world.string();
         },
         false,
         {},
         {"instances/game/saves/W/"}},
        // Two worlds of one archive: published both or neither.
        {"worlds",
         [earlierInstance, worlds](const fs::path& data) {
             earlierInstance(data);
             test::writeTextFile(data / "instances" / "game" / "saves" / "Old" / "level.dat", "old");
             return (data / "instances" / "game").string() + "|" + worlds.string();
         },
         false,
         {},
         {"instances/game/saves/"}},
        {"install",
         [earlierInstance, &s](const fs::path& data) {
             earlierInstance(data);
             return s.cdn.url("/p.mrpack");
         },
         false,
         {},
         {"instances/*/"}},
        {"update",
         [earlierInstance, &s](const fs::path& data) {
             earlierInstance(data);
             test::writeTextFile(data / "instances" / "game" / "mods" / "a-1.jar", "jar a 1");
             test::writeTextFile(data / "instances" / "game" / "mods" / "other.jar", "another mod");
             return (data / "instances" / "game" / "mods").string() + "|" + s.cdn.url("/a-2.jar") + "|" + s.jarSha1;
         },
         true,
         {},
         {"instances/game/mods/a-"}},
    };
}

bool wanted(const std::string& road) {
    const char* only = std::getenv("OLVANE_CRASH_ROADS");
    if (!only || !*only) return true;
    for (const std::string& r : util::split(only, ',', true))
        if (r == road) return true;
    return false;
}

TEST(CrashPoints, EveryStepOfEveryRoadLeavesTheOldOrTheNewAndRunsAgain) {
    const char* strideText = std::getenv("OLVANE_CRASH_STRIDE");
    const long stride = strideText && std::atol(strideText) > 0 ? std::atol(strideText) : 1;
    test::TempDir inputs;
    Servers servers;
    for (const CrashRoad& road : crashRoads(servers, inputs.path())) {
        if (!wanted(road.name)) continue;
        SCOPED_TRACE(road.name);
        // the whole road, once
        Snapshot before, whole;
        std::set<std::string> instancesBefore;
        {
            test::TempDataDir data;
            const std::string arg = road.prepare(data.path());
            instancesBefore = instanceFolders(data.path());
            before = snapshot(data.path(), instancesBefore);
            const RoadEnd r = runRoad(data.path(), road.name, arg, 0);
            ASSERT_EQ(r.exit, 0) << util::readFile(data.path().string() + ".runner.log").value_or("");
            leftovers::removeUnfinished();
            whole = snapshot(data.path(), instancesBefore);
            ASSERT_NE(before, whole) << "the road changed nothing";
        }
        long steps = 0;
        for (long at = 1; at <= kMostSteps; at += stride) {
            SCOPED_TRACE("stopped before step " + std::to_string(at));
            test::TempDataDir data;
            const std::string arg = road.prepare(data.path());
            const RoadEnd r = runRoad(data.path(), road.name, arg, at);
            if (!r.killed) {
                EXPECT_EQ(r.exit, 0) << util::readFile(data.path().string() + ".runner.log").value_or("");
                steps = at;
                break;
            }
            // the next start
            leftovers::removeUnfinished();
            expectOneOrTheOther(before, whole, snapshot(data.path(), instancesBefore), road);
            // and the road once more, to its end
            const RoadEnd again = runRoad(data.path(), road.name, arg, 0);
            EXPECT_EQ(again.exit, 0) << util::readFile(data.path().string() + ".runner.log").value_or("");
            leftovers::removeUnfinished();
            const Snapshot after = snapshot(data.path(), instancesBefore);
            if (road.again) EXPECT_EQ(after, whole) << "run again, not the whole road's result";
            // a road that adds another copy on a second run (a world, an instance) leaves no temporary either
            for (const auto& [name, content] : after)
                EXPECT_FALSE(std::regex_search(name, kTemporary)) << "run again, left: " << name;
            if (::testing::Test::HasFailure()) return;
        }
        EXPECT_GT(steps, 0) << "never ended within " << kMostSteps << " steps";
        std::printf("%s: ended at step %ld\n", road.name.c_str(), steps);
    }
}

} // namespace
} // namespace mc
