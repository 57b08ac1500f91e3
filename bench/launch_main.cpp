// bench_launch <work folder> <stand-in client jar> <java home> <runs>
//
// Ours: mc::launchGame on an installed instance (the manifest fetched less
// than 600 s ago, every file present), until the stand-in's first output line.
// Reference: the same java command, started directly, until its first line.
// Prints "ours <best s> reference <best s>".

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "accounts/profile_store.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/system.h"
#include "install/java_runtimes.h"
#include "instances/instance_store.h"
#include "launch/command_line.h"
#include "launch/game_session.h"
#include "launch/launch_game.h"

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kVersion = "bench-standin";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Publishes the version, its client jar and an empty asset index.
void publish(httplib::Server& srv, const std::string& base, const std::string& jar, int major) {
    const std::string index = R"({"objects":{}})";
    json desc = {
        {"id", kVersion},
        {"type", "release"},
        {"mainClass", "net.fixture.standin.Main"},
        {"assets", "bench"},
        {"assetIndex", {{"id", "bench"}, {"sha1", mc::hash::sha1Hex(index)}, {"size", index.size()}, {"url", base + "/index.json"}}},
        {"downloads", {{"client", {{"sha1", mc::hash::sha1Hex(jar)}, {"size", jar.size()}, {"url", base + "/client.jar"}}}}},
        {"javaVersion", {{"component", "java-runtime-bench"}, {"majorVersion", major}}},
        {"arguments",
         {{"game", json::array({"--username", "${auth_player_name}", "--gameDir", "${game_directory}", "--uuid",
                                "${auth_uuid}", "--accessToken", "${auth_access_token}"})},
          {"jvm", json::array({"-Djava.library.path=${natives_directory}", "-cp", "${classpath}"})}}},
        {"libraries", json::array()},
    };
    const std::string descText = desc.dump();
    json manifest = {{"latest", {{"release", kVersion}, {"snapshot", kVersion}}},
                     {"versions", json::array({{{"id", kVersion},
                                                {"type", "release"},
                                                {"url", base + "/version.json"},
                                                {"sha1", mc::hash::sha1Hex(descText)},
                                                {"time", "2024-01-01T00:00:00+00:00"},
                                                {"releaseTime", "2024-01-01T00:00:00+00:00"}}})}};
    const std::string manifestText = manifest.dump();
    auto serve = [&srv](const std::string& path, std::string body) {
        srv.Get(path, [body = std::move(body)](const httplib::Request&, httplib::Response& res) {
            res.set_content(body, "application/octet-stream");
        });
    };
    serve("/mc/game/version_manifest_v2.json", manifestText);
    serve("/version.json", descText);
    serve("/index.json", index);
    serve("/client.jar", jar);
}

// Starts the reference command and returns the time to its first line.
double referenceRun(const fs::path& java, const std::vector<std::string>& args, const fs::path& cwd) {
    std::mutex m;
    std::condition_variable cv;
    bool seen = false;
    mc::Process p;
    p.onLine = [&](std::string_view) {
        std::lock_guard lock(m);
        if (!seen) {
            seen = true;
            cv.notify_all();
        }
    };
    mc::Process::Options opt;
    opt.exe = java;
    opt.args = args;
    opt.cwd = cwd;
    opt.envRemove = {"CLASSPATH"};
    const auto t0 = Clock::now();
    std::string error;
    if (!p.start(opt, &error)) throw std::runtime_error("reference start: " + error);
    double took = 0;
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return seen; });
        took = seconds(Clock::now() - t0);
    }
    p.wait();
    return took;
}

double oursRun(const mc::LaunchRequest& r) {
    mc::Job job("bench");
    const auto t0 = Clock::now();
    auto s = mc::launchGame(r, job);
    // two launcher lines come first; the third is the game's
    while (s->lines(0).size() < 3) {
        if (s->state.load() == mc::GameSession::Exited) throw std::runtime_error("the stand-in printed nothing");
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double took = seconds(Clock::now() - t0);
    s->process->wait();
    return took;
}

} // namespace

int main(int argc, char** argv) try {
    if (argc < 5) {
        std::cerr << "usage: bench_launch <work> <client.jar> <java home> <runs>\n";
        return 2;
    }
    const fs::path work = argv[1];
    const std::string jar = mc::util::readFile(argv[2]).value_or("");
    const fs::path javaHome = argv[3];
    const int runs = std::max(1, std::atoi(argv[4]));
    if (jar.empty()) throw std::runtime_error("no client jar");

    mc::paths::init(work / "data");
    mc::log::openFile(work / "data" / "launcher_logs" / "launcher.log");
    const int major = mc::java::probeVersion(javaHome / "bin" / "java");
    if (major == 0) throw std::runtime_error("cannot read the Java version");
    // the machine's Java as an installed runtime
    mc::util::ensureDir(mc::paths::runtimeDir());
    fs::create_directory_symlink(javaHome, mc::paths::runtimeDir() / ("jre" + std::to_string(major)));

    httplib::Server srv;
    const int port = srv.bind_to_any_port("127.0.0.1");
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    publish(srv, base, jar, major);
    std::thread server([&] { srv.listen_after_bind(); });

    auto& settings = mc::Settings::instance();
    for (const char* key : {"service_version_manifest", "service_asset_objects", "service_libraries",
                            "service_java_runtimes", "service_adoptium_api"})
        settings.set<std::string>(key, base);
    settings.set<std::string>("server_url", base + "/olvane");  // skin lookups: answered 404
    settings.set<bool>("authlib_injector_enabled", false);

    mc::Profile profile;
    profile.name = "Bench";
    profile = mc::ProfileStore::instance().upsert(profile);
    mc::Instance inst;
    inst.name = "Bench";
    inst.mcVersion = kVersion;
    inst.jvmArgs = "-Dstandin.mode=normal";
    inst = mc::InstanceStore::instance().create(inst);

    mc::LaunchRequest r;
    r.instanceId = inst.id;
    r.mcVersion = kVersion;
    r.profileId = profile.id;

    oursRun(r);  // installs everything and fetches the manifest: not timed

    // the same command, without the argument file, for the reference
    mc::Job job("bench");
    const mc::Prepared prep = mc::prepareAll(r, job);
    mc::LaunchInputs in;
    in.version = prep.version;
    in.files = prep.files;
    in.java = prep.java;
    in.instance = prep.instance;
    in.gameDir = prep.gameDir;
    in.identity = mc::identityFor(profile, "");
    in.settings = mc::LaunchSettings::read();
    in.tempDir = mc::paths::tempDir();
    in.nowMs = mc::util::nowMs();
    const mc::LaunchCommand cmd = mc::buildCommandLine(in);

    double best = 1e9;
    double bestRef = 1e9;
    for (int i = 0; i < runs; ++i) {
        bestRef = std::min(bestRef, referenceRun(prep.java.java, cmd.fullArgs, prep.gameDir));
        best = std::min(best, oursRun(r));
    }
    srv.stop();
    server.join();
    std::cout << "ours " << best << " reference " << bestRef << "\n";
    return 0;
} catch (const std::exception& e) {
    std::cerr << "bench_launch: " << e.what() << "\n";
    return 1;
}
