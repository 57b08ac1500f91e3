#include "instances/leftovers.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/files.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/staging.h"
#include "core/text.h"

namespace fs = std::filesystem;

namespace mc::leftovers {
namespace {

bool isRealFolder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(p, ec));
}

std::vector<fs::path> subfolders(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (isRealFolder(it->path())) out.push_back(it->path());
    return out;
}

// A modpack archive fetched for an install ("pack-<random>-<name>") and its
// part files: only a running install holds one, and none runs yet.
int removeFetchedPacks(const fs::path& temp) {
    int removed = 0;
    std::error_code ec;
    std::vector<fs::path> found;
    for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if (util::startsWith(name, "pack-") && !isRealFolder(it->path())) found.push_back(it->path());
    }
    for (const fs::path& p : found)
        if (fs::remove(p, ec)) ++removed;
    return removed;
}

} // namespace

int removeUnfinished() {
    int folders = util::removeStagingIn(paths::instancesDir());
    folders += util::removeStagingIn(paths::dataDir() / "saves");
    for (const fs::path& inst : subfolders(paths::instancesDir())) {
        if (inst.filename().native().front() == '.') continue;
        folders += util::removeStagingIn(inst / "saves");
    }
    int files = 0;
    for (const fs::path& dir : subfolders(paths::backupsDir() / "saves")) files += util::removeStaleTemporariesIn(dir);
    files += removeFetchedPacks(paths::tempDir());
    files += util::removeUnfinishedExports();
    if (folders + files > 0)
        log::info("instances", "Removed what an earlier run left unfinished: {} staging folders, {} temporary files",
                  folders, files);
    return folders + files;
}

} // namespace mc::leftovers
