#include "instances/maintenance.h"

#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/base/log.h"
#include "core/base/ownership.h"
#include "core/base/text.h"
#include "core/files/files.h"
#include "core/files/held.h"
#include "core/files/paths.h"
#include "core/files/things.h"
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace mc::maint {
namespace {

// What the game and the launcher make in the folder of "Vanilla", which is
// the data folder itself; compared case-sensitively. The reset deletes these
// and nothing else: whatever else lies there is not known to be ours.
constexpr std::string_view kVanillaNames[] = {
    // the game's own
    "saves", "mods", "resourcepacks", "texturepacks", "shaderpacks", "screenshots", "logs", "crash-reports",
    "config", "defaultconfigs", "debug", "schematics", "stats", "resources", ".fabric", ".mixin.out",
    "journeymap", "XaeroWaypoints", "XaeroWorldMap", "options.txt", "optionsof.txt", "optionsshaders.txt",
    "servers.dat", "servers.dat_old", "usercache.json", "usernamecache.json", "realms_persistence.json",
    "hotbar.nbt", "command_history.txt",
    // the launcher's, for the game
    "versions", "libraries", "assets", "natives", "temp", "last_launch_args.txt"};

bool isLink(const fs::path& p) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(p, ec));
}

// A link in place of the folder (to /tmp, a RAM disk) is removed itself and
// the folder made again: what it names is not ours to empty.
std::uint64_t emptyFolder(const fs::path& dir, std::vector<fs::path>& mounts) {
    if (util::isMountPoint(dir)) {
        mounts.push_back(dir);
        return 0;
    }
    const std::uint64_t bytes = isLink(dir) ? 0 : folderSize(dir);
    const util::Removal r = util::removeTree(dir);
    mounts.insert(mounts.end(), r.mounts.begin(), r.mounts.end());
    if (r.gone) util::ensureDirInThing(dir);
    return bytes;
}

} // namespace

std::uint64_t folderSize(const fs::path& folder) { return util::directorySize(folder); }

// Removes what nobody works in; argument files of a game that starts are
// removed by their own rules, never here.
// A link there (to a RAM disk) is the user's: it stays, and in what it names
// only what is ours goes.
static std::uint64_t emptyTempFolder(const fs::path& dir, std::vector<fs::path>& mounts) {
    std::uint64_t bytes = 0;
    if (!isLink(dir) && util::isMountPoint(dir)) {
        mounts.push_back(dir);
        return 0;
    }
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    // the records of live temporaries, and what a living process builds in here
    std::set<std::string> inUse{util::pathToUtf8(util::heldRecordsDir().filename())};
    for (const fs::path& held : util::heldTemporaries()) {
        const fs::path rel = held.lexically_relative(paths::tempDir());
        if (!rel.empty() && *rel.begin() != "..") inUse.insert(util::pathToUtf8(*rel.begin()));
    }
    for (const fs::path& entry : entries) {
        const std::string name = util::pathToUtf8(entry.filename());
        if (name == "launch" || inUse.count(name)) continue;
        const own::Hold hold = own::tryTakeOrNull({{own::tempKey(name), own::Use::Write}}, "Очистка кэша");
        if (hold.empty()) {
            log::info("maint", "Left {} in temp: in use", name);
            continue;
        }
        struct stat owner {};
        if (::lstat(entry.c_str(), &owner) != 0 || owner.st_uid != ::geteuid()) continue;
        std::error_code se;
        const fs::file_status st = fs::symlink_status(entry, se);
        if (fs::is_directory(st))
            bytes += folderSize(entry);
        else if (const auto n = fs::is_regular_file(st) ? fs::file_size(entry, se) : 0; !se)
            bytes += n;
        const util::Removal r = util::removeTree(entry);
        mounts.insert(mounts.end(), r.mounts.begin(), r.mounts.end());
    }
    return bytes;
}

CacheClearing clearCache() {
    // through the folder as checked now: one swapped for a link since the
    // start must not lead the deletion into someone's files
    const fs::path root = paths::checkedDataDir();
    CacheClearing done;
    done.bytes = emptyFolder(root / paths::cacheDir().filename(), done.mounts);
    done.bytes += emptyTempFolder(root / paths::tempDir().filename(), done.mounts);
    log::info("maint", "Cache cleared: {}", util::formatSize(done.bytes));
    return done;
}

void resetVanilla() {
    // Checked again now, not only at start: the deletion must not reach
    // through a folder someone else could have swapped since.
    const fs::path root = paths::checkedDataDir();
    for (std::string_view name : kVanillaNames) {
        const fs::path entry = root / name;
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(entry, ec))) continue;
        // links are removed themselves, never followed
        if (!util::removeAll(entry)) log::warn("maint", "reset vanilla: {} \u2013 cannot remove", name);
    }
    log::info("maint", "Vanilla reset done");
}

} // namespace mc::maint
