#pragma once
// Puts one store version into an instance: its primary file and, for mods
// when asked, the required dependencies followed transitively.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/base/jobs.h"
#include "store/types.h"

namespace mc::store {

// Runs on a job thread (never a pool worker: it downloads through downloadAll).
// gameVersion and loader choose dependency versions. progress may be empty
// (fraction -1 = unknown); cancel may be null. Returns the repository file
// names put on the download list, requested file first. Throws CancelledError,
// or std::runtime_error "Не удалось скачать: ..." when a download failed.
// A required dependency already in the folder (by its project, whatever the
// file's name) is not added again; one with no version for the instance (a
// pin for another loader or game version counts as none) is left out and the
// job is warned, naming it. One given by its version alone (Modrinth allows
// that) is fetched by that version, which names its project.
std::vector<std::string> install(const std::filesystem::path& gameDir, const ProjectVersion& version, Kind kind,
                                 const std::string& gameVersion, const std::string& loader, bool withDependencies,
                                 const std::function<void(const std::string&, float)>& progress,
                                 const CancelToken* cancel);

} // namespace mc::store
