#pragma once
// The one way a mod loader gets into the data folder: resolves the loader
// version, reuses an installation the loader registry knows, installs Fabric
// and Quilt from their ready profiles and Forge and NeoForge from their
// installers, and records the result in versions/.olvane_loaders.json.

#include <filesystem>
#include <string>

#include "core/base/jobs.h"
#include "install/forge_processors.h"
#include "install/mod_loaders.h"

namespace mc::loaders {

// The version id to resolve and start: the game version itself for Vanilla.
// progress must not be empty; javaGetter and cancel are only used by Forge
// and NeoForge. An automatic loader version whose list cannot be fetched
// takes the newest installed version of the loader for the game version
// (logged); with none installed the Russian error says the network is needed.
// Blocking; throws HttpError, CancelledError, Russian runtime errors or
// nlohmann's errors for malformed answers.
std::string install(LoaderType type, const std::string& gameVersion, const std::string& loaderVersion,
                    const JavaGetter& javaGetter, const ProgressCallback& progress, const CancelToken* cancel);

// The registered version id of a concrete loader version, while its version
// file exists; empty otherwise. Never throws.
std::string findInstalled(LoaderType type, const std::string& gameVersion, const std::string& loaderVersion);

// versions/.olvane_loaders.json
std::filesystem::path registryFile();

} // namespace mc::loaders
