#pragma once
// Launch preparation: from a launch request to everything the command line
// needs (instance, game folder, resolved version, Java, loader, files on disk).
// Also the whole of the "check and repair" action, with verifyFiles set.

#include <filesystem>
#include <optional>
#include <string>

#include "core/base/jobs.h"
#include "install/game_files.h"
#include "install/java_runtimes.h"
#include "install/mod_loaders.h"
#include "install/resolve.h"
#include "instances/instance.h"

namespace mc {

struct LaunchRequest {
    std::string instanceId;    // empty or "Vanilla": the shared game folder (the data folder)
    std::string instanceName;  // names the game session
    std::string mcVersion;
    LoaderType loader = LoaderType::Vanilla;
    std::string loaderVersion;  // empty: the loader installer chooses
    std::string profileId;
    std::string serverHost;  // empty: no server to join
    int serverPort = 25565;
    bool verifyFiles = false;  // hash files already present
};

// Plays the instance in its own folder with its loader: what every play button asks for.
LaunchRequest instanceLaunchRequest(const Instance& instance);

struct Prepared {
    ResolvedVersion version;  // the launched one: the loader's, else the game version
    GameFiles files;
    java::Installation java;
    std::optional<Instance> instance;  // empty for the shared game folder
    std::filesystem::path gameDir;
};

// The setting download_threads clamped to 4..128; 48 when unset or not a number.
int downloadThreads();

// The Java the instance's own javaPath names, when it names anything at all:
// nullopt when the path is empty or missing (the managed runtime is used
// then). Throws a Russian error for a folder, a file that cannot run, and
// anything but an absolute path to a file named java or javaw.
std::optional<java::Installation> customJava(const Instance& instance);

// Runs on the job's thread; throws on failure (the neighbours' errors
// unchanged), CancelledError at the checkpoints.
Prepared prepareAll(const LaunchRequest& request, Job& job);
// The same preparation without a start; the resolved version id.
std::string prepareGame(const LaunchRequest& request, Job& job);

} // namespace mc
