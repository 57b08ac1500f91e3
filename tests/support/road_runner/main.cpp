// Runs one road that makes a thing of many files, in a process of its own, so
// that a test can kill it (SIGKILL) in the middle or have it close as the
// launcher closes: jobs cancelled, the close bound given, then exit.
//
//   road-runner <data folder> kill|close clone <instance id>
//   road-runner <data folder> kill|close import <archive>
//   road-runner <data folder> kill|close install <pack url>
//   road-runner <data folder> kill|close world <game folder> <archive>
//   road-runner <data folder> kill export zip|mrpack <instance id> <target>
//   road-runner <data folder> kill export world <world folder> <target>
//   road-runner <data folder> kill backup <world folder> <instance id>   (two backups, one after the other)
//   road-runner <data folder> hold <game folder> <chosen folder>
//   road-runner <data folder> crash <road> [<argument>]
//   road-runner <data folder> sweep
//   road-runner serve
//
// "hold" makes one temporary of every kind as the roads make them (an
// instance's and a world's staging folder, an archive's temporary in a folder
// the user chose, a mod update's part file, an argument file, a fetched
// pack), writes their paths, one a line, to "<data folder>/held-ready", and
// waits to be killed.
//
// "crash" runs one short road straight, without a job, for the crash shim
// (tests/support/crash_shim) preloaded to count its file-system steps and
// stop it dead at one of them: settings, profile, stats, server (<game
// folder>), create, world or worlds (<game folder> and <archive> as "a|b"), install
// (<pack url>), update (<mods folder>|<url>|<sha1>), clone (<instance id>),
// import (<archive>: a .mrpack or a CurseForge zip), store (<game
// folder>|<url>|<sha1>), backup (<world folder>|<instance id>), java-mojang
// and java-adoptium (<services base>: the JavaServices layout). Exit code 0
// when the road ended, 1 when it failed.
//
// "sweep" is the next start's sweep of what dead runs left unfinished, for a
// test that runs many data folders side by side (the sweep reads the one
// data folder of its process); "sweep renumbered" sees every device and inode
// number shifted, as on a drive numbered anew. Exit code 0.
//
// "serve" runs "crash" and "sweep" requests, one after another, each in a
// child forked from this process as it was before any road began: a
// sanitized start (loading, relocating, registering every global) costs a
// tenth of a second, a fork a few milliseconds, and the crash tables make
// thousands of runs. A request on standard input is the number of its
// strings and then the strings, each ended by a NUL: the file the child's output is
// appended to, OLVANE_CRASH_AT, OLVANE_CRASH_TRACE, then the arguments as
// above. The reply on standard output is the child's wait status (an int).
// End of input ends the server.
//
// "close" waits until the road's staging folder is there, then shuts the
// jobs down with a bound of one millisecond and exits, as the launcher does
// when a job outlives its close bound. Exit code 0 after either way ends.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <cerrno>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "accounts/profile_store.h"
#include "core/archive/zip.h"
#include "core/base/jobs.h"
#include "core/base/log.h"
#include "core/files/atomic_write.h"
#include "core/files/files.h"
#include "core/files/held.h"
#include "core/files/part_file.h"
#include "core/files/paths.h"
#include "core/files/settings.h"
#include "core/files/staging.h"
#include "install/java_install.h"
#include "instances/instance_store.h"
#include "instances/leftovers.h"
#include "instances/servers_dat.h"
#include "instances/worlds.h"
#include "launch/arg_file.h"
#include "mods/local_file.h"
#include "mods/modpacks.h"
#include "online/play_stats.h"
#include "store/install.h"

namespace fs = std::filesystem;

namespace {

// Whether the road has begun building in dir.
bool stagingStarted(const fs::path& dir) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (mc::util::isStagingName(it->path().filename().string())) return true;
    return false;
}

} // namespace

// The "hold" command: every kind of temporary, held until killed.
int hold(const fs::path& game, const fs::path& chosen) {
    std::vector<fs::path> made;
    mc::util::StagingDir instance(mc::paths::instancesDir());
    std::ofstream(instance.path() / "instance.json") << "{}";
    made.push_back(instance.path());
    mc::util::StagingDir world(game / "saves");
    std::ofstream(world.path() / "level.dat") << "level";
    made.push_back(world.path());
    mc::ZipWriter zip;
    if (!zip.open(chosen / "out.zip") || !zip.addBytes("a.txt", "a", 0)) return 3;
    for (const auto& e : fs::directory_iterator(chosen))
        if (e.path().filename().string().rfind(".out.zip.olvane-partial.tmp" + std::to_string(::getpid()) + "-", 0) == 0)
            made.push_back(e.path());
    // a mod update fetches the new file under a hidden name of its own
    const fs::path update = game / "mods" / ".b.jar.update-abc";
    mc::util::HeldTemporary updating(update, mc::util::HeldTemporary::Kind::File);
    fs::create_directories(update.parent_path());
    mc::util::PartFile part = mc::util::PartFile::create(update);
    if (!part.ok()) return 3;
    std::fputs("half of it", part.stream());
    std::fflush(part.stream());
    made.push_back(part.path());
    const fs::path args = mc::argfile::folder() / "launch-1-held.args";
    if (!mc::argfile::write(args, "--accessToken secret\n")) return 3;
    made.push_back(args);
    const fs::path pack = mc::paths::tempDir() / "pack-abc-p.mrpack";
    mc::util::HeldTemporary fetched(pack, mc::util::HeldTemporary::Kind::File);
    std::ofstream(pack) << "a fetched pack";
    fetched.made();
    made.push_back(pack);

    std::string list;
    for (const fs::path& p : made) list += p.string() + "\n";
    if (!mc::util::writeFileAtomic(mc::paths::dataDir() / "held-ready", list)) return 3;
    while (true) ::pause();
}

// The "crash" command.
int crash(const std::string& road, const std::string& arg) {
    auto split = [](const std::string& s) {
        std::vector<std::string> out;
        for (std::size_t at = 0;;) {
            const auto bar = s.find('|', at);
            out.push_back(s.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
            if (bar == std::string::npos) return out;
            at = bar + 1;
        }
    };
    const auto args = split(arg);
    mc::Settings::instance().load(mc::paths::settingsFile());
    mc::ProfileStore::instance().load();
    std::function<void()> run;
    if (road == "settings") {
        run = [] {
            mc::Settings::instance().set<std::string>("crash.value", "new");
            if (!mc::Settings::instance().save()) throw std::runtime_error("not saved");
        };
    } else if (road == "profile") {
        run = [] {
            mc::Profile p;
            p.id = "made";
            p.name = "Новый";
            mc::ProfileStore::instance().upsert(p);
        };
    } else if (road == "stats") {
        run = [] { mc::backend::addPlayTime(60, false); };
    } else if (road == "server") {
        run = [arg] {
            if (!mc::addServerToServersDat(arg, "Новый", "new.example.org", "")) throw std::runtime_error("not added");
        };
    } else if (road == "create") {
        run = [] {
            mc::Instance rec;
            rec.id = "made";
            rec.name = "Новая";
            mc::InstanceStore::instance().create(rec);
        };
    } else if ((road == "world" || road == "worlds") && args.size() == 2) {
        run = [args] { mc::saves::importArchive(args[0], args[1]); };
    } else if (road == "install") {
        run = [arg] { mc::modpacks::installFromUrl(arg, "p.mrpack", "Пак", "", [](const std::string&, float) {}, nullptr); };
    } else if (road == "update" && args.size() == 3) {
        run = [args] {
            // the old file, or the new one when an earlier run got that far
            mc::mods::LocalFile f;
            for (const char* name : {"a-1.jar", "a-2.jar"})
                if (fs::exists(fs::path(args[0]) / name)) f.path = fs::path(args[0]) / name;
            f.fileName = f.path.filename().string();
            f.enabled = true;
            f.hasUpdate = true;
            f.updateUrl = args[1];
            f.updateFileName = "a-2.jar";
            f.updateSha1 = args[2];
            f.applyUpdate();
        };
    } else if (road == "clone") {
        run = [arg] { mc::InstanceStore::instance().duplicate(arg, "Копия"); };
    } else if (road == "import") {
        run = [arg] { mc::modpacks::importArchive(arg, [](const std::string&, float) {}, nullptr); };
    } else if (road == "store" && args.size() == 3) {
        run = [args] {
            mc::store::ProjectVersion v;
            v.id = "v1";
            v.projectId = "proj";
            mc::store::FileInfo f;
            f.url = args[1];
            f.filename = "stored.jar";
            f.sha1 = args[2];
            f.primary = true;
            v.files.push_back(f);
            mc::store::install(args[0], v, mc::store::Mods, "1.20.1", "fabric", false, {}, nullptr);
        };
    } else if (road == "backup" && args.size() == 2) {
        run = [args] {
            mc::saves::World w;
            w.path = args[0];
            w.folder = fs::path(args[0]).filename().string();
            mc::saves::backup(args[1], w, nullptr);
        };
    } else if (road == "java-mojang" || road == "java-adoptium") {
        mc::Settings::instance().set<std::string>("service_java_runtimes", arg + "/java");
        mc::Settings::instance().set<std::string>("service_adoptium_api", arg + "/adoptium");
        if (road == "java-mojang")
            run = [] {
                if (!mc::java::installMojang("java-runtime-gamma", 17, {}, nullptr)) throw std::runtime_error("none");
            };
        else
            run = [] { mc::java::installAdoptium(17, {}, nullptr); };
    } else {
        return 2;
    }
    if (auto arm = reinterpret_cast<void (*)()>(::dlsym(RTLD_DEFAULT, "olvane_crash_arm"))) arm();
    try {
        run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}

int runOnce(int argc, char** argv);

// One request's strings; false at the end of input.
bool readRequest(std::vector<std::string>& out) {
    out.clear();
    std::string item;
    long count = -1;
    for (;;) {
        char c;
        const ssize_t n = ::read(0, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (c != '\0') {
            item += c;
            continue;
        }
        if (count < 0) count = std::atol(item.c_str());
        else out.push_back(item);
        item.clear();
        if (long(out.size()) >= count) return true;
    }
}

int serve() {
    std::vector<std::string> request;
    while (readRequest(request)) {
        int status = 2 << 8;  // exit code 2: a request it cannot run
        if (request.size() >= 5) {
            const pid_t child = ::fork();
            if (child == 0) {
                const int log = ::open(request[0].c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
                const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                if (log < 0 || null < 0 || ::dup2(null, 0) < 0 || ::dup2(log, 1) < 0 || ::dup2(log, 2) < 0) ::_exit(2);
                ::setenv("OLVANE_CRASH_AT", request[1].c_str(), 1);
                ::setenv("OLVANE_CRASH_TRACE", request[2].c_str(), 1);
                std::vector<char*> argv{const_cast<char*>("road-runner")};
                for (std::size_t i = 3; i < request.size(); ++i) argv.push_back(request[i].data());
                argv.push_back(nullptr);
                const int code = runOnce(int(argv.size() - 1), argv.data());
                // no static destructors: unregistering a sanitized program's globals
                // costs more than the run; what a run writes is on disk by now
                mc::log::closeFile();
                std::fflush(nullptr);
                std::_Exit(code);
            }
            if (child > 0)
                while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
                }
        }
        if (::write(1, &status, sizeof status) != sizeof status) return 0;
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "serve") return serve();
    return runOnce(argc, argv);
}

int runOnce(int argc, char** argv) {
    if ((argc == 3 || argc == 4) && std::string(argv[2]) == "sweep") {
        if (!mc::paths::init(argv[1])) return 2;
        // a drive numbered anew: other device and inode numbers than the run that left the leftovers
        if (argc == 4 && std::string(argv[3]) == "renumbered") mc::util::shiftIdentitiesForTests(1u << 20, 7777);
        else if (argc == 4) return 2;
        mc::leftovers::removeUnfinished();
        return 0;
    }
    if (argc >= 4 && std::string(argv[2]) == "crash") {
        if (!mc::paths::init(argv[1])) return 2;
        mc::InstanceStore::instance().load();
        return crash(argv[3], argc > 4 ? argv[4] : "");
    }
    if (argc == 5 && std::string(argv[2]) == "hold") {
        if (!mc::paths::init(argv[1])) return 2;
        return hold(argv[3], argv[4]);
    }
    if (argc < 5) return 2;
    if (!mc::paths::init(argv[1])) return 2;
    const std::string mode = argv[2], road = argv[3];
    const std::string arg = argv[4];
    const std::string arg2 = argc > 5 ? argv[5] : "";
    const std::string arg3 = argc > 6 ? argv[6] : "";
    mc::InstanceStore::instance().load();

    fs::path watched = mc::paths::instancesDir();
    mc::JobManager::Work work;
    const mc::modpacks::Progress quiet = [](const std::string&, float) {};
    if (road == "clone") {
        work = [arg](mc::Job&) { mc::InstanceStore::instance().duplicate(arg, "Копия"); };
    } else if (road == "import") {
        work = [arg, quiet](mc::Job& job) { mc::modpacks::importArchive(arg, quiet, job.cancelToken()); };
    } else if (road == "install") {
        work = [arg, quiet](mc::Job& job) {
            mc::modpacks::installFromUrl(arg, "p.mrpack", "Пак", "", quiet, job.cancelToken());
        };
    } else if (road == "world") {
        watched = fs::path(arg) / "saves";
        work = [arg, arg2](mc::Job&) { mc::saves::importArchive(arg, arg2); };
    } else if (road == "backup") {
        work = [arg, arg2](mc::Job& job) {
            mc::saves::World w;
            w.path = arg;
            w.folder = fs::path(arg).filename().string();
            for (int i = 0; i < 2; ++i) mc::saves::backup(arg2, w, job.cancelToken());
        };
    } else if (road == "export") {
        work = [arg, arg2, arg3, quiet](mc::Job& job) {
            if (arg == "world") {
                mc::saves::World w;
                w.path = arg2;
                w.folder = fs::path(arg2).filename().string();
                mc::saves::exportZip(w, arg3, job.cancelToken());
                return;
            }
            const auto inst = mc::InstanceStore::instance().get(arg2);
            if (!inst) return;
            if (arg == "zip") mc::modpacks::exportZip(*inst, arg3, false, quiet, job.cancelToken());
            else mc::modpacks::exportMrpack(*inst, arg3, quiet, job.cancelToken());
        };
    } else {
        return 2;
    }
    auto job = mc::JobManager::instance().start("road", work);
    if (mode == "close") {
        while (job->running() && !stagingStarted(watched)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        mc::JobManager::instance().shutdown(std::chrono::milliseconds(1));
        mc::JobManager::instance().exitIfRunning(0);
        return 0;
    }
    mc::JobManager::instance().waitIdle(std::chrono::hours(1));
    return 0;
}
