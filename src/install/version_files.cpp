/*
 * Builds the paths of a version's files and lists the versions on disk. Both path functions go
 * through versionFile, which checks the id before it becomes part of a path.
 */
#include "install/version_files.h"

#include <stdexcept>

#include "core/files/files.h"
#include "core/files/paths.h"
#include "install/resolved_version.h"
#include "install/safe_names.h"

namespace fs = std::filesystem;

namespace mc::versions {

namespace {

fs::path versionFile(const std::string& id, const char* extension) {
    if (!isPlainFileName(id)) throw std::runtime_error("Недопустимый идентификатор версии: " + id);
    // The extension is appended to the text: replacing it in a path would turn "1.20.1" into
    // "1.20.json".
    return paths::versionsDir() / util::utf8ToPath(id) / util::utf8ToPath(id + extension);
}

} // namespace

fs::path versionJsonPath(const std::string& id) { return versionFile(id, ".json"); }

fs::path versionJarPath(const std::string& id) { return versionFile(id, ".jar"); }

fs::path jarPathFor(const ResolvedVersion& version) { return versionJarPath(version.id); }

std::vector<std::string> installedVersionIds() {
    std::vector<std::string> ids;
    const fs::path dir = paths::versionsDir();
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    // A missing folder gives an empty list, and an error midway ends the listing with the ids
    // found so far.
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code typeEc;
        if (!it->is_directory(typeEc)) continue;
        const fs::path name = it->path().filename();
        std::error_code existsEc;
        if (fs::exists(it->path() / fs::path(name.native() + ".json"), existsEc))
            ids.push_back(util::pathToUtf8(name));
    }
    return ids;
}

} // namespace mc::versions
