#pragma once
// Loader version lists: which Fabric, Quilt, Forge and NeoForge versions exist
// for a game version, newest first, and which one the automatic choice takes.
// Lists and maven metadata files are kept in memory for a few minutes.

#include <string>
#include <vector>

#include "install/mod_loaders.h"

namespace mc::loaders {

struct LoaderVersion {
    // As the installers take it: Forge (and NeoForge for 1.20.1) without the
    // leading "<game version>-".
    std::string version;
    bool stable = false;
    bool recommended = false;
};

// Newest first; a copy of the cached list when one is younger than 600 s.
// Blocking. Throws HttpError when the loader's source cannot be fetched and
// nlohmann's errors for a malformed answer; nothing is cached then.
std::vector<LoaderVersion> listVersions(LoaderType type, const std::string& gameVersion);

// The <version> texts of a maven-metadata.xml, in document order; cached by
// URL for 900 s. Throws HttpError.
std::vector<std::string> mavenVersions(const std::string& url);

// The concrete version for a request: "", "auto", "latest" (any case, trimmed)
// and "Авто" pick the newest recommended, else newest stable, else newest
// version; any other request comes back unchanged. Throws
// "Нет версий <loader> для Minecraft <game version>" for an empty list.
std::string pickVersion(LoaderType type, const std::string& gameVersion, const std::string& requested);

// The prefix NeoForge versions of a game version start with ("1.21.1" -> "21.1.").
std::string neoForgePrefix(const std::string& gameVersion);

// Forgets both caches, as at start-up (service addresses changed; tests).
void clearVersionCaches();

} // namespace mc::loaders
