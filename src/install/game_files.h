#pragma once
// Game file installation: the client jar, the libraries the rules allow, the
// asset index and objects and the logging configuration, verified and fetched
// in one downloader batch; then the inherited jar, virtual assets and natives.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/jobs.h"
#include "install/resolve.h"

namespace mc {

struct InstallOptions {
    bool verifyFiles = false;  // compare SHA-1s of files whose size already matches
    bool verifyLibraries = false;  // the same for the client jar and the libraries alone
    int threads = 48;          // transfers at once
    ProgressCallback progress; // may be empty
    const CancelToken* cancel = nullptr;
};

struct GameFiles {
    std::filesystem::path nativesDir;  // versions/<id>/natives
    std::filesystem::path assetsDir;   // assets, or assets/virtual/<index> for a virtual index
    bool mapToResources = false;       // the launch copies the legacy resources into the game folder
    std::string assetIndexName;
    std::filesystem::path logConfigFile;  // empty when the version has none
    std::string logConfigArgument;        // "${path}" still unexpanded
};

// Blocking; never on the UI thread or a pool worker. Throws std::runtime_error
// (Russian text), CancelledError, or nlohmann's errors for malformed data.
GameFiles installGameFiles(const ResolvedVersion& version, const InstallOptions& options);

// What of a prepared version is no longer on disk, by name: the version's
// JSON (withJson), its client jar, the asset index, the natives folder and
// its marker. Empty when everything stands.
std::vector<std::string> missingVersionFiles(const ResolvedVersion& version, const GameFiles& files, bool withJson);

} // namespace mc
