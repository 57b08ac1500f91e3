#pragma once
// The installable versions of one project, narrowed to a game version and a
// loader, and the reader of one Modrinth version object.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/types.h"

namespace mc::store {

// The request URL, exposed for the request tables of the tests.
std::string projectVersionsUrl(const std::string& id, const std::string& gameVersion, const std::string& loader,
                               Kind kind);

// Empty gameVersion = any; empty loader or "vanilla" = any (loaders filter only
// mods and modpacks). CurseForge: the first 50 files only. Throws HttpError
// and, for CurseForge answers of the wrong shape, the JSON type error.
std::vector<ProjectVersion> projectVersions(const std::string& id, const std::string& gameVersion,
                                            const std::string& loader, Kind kind);

// Never throws on shape: odd keys read as their defaults.
ProjectVersion parseModrinthVersion(const nlohmann::json& v);
// One CurseForge file object as a version; strict (JSON type errors).
ProjectVersion parseCurseFile(const nlohmann::json& f);

} // namespace mc::store
