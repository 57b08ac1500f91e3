/*
 * Runs a program's operations ("roads") with a kill at a chosen file-system step and judges what
 * is left on the disk. A road's prepare fills a data folder and returns the argument, and runRoad
 * sends both to a RunnerServer, one per thread, whose wait status becomes a RoadEnd. eachStep
 * spreads the step numbers over threads and looks for the first run that ends by itself. snapshot
 * turns a data folder into a map of names and contents, and expectOneOrTheOther compares the map
 * after a stop with the ones from before and after a whole run. Prepare, run, sweep and snapshot
 * belong in that order.
 */
#include "crash_roads.h"

#include <gtest/gtest.h>

#include <gtest/gtest-spi.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "core/base/text.h"
#include "core/files/files.h"
#include "core/files/hash.h"
#include "mods_helpers.h"
#include "support/build_paths.h"
#include "support/test_env.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawnp so that the server
// starts with this process's environment.
extern char** environ;

namespace mc::test::crash {

namespace fs = std::filesystem;

// Searched for anywhere in a snapshot's name, but for temp/held/, which must stand at its start.
// After .part a digit or the end has to follow: "a.jar.part" and "a.jar.part3" match, "a.partial"
// does not.
const std::regex kTemporary(R"((^temp/held/)|\.staging-|\.tmp[0-9]|\.part([0-9]|$)|\.update-|\.replaced-|olvane-partial)");

// Maps each path, relative to data and with forward slashes, to its content or to a mark starting
// with "@". Whatever differs between two equal runs (new instance ids, times) is replaced by "*",
// since the maps are compared for equality.
Snapshot snapshot(const fs::path& data, const std::set<std::string>& instancesBefore) {
    Snapshot out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(data, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code tec;
        std::string rel = it->path().lexically_relative(data).generic_string();
        // an empty folder is a thing left too; the data folder's own folders
        // (temp, backups, runtime, ...), made on first use, are not
        const bool folder = it->is_directory(tec) && !it->is_symlink(tec);
        // A folder with something in it is told by the entries below it, so it needs none of its
        // own.
        if (folder && (rel.find('/') == std::string::npos || !fs::is_empty(it->path(), tec))) continue;
        if (util::startsWith(rel, "launcher_logs")) continue;
        if (util::startsWith(rel, "instances/")) {
            const auto slash = rel.find('/', 10);
            const std::string id = rel.substr(10, slash == std::string::npos ? std::string::npos : slash - 10);
            if (slash != std::string::npos && !instancesBefore.count(id)) rel = "instances/*" + rel.substr(slash);
        }
        // a backup's name carries the time it was made, its bytes the files' times: its size tells
        if (util::startsWith(rel, "backups/") && !folder) {
            // For example, "W_1-2-3_4-5.zip" becomes "W_*.zip".
            rel = std::regex_replace(rel, std::regex(R"(_[0-9-]+_[0-9-]+)"), "_*");
            out[rel] = "@zip of " + std::to_string(fs::file_size(it->path(), tec));
            continue;
        }
        std::string content =
            folder ? "@empty folder" : it->is_symlink(tec) ? "@link" : util::readFile(it->path()).value_or("@unreadable");
        // a new instance's record carries the time it was made; an empty one stays empty
        if (it->path().filename() == "instance.json" && !content.empty())
            content = std::regex_replace(content, std::regex(R"("created": [0-9]+)"), "\"created\": *");
        out[rel] = std::move(content);
    }
    return out;
}

// Taken after prepare and before the run, this tells snapshot which ids to keep by name. Without
// an instances folder the iterator sets ec and the set is empty.
std::set<std::string> instanceFolders(const fs::path& data) {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(data / "instances", ec), end; !ec && it != end; it.increment(ec))
        out.insert(it->path().filename().string());
    return out;
}

// The log lies beside the data folder, not in it, so that it never shows up in a snapshot. It is
// empty when no log was written.
std::string runnerLog(const fs::path& data) {
    return util::readFile(data.string() + ".runner.log").value_or("");
}

namespace {

std::string logOf(const fs::path& data) { return data.string() + ".runner.log"; }

// A road runner that forks each of this thread's runs from one start of its
// own ("serve"): a sanitized program's start costs a tenth of a second, and a
// table makes thousands of runs. The crash shim is preloaded and stays
// unarmed but for a road's run.
class RunnerServer {
public:
    // If a socket pair or the start fails, pid_ stays or becomes -1, and each later run answers
    // nullopt instead of throwing here.
    RunnerServer() {
        int request[2], reply[2];
        // Close-on-exec keeps these ends out of servers that other threads start. A copy held
        // there would keep the connection open after its owner has closed it.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, request) != 0) return;
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, reply) != 0) {
            ::close(request[0]);
            ::close(request[1]);
            return;
        }
        const char* asan = std::getenv("ASAN_OPTIONS");
        // Going through env sets the preload for the server alone. This process stays without the
        // shim, so its own file calls are not counted.
        std::vector<std::string> args{"env",
                                      "LD_PRELOAD=" + test::crashShim(),
                                      // a preloaded library comes before the sanitizer's runtime
                                      std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                                          "verify_asan_link_order=0:detect_leaks=0",
                                      test::roadRunnerBinary(),
                                      "serve"};
        std::vector<char*> argv;
        // argv points into the strings of args, so args has to be complete by now: adding to it
        // later could move them.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The copies at 0 and 1 don't carry the close-on-exec flag, so they outlive the exec: the
        // server gets requests on its standard input and answers on its standard output.
        posix_spawn_file_actions_adddup2(&fa, request[1], 0);
        posix_spawn_file_actions_adddup2(&fa, reply[1], 1);
        // Failure comes back as the return value, and pid_ can't be relied on then, so it is set
        // back to -1.
        if (::posix_spawnp(&pid_, "env", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(request[1]);
        ::close(reply[1]);
        // The child's ends are closed on this side by now. That is why recv returns 0 when the
        // server dies, where it would otherwise wait for ever.
        to_ = request[0];
        from_ = reply[0];
    }
    // The sockets are closed first because that ends the server's input. Waiting for the process
    // before that could block on a server that still waits for a request.
    ~RunnerServer() {
        ::close(to_);
        ::close(from_);
        if (pid_ > 0)
            while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
    }
    // A copy would close the same descriptors and wait for the same process a second time.
    RunnerServer(const RunnerServer&) = delete;
    RunnerServer& operator=(const RunnerServer&) = delete;

    // The run's wait status; nullopt when the server is gone.
    std::optional<int> run(const std::vector<std::string>& request) {
        if (pid_ <= 0) return std::nullopt;
        // A request is the number of items and then the items, each ended by a zero byte: {"a",
        // "", "bc"} is sent as 3, a, nothing, bc. An empty item thus keeps its place, but no item
        // may contain a zero byte.
        std::string bytes = std::to_string(request.size()) + '\0';
        for (const std::string& item : request) {
            bytes += item;
            bytes += '\0';
        }
        for (std::size_t sent = 0; sent < bytes.size();) {
            // With MSG_NOSIGNAL a dead server gives an error here. Without it, SIGPIPE would end
            // the whole test program.
            const ssize_t n = ::send(to_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            sent += std::size_t(n);
        }
        int status = 0;
        std::size_t got = 0;
        // The status comes as the raw bytes of an int, which works as both ends run on one
        // machine. A stream may deliver them in pieces, hence the count.
        while (got < sizeof status) {
            const ssize_t n = ::recv(from_, reinterpret_cast<char*>(&status) + got, sizeof status - got, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            got += std::size_t(n);
        }
        return status;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
};

// Puts the log path, the step and the trace path before the caller's arguments. The order is the
// protocol with the runner, so it can't change on this side alone.
RoadEnd serve(const fs::path& data, const std::string& at, const fs::path& trace, std::vector<std::string> args) {
    // Each thread starts its server at the first call and closes it when the thread ends. So no
    // lock is needed, and a server has one request at a time.
    thread_local RunnerServer server;
    std::vector<std::string> request{logOf(data), at, trace.string()};
    for (std::string& a : args) request.push_back(std::move(a));
    RoadEnd r;
    const std::optional<int> status = server.run(request);
    if (!status) {
        ADD_FAILURE() << "the road runner's server is gone";
        return r;
    }
    // Only SIGKILL counts as the planned stop. A run that dies of another signal, such as SIGSEGV,
    // has killed false and exit -1, and so fails the callers' check for 0.
    r.killed = WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL;
    r.exit = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    return r;
}

} // namespace

// A step of 0 or less is sent as an empty string, which lets the road run to its end. runnerRoad
// lets several rows use one road of the runner: "mrpack" and "curseforge" both ask for "import".
RoadEnd runRoad(const fs::path& data, const CrashRoad& road, const std::string& arg, long at, const fs::path& trace) {
    return serve(data, at > 0 ? std::to_string(at) : std::string(), trace,
                 {data.string(), "crash", road.runnerRoad.empty() ? road.name : road.runnerRoad, arg});
}

// The sweep runs in the runner as well, as a process of its own like the next start it stands for,
// and with no step to stop at.
void sweep(const fs::path& data, bool renumbered) {
    std::vector<std::string> args{data.string(), "sweep"};
    if (renumbered) args.push_back("renumbered");
    const RoadEnd r = serve(data, "", "", std::move(args));
    EXPECT_EQ(r.exit, 0) << "the sweep failed: " << runnerLog(data);
}

// These files lie beside the data folder and would outlive it. The error code keeps the destructor
// from throwing, and a file that isn't there is no error.
SideFiles::~SideFiles() {
    std::error_code ec;
    for (const char* side : {".runner.log", ".trace", ".trace.keep"}) fs::remove_all(data.string() + side, ec);
}

// Calls step for 1, 1 + stride and so on from several threads at once, so step must not share a
// data folder between calls. It returns true if the run was stopped at that step and false if the
// run got to its end. The result is the lowest step that ended, or 0 when a step failed or none
// ended within kMostSteps.
long eachStep(long stride, const std::function<bool(long at)>& step) {
    struct Done {
        bool ended = false;
        std::vector<::testing::TestPartResult> failures;
    };
    std::mutex mutex;
    // Sorted by step, so that the report below comes in step order whichever thread finished
    // first.
    std::map<long, Done> done;
    std::atomic<long> next{1};
    // One past the last possible step means that no run has ended yet.
    std::atomic<long> end{kMostSteps + 1};
    std::atomic<bool> failed{false};
    auto work = [&] {
        while (!failed) {
            // Each number is handed out once. With a stride of 3 the threads take 1, 4, 7 and so
            // on.
            const long at = next.fetch_add(stride);
            if (at > kMostSteps || at > end) return;
            ::testing::TestPartResultArray results;
            Done d;
            {
                // this thread's failures, held for the report below
                ::testing::ScopedFakeTestPartResultReporter hold(
                    ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
                d.ended = !step(at);
            }
            // Copied, because results goes away with this turn of the loop.
            for (int i = 0; i < results.size(); ++i) d.failures.push_back(results.GetTestPartResult(i));
            // Keeps all threads from taking another step. Steps already running still finish and
            // are recorded.
            if (!d.failures.empty()) failed = true;
            // Lowers end to this step unless another thread has set a lower one. A failed exchange
            // loads the current value into e, and the condition is checked again: if runs end at
            // 31 and 28, end is 28 in either order.
            for (long e = end; d.ended && at < e && !end.compare_exchange_weak(e, at);) {
            }
            std::lock_guard lock(mutex);
            done.emplace(at, std::move(d));
        }
    };
    // hardware_concurrency may return 0 when the number of cores is unknown, so the pool below has
    // at least one thread.
    long jobs = std::thread::hardware_concurrency();
    if (const char* text = std::getenv("OLVANE_CRASH_JOBS"); text && std::atol(text) > 0) jobs = std::atol(text);
    std::vector<std::thread> pool;
    for (long i = 0; i < std::max(jobs, 1L); ++i) pool.emplace_back(work);
    // After the joins no thread writes to done any more, so it is read without the lock.
    for (std::thread& t : pool) t.join();

    long endedAt = 0;
    for (const auto& [at, d] : done) {
        // Threads may have run steps past the first one that ended. Those are no stops, so they
        // stay out of the report.
        if (at > end) break;
        // Reported again with the file and line of the failed check, so that the message points
        // there and not here.
        for (const auto& f : d.failures)
            ADD_FAILURE_AT(f.file_name() ? f.file_name() : "?", f.line_number()) << f.message();
        if (d.ended) endedAt = at;
    }
    return failed ? 0 : endedAt;
}

// Compares the state after a stop (now) with the old one and with the whole road's result. An
// entry in road.things is a name prefix whose files must appear or be replaced together. Names in
// road.changing have to exist, with any content. With contentsToo false, files the road adds are
// checked by name only.
void expectOneOrTheOther(const Snapshot& before, const Snapshot& whole, const Snapshot& now, const CrashRoad& road,
                         bool contentsToo) {
    // things not listed for want of their marker: whatever they hold
    auto unlisted = [&](const std::string& name) {
        // A thing whose marker file isn't there counts as unfinished, for instance
        // "runtime/adoptium-17/" without its ".olvane_complete". Its files are then exempt from
        // the checks, except that temporaries are still reported.
        if (road.marker.empty()) return false;
        for (const std::string& thing : road.things)
            if (util::startsWith(name, thing) && !now.count(thing + road.marker)) return true;
        return false;
    };
    // an empty folder on the way to what the whole road makes (backups/saves,
    // runtime/<kind>), outside the instances, is the data folder's own
    auto onTheWay = [&](const std::string& name, const std::string& content) {
        if (content != "@empty folder" || util::startsWith(name, "instances/")) return false;
        // lower_bound gives the first name not before "backups/saves/", say. If any name in whole
        // lies below that folder, it is this one, so one look is enough.
        const auto next = whole.lower_bound(name + "/");
        return next != whole.end() && util::startsWith(next->first, name + "/");
    };
    for (const auto& [name, content] : now)
        if (!before.count(name) && !whole.count(name) && !onTheWay(name, content) &&
            !(unlisted(name) && !std::regex_search(name, kTemporary)))
            ADD_FAILURE() << "left behind: " << name;
    // each thing the road makes or replaces: the new one whole, or the old one
    for (const std::string& thing : road.things) {
        if (unlisted(thing)) continue;
        // added holds names the whole road creates, removed the ones it takes away. If it replaces
        // a-1.jar by a-2.jar, a-1.jar alone passes as "none" and a-2.jar alone as "all". With both
        // there, or neither, both tests are false and the check fails.
        std::vector<std::string> added, removed;
        for (const auto& [name, content] : whole)
            if (util::startsWith(name, thing) && !before.count(name)) added.push_back(name);
        for (const auto& [name, content] : before)
            if (util::startsWith(name, thing) && !whole.count(name)) removed.push_back(name);
        std::size_t addedThere = 0, addedWhole = 0, removedThere = 0;
        std::string addedNames;
        for (const std::string& n : added) {
            const auto it = now.find(n);
            addedThere += it != now.end();
            const bool same = it != now.end() && it->second == whole.at(n);
            addedWhole += same;
            addedNames += " " + n + (it == now.end() ? " (not there)"
                                     : same || !contentsToo
                                         ? ""
                                         : " (not whole: " + it->second.substr(0, 60) + " instead of " +
                                               whole.at(n).substr(0, 60) + ")");
        }
        for (const std::string& n : removed) removedThere += now.count(n);
        const bool none = addedThere == 0 && removedThere == removed.size();
        // Files added in part count as there but not as whole, so "none" and "all" both fail for
        // them as long as contents are compared.
        const bool all = (contentsToo ? addedWhole : addedThere) == added.size() && removedThere == 0;
        EXPECT_TRUE(none || all) << thing << ": " << added.size() << " added, " << addedThere
                                 << " of them there:" << addedNames << "; " << removed.size() << " replaced, "
                                 << removedThere << " of them still there";
    }
    for (const auto& [name, content] : before) {
        if (unlisted(name)) continue;
        const auto it = now.find(name);
        // The whole road removes this one, so it may be gone already. If it is still there, it
        // must have its old bytes.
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
    if (!contentsToo) return;
    // what a thing the road added shows is whole, never a name over no data
    for (const auto& [name, content] : now) {
        // Covers new names outside road.things, which no check above has compared by content.
        const auto w = whole.find(name);
        if (before.count(name) || w == whole.end() || road.changing.count(name) || unlisted(name)) continue;
        bool inThing = false;
        for (const std::string& thing : road.things) inThing = inThing || util::startsWith(name, thing);
        if (!inThing) EXPECT_EQ(content, w->second) << name << " is listed but not whole";
    }
}

// Sets up what the roads download. The sha1 is taken from the same bytes that are served, so the
// update road gets a hash that fits its jar.
Servers::Servers() {
    const std::string jar = "jar a 2";
    jarSha1 = hash::sha1Hex(jar);
    cdn.route("/a-2.jar", FixtureRoute::ok(jar));
    cdn.route("/m/b.jar", FixtureRoute::ok("jar b"));
    java.publishRuntime("java-runtime-gamma", "17.0.8", java.standardFiles("17.0.8"));
    // a zip, unpacked in this process: its writes are the road's to record
    TempDir made;
    writeZip(made / "jre.zip", {{"jdk-17.0.8+7-jre/bin/java", fakeJavaScript("17.0.8")},
                                {"jdk-17.0.8+7-jre/lib/modules", "modules of 17"}});
    // The archive is passed on as bytes, read before made and its folder go away at the end of the
    // constructor.
    java.publishAdoptium(17, "jre", "OpenJDK17U-jre.zip", *util::readFile(made / "jre.zip"), "17.0.8+7");
}

// Writes the input archives and builds every row anew at each call. The rows copy the paths they
// need but hold s by reference, so s has to outlive them.
std::vector<CrashRoad> crashRoads(Servers& s, const fs::path& inputs) {
    const fs::path pack = inputs / "p.mrpack";
    const fs::path world = inputs / "W.zip";
    const nlohmann::json index = {
        {"formatVersion", 1},
        {"name", "Пак"},
        {"files",
         {{{"path", "mods/b.jar"}, {"downloads", {s.cdn.url("/m/b.jar")}}, {"hashes", {{"sha1", hash::sha1Hex("jar b")}}}}}},
        {"dependencies", {{"minecraft", "1.20.1"}}}};
    writeZip(pack, {{"modrinth.index.json", index.dump()},
                    {"overrides/config/a.txt", "a"},
                    {"overrides/config/b.txt", "b"}});
    s.cdn.route("/p.mrpack", FixtureRoute::ok(*util::readFile(pack)));
    writeZip(world, {{"W/level.dat", "level"}, {"W/region/r.0.0.mca", "region"}, {"W/data/a.dat", "a"}});
    const fs::path worlds = inputs / "WV.zip";
    writeZip(worlds, {{"W/level.dat", "level"}, {"W/region/r.0.0.mca", "region"}, {"V/level.dat", "level v"},
                      {"V/region/r.0.0.mca", "region v"}});
    const fs::path curse = inputs / "cf.zip";
    const nlohmann::json manifest = {{"manifestType", "minecraftModpack"},
                                     {"manifestVersion", 1},
                                     {"name", "CF"},
                                     {"minecraft", {{"version", "1.20.1"}, {"modLoaders", nlohmann::json::array()}}},
                                     {"files", nlohmann::json::array()},
                                     {"overrides", "overrides"}};
    writeZip(curse, {{"manifest.json", manifest.dump()},
                     {"overrides/config/c.txt", "c"},
                     {"overrides/options.txt", "options"}});

    // An instance that was there before the run. As "game" is among the earlier folders, snapshot
    // keeps its name, and a change to its files shows up as one.
    auto earlierInstance = [](const fs::path& data) {
        writeTextFile(data / "instances" / "game" / "instance.json", R"({"id":"game","name":"Прежняя"})");
        writeTextFile(data / "instances" / "game" / "keep.txt", "kept");
    };
    return {
        {"settings",
         [](const fs::path& data) {
             writeTextFile(data / "launcher_settings.json", R"({"crash":{"value":"old"},"kept":1})");
             return std::string();
         }},
        {"profile",
         [](const fs::path& data) {
             writeTextFile(data / "profiles.json", R"([{"id":"earlier","name":"Прежний","type":"offline"}])");
             return std::string();
         }},
        {"stats",
         [](const fs::path& data) {
             writeTextFile(data / "stats.json", R"({"launcherTime":100})");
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
             writeTextFile(data / "instances" / "game" / "saves" / "Old" / "level.dat", "old");
             // Roads that need more than one value get them in one string, joined by "|".
             return (data / "instances" / "game").string() + "|" + world.string();
         },
         false,
         {},
         {"instances/game/saves/W/"}},
        // Two worlds of one archive: published both or neither.
        {"worlds",
         [earlierInstance, worlds](const fs::path& data) {
             earlierInstance(data);
             writeTextFile(data / "instances" / "game" / "saves" / "Old" / "level.dat", "old");
             // The prefix takes in both W and V, so one world without the other is neither none
             // nor all. The save Old is there before and after, so it counts as neither added nor
             // removed.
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
             writeTextFile(data / "instances" / "game" / "mods" / "a-1.jar", "jar a 1");
             writeTextFile(data / "instances" / "game" / "mods" / "other.jar", "another mod");
             // The prefix "a-" covers the old and the new jar together, while other.jar falls
             // under the rule that it must not change.
             return (data / "instances" / "game" / "mods").string() + "|" + s.cdn.url("/a-2.jar") + "|" + s.jarSha1;
         },
         true,
         {},
         {"instances/game/mods/a-"}},
        {"clone",
         [earlierInstance](const fs::path& data) {
             earlierInstance(data);
             writeTextFile(data / "instances" / "game" / "options.txt", "fov:90");
             writeTextFile(data / "instances" / "game" / "mods" / "m.jar", "a mod");
             writeTextFile(data / "instances" / "game" / "saves" / "Old" / "level.dat", "old");
             return std::string("game");
         },
         false,
         {},
         {"instances/*/"}},
        {"mrpack",
         [earlierInstance, pack](const fs::path& data) {
             earlierInstance(data);
             return pack.string();
         },
         false,
         {},
         {"instances/*/"},
         "import"},
        {"curseforge",
         [earlierInstance, curse](const fs::path& data) {
             earlierInstance(data);
             return curse.string();
         },
         false,
         {},
         {"instances/*/"},
         "import"},
        {"store",
         [earlierInstance, &s](const fs::path& data) {
             earlierInstance(data);
             writeTextFile(data / "instances" / "game" / "mods" / "other.jar", "another mod");
             return (data / "instances" / "game").string() + "|" + s.cdn.url("/m/b.jar") + "|" +
                    hash::sha1Hex("jar b");
         },
         true,
         {},
         {"instances/game/mods/stored.jar"}},
        {"backup",
         [earlierInstance](const fs::path& data) {
             earlierInstance(data);
             writeTextFile(data / "instances" / "game" / "saves" / "W" / "level.dat", "level");
             writeTextFile(data / "instances" / "game" / "saves" / "W" / "region" / "r.0.0.mca", "region");
             // A backup is compared by its masked name and its size, see snapshot, so the prefix
             // stands for the one new archive.
             return (data / "instances" / "game" / "saves" / "W").string() + "|game";
         },
         false,
         {},
         {"backups/"}},
        {"java-mojang",
         [&s](const fs::path&) { return s.java.server().baseUrl(); },
         true,
         {},
         {"runtime/java-runtime-gamma/"},
         {},
         ".olvane_complete"},
        {"java-adoptium",
         [&s](const fs::path&) { return s.java.server().baseUrl(); },
         true,
         {},
         {"runtime/adoptium-17/"},
         {},
         ".olvane_complete"},
    };
}

// An unknown name is recorded as a failure and gives a road with an empty name, which the caller
// has to check before it runs anything.
CrashRoad crashRoad(Servers& s, const fs::path& inputs, const std::string& name) {
    for (CrashRoad& r : crashRoads(s, inputs))
        if (r.name == name) return r;
    ADD_FAILURE() << "no road " << name;
    return {};
}

// Kept apart from crashRoads because the test parameters are needed before there are servers or an
// input folder. A new row has to be added here too, or it never becomes a test; a name that is
// only here fails in crashRoad.
std::vector<std::string> crashRoadNames() {
    return {"settings", "profile", "stats",   "server", "create", "world",  "worlds",      "install",
            "update",   "clone",   "mrpack",  "curseforge", "store", "backup", "java-mojang", "java-adoptium"};
}

// GoogleTest allows only letters, digits and underscores in the name of a parameter: "java-mojang"
// becomes "java_mojang".
std::string rowName(const std::string& road) {
    std::string n = road;
    for (char& c : n)
        if (c == '-') c = '_';
    return n;
}

// An unset or empty variable selects all roads. Otherwise a name has to match a listed one as a
// whole, so "world" doesn't select "worlds".
bool wanted(const std::string& road) {
    const char* only = std::getenv("OLVANE_CRASH_ROADS");
    if (!only || !*only) return true;
    for (const std::string& r : util::split(only, ',', true))
        if (r == road) return true;
    return false;
}

long strideOr(long fallback) {
    const char* text = std::getenv("OLVANE_CRASH_STRIDE");
    // atol gives 0 for text that is no number, so "abc", "0" and "-2" all lead to the fallback. A
    // stride of 0 would hand out the same step for ever.
    return text && std::atol(text) > 0 ? std::atol(text) : fallback;
}

} // namespace mc::test::crash
