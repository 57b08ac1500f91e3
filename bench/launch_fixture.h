/*
 * Sets up a game launch against a local HTTP server and times a bare java process to compare it
 * with. The fixture's constructor first chooses the data folder, then probes Java, publishes the
 * version and starts the server, and last stores the settings, profile and instance that refer to
 * them. The request it fills in is what a benchmark launches. Once the game files are installed,
 * the same request can be turned into a plain command, which the reference run starts and times up
 * to its first output line. The server runs until the fixture is destroyed, so downloads must be
 * over by then.
 */
#pragma once
// The set-up bench_launch and bench_play share: the stand-in version served
// from 127.0.0.1, the machine's Java as an installed runtime, a profile and an
// installed instance in a fresh data folder, and the reference run of the
// same java command.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "accounts/profile_store.h"
#include "core/base/log.h"
#include "core/base/system.h"
#include "core/files/files.h"
#include "core/files/hash.h"
#include "core/files/paths.h"
#include "core/files/process.h"
#include "core/files/settings.h"
#include "install/java_runtimes.h"
#include "instances/instance_store.h"
#include "launch/command_line.h"
#include "launch/launch_game.h"

namespace bench::launch {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The manifest, the description, the instance and the request all carry this id, and it must be
// the same in each for the launch to find the version.
constexpr const char* kVersion = "bench-standin";

// The command line both launch benchmarks take: <work> <client.jar> <java home> <runs>.
struct Args {
    fs::path work;
    // The bytes of the client jar, not its path.
    std::string jar;
    fs::path javaHome;
    int runs = 1;
};

// Null (after printing the usage) when the arguments are short.
inline std::optional<Args> readArgs(int argc, char** argv, const char* program) {
    // argc counts the program name too, so four arguments make 5.
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s <work> <client.jar> <java home> <runs>\n", program);
        return std::nullopt;
    }
    // A jar that cannot be read becomes an empty string and is refused below just like an empty
    // file. The run count is at least 1: "abc" and "-3" both give 1.
    Args a{argv[1], mc::util::readFile(argv[2]).value_or(""), argv[3], std::max(1, std::atoi(argv[4]))};
    if (a.jar.empty()) throw std::runtime_error("no client jar");
    return a;
}

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Publishes the version, its client jar and an empty asset index.
inline void publish(httplib::Server& srv, const std::string& base, const std::string& jar, int major) {
    const std::string index = R"({"objects":{}})";
    // Sizes and hashes are computed from the very strings served below, so they match what is
    // downloaded. The ${...} placeholders are published as they stand, for the launch code to fill
    // in.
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
    // Serialized once, before the manifest, because the manifest holds the SHA-1 of exactly this
    // text.
    const std::string descText = desc.dump();
    json manifest = {{"latest", {{"release", kVersion}, {"snapshot", kVersion}}},
                     {"versions", json::array({{{"id", kVersion},
                                                {"type", "release"},
                                                {"url", base + "/version.json"},
                                                {"sha1", mc::hash::sha1Hex(descText)},
                                                {"time", "2024-01-01T00:00:00+00:00"},
                                                {"releaseTime", "2024-01-01T00:00:00+00:00"}}})}};
    const std::string manifestText = manifest.dump();
    // Each handler owns its body, since requests arrive after publish has returned and its local
    // strings are gone.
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
inline double referenceRun(const fs::path& java, const std::vector<std::string>& args, const fs::path& cwd) {
    std::mutex m;
    std::condition_variable cv;
    bool seen = false;
    // Declared after the mutex, the condition variable and the flag, so it is destroyed before the
    // objects its callback uses.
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
    // Taken before the start, so creating the process is part of the measured time.
    const auto t0 = Clock::now();
    std::string error;
    if (!p.start(opt, &error)) throw std::runtime_error("reference start: " + error);
    double took = 0;
    {
        std::unique_lock lock(m);
        // The flag covers a line that arrives before this wait begins. There is no time limit, so
        // the command must print at least one line.
        cv.wait(lock, [&] { return seen; });
        took = seconds(Clock::now() - t0);
    }
    // Lets the process end outside the measured time, so that it does not overlap with the next
    // run.
    p.wait();
    return took;
}

// What referenceRun takes, in the same order.
struct Reference {
    fs::path java;
    std::vector<std::string> args;
    fs::path cwd;
};

// A data folder under work with everything installed but the game files, which
// the first launch fetches.
class Fixture {
public:
    Fixture(const fs::path& work, const std::string& jar, const fs::path& javaHome) {
        // Comes first because the log, the runtime folder and the stores used below belong to this
        // data folder.
        mc::paths::init(work / "data");
        mc::log::openFile(work / "data" / "launcher_logs" / "launcher.log");
        const int major = mc::java::probeVersion(javaHome / "bin" / "java");
        if (major == 0) throw std::runtime_error("cannot read the Java version");
        // the machine's Java as an installed runtime
        mc::util::ensureDir(mc::paths::runtimeDir());
        // For major version 21 the link is named jre21. Creating it throws if the name is already
        // taken, so work must not hold the data of an earlier fixture.
        fs::create_directory_symlink(javaHome, mc::paths::runtimeDir() / ("jre" + std::to_string(major)));

        // Binding comes before publishing because the URLs in the description and the manifest
        // contain the port.
        const int port = srv.bind_to_any_port("127.0.0.1");
        const std::string base = "http://127.0.0.1:" + std::to_string(port);
        publish(srv, base, jar, major);
        // All routes are registered by now, so no request can meet a half-filled server. The
        // thread stays in this call until the destructor stops the server.
        server = std::thread([this] { srv.listen_after_bind(); });

        auto& settings = mc::Settings::instance();
        // Each service gets the bare base address, as the published paths start at the server's
        // root.
        for (const char* key : {"service_version_manifest", "service_asset_objects", "service_libraries",
                                "service_java_runtimes", "service_adoptium_api"})
            settings.set<std::string>(key, base);
        settings.set<std::string>("server_url", base + "/olvane");  // skin lookups: answered 404
        settings.set<bool>("authlib_injector_enabled", false);

        profile.name = "Bench";
        // The stored record replaces the local one, so the request below uses the id the store
        // knows; the instance is handled the same way.
        profile = mc::ProfileStore::instance().upsert(profile);
        instance.name = "Bench";
        instance.mcVersion = kVersion;
        instance.jvmArgs = "-Dstandin.mode=normal";
        instance = mc::InstanceStore::instance().create(instance);

        request.instanceId = instance.id;
        request.instanceName = instance.name;
        request.mcVersion = kVersion;
        request.profileId = profile.id;
    }
    ~Fixture() {
        // Stopping makes the listening call return; joining first would wait forever.
        srv.stop();
        if (server.joinable()) server.join();
    }
    // The server thread holds a pointer to this object, so it must stay where it was built.
    Fixture(const Fixture&) = delete;
    Fixture& operator=(const Fixture&) = delete;

    // The command a launch starts, without the argument file. Call once the
    // game files are installed.
    Reference reference() const {
        // Goes through the launcher's own preparation with the same request, so the reference gets
        // the same version, files, Java and game folder as a real launch.
        mc::Job job("bench");
        const mc::Prepared prep = mc::prepareAll(request, job);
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
        return {prep.java.java, mc::buildCommandLine(in).fullArgs, prep.gameDir};
    }

    mc::Profile profile;
    mc::Instance instance;
    // Filled in by the constructor. reference() reads it as well, so a change made here also
    // changes the command used for comparison.
    mc::LaunchRequest request;

private:
    httplib::Server srv;
    std::thread server;
};

} // namespace bench::launch
