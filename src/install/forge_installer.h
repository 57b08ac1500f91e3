#pragma once
// Forge and NeoForge from their installer archives, without starting the
// installer program: the install profile is read from the archive, the
// loader's version file written, its libraries fetched (or taken from the
// archive) and the installer's processors run.
//
// The installer is downloaded code: it is compared with the SHA-1 its maven
// repository publishes beside it (<installer>.sha1) before it is kept or read.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/archive/zip.h"
#include "core/base/jobs.h"
#include "core/net/downloader.h"
#include "install/forge_processors.h"
#include "install/mod_loaders.h"

namespace mc::loaders {

// Installs the loader version for the game version and returns the id of the
// version file written. Forge for LoaderType::Forge, NeoForge otherwise.
// progress must not be empty. Throws Russian runtime errors, HttpError,
// CancelledError, or nlohmann's errors for malformed installer data.
std::string installForgeLike(LoaderType type, const std::string& gameVersion, const std::string& loaderVersion,
                             const JavaGetter& javaGetter, const ProgressCallback& progress, const CancelToken* cancel);

// Appends a download item for every library of the array that comes from the
// network and extracts those the installer carries ("maven/<path>") into the
// libraries folder. Throws for a library path that would leave that folder.
void collectLibraries(const nlohmann::json& libraries, std::vector<DownloadItem>& out, ZipReader& installer);

// The full version the installer is published under: Forge versions may be
// asked for without the suffix the version list carries after a dash.
std::string fullLoaderVersion(LoaderType type, const std::string& gameVersion, const std::string& loaderVersion);

// Where the installer is published.
std::string installerUrl(LoaderType type, const std::string& gameVersion, const std::string& fullVersion);

} // namespace mc::loaders
