#include "instances/leftovers.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/files/files.h"
#include "core/files/held.h"
#include "core/files/paths.h"
#include "core/files/staging.h"
#include "instances/worlds.h"

namespace fs = std::filesystem;

namespace mc::leftovers {
namespace {

bool isRealFolder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(p, ec));
}

// A modpack archive fetched for an install ("pack-<random>-<name>") and its
// part files, in our own temp folder: only what no living process holds.
int removeFetchedPacks(const fs::path& temp) {
    int removed = 0;
    std::error_code ec;
    // A name proves nothing behind a link or in a mount (a shared /tmp, the
    // home folder): there only the records of dead runs say what is ours.
    if (fs::is_symlink(fs::symlink_status(temp, ec)) || util::isMountPoint(temp)) return 0;
    std::vector<fs::path> found;
    const auto held = util::heldTemporaries();
    for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        std::error_code aec;
        const fs::path abs = fs::absolute(it->path(), aec).lexically_normal();
        if (util::startsWith(name, "pack-") && !isRealFolder(it->path()) &&
            std::find(held.begin(), held.end(), abs) == held.end())
            found.push_back(it->path());
    }
    for (const fs::path& p : found)
        if (fs::remove(p, ec)) ++removed;
    return removed;
}

} // namespace

int removeUnfinished() {
    // Only what the records of dead runs of ours name goes; a look-alike, or
    // a live staging folder of another launcher sharing the folder, stays.
    int folders = util::removeStagingIn(paths::instancesDir());
    // a world import killed while publishing its worlds ends with all of them
    saves::finishImports(paths::dataDir() / "saves");
    folders += util::removeStagingIn(paths::dataDir() / "saves");
    std::error_code ec;
    for (fs::directory_iterator it(paths::instancesDir(), ec), end; !ec && it != end; it.increment(ec)) {
        // an instance whose folder is a link builds its worlds there too
        std::error_code sec;
        if (it->path().filename().native().front() == '.' || !fs::is_directory(it->status(sec))) continue;
        saves::finishImports(it->path() / "saves");
        folders += util::removeStagingIn(it->path() / "saves");
    }
    // the rest: archives' temporaries, part files, argument files, wherever they were made
    int files = util::removeUnheldTemporaries();
    files += removeFetchedPacks(paths::tempDir());
    files += util::removeUnfinishedExports();
    if (folders + files > 0)
        log::info("instances", "Removed what an earlier run left unfinished: {} staging folders, {} temporary files",
                  folders, files);
    return folders + files;
}

} // namespace mc::leftovers
