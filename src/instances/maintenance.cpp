#include "instances/maintenance.h"

#include <functional>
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

// The launcher's own folders in "cache", each made owner-only (0700) by its
// road: behind a link or in a mount, only these are known to be ours.
constexpr std::string_view kOwnCacheFolders[] = {"fonts", "img", "installers"};

bool isLink(const fs::path& p) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(p, ec));
}

// A folder of the launcher's by its mark: a real folder (no link, no mount)
// of this user's that nobody else may enter (0700). Its owner alone proves
// nothing: the user owns everything in a home folder or in /tmp.
bool isOwnFolder(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 0777) == 0700 && !util::isMountPoint(p);
}

// What the folder is: the data folder's own, or one whose entries are not all
// ours (a link to a RAM disk, /tmp or the home folder; a mount point), where
// only what carries our mark goes and the link or the mount stays.
bool isForeign(const fs::path& dir) { return isLink(dir) || util::isMountPoint(dir); }

std::uint64_t sizeOf(const fs::path& entry) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(entry, ec);
    if (fs::is_directory(st)) return folderSize(entry);
    const std::uintmax_t n = fs::is_regular_file(st) ? fs::file_size(entry, ec) : 0;
    return ec ? 0 : n;
}

bool holdsInside(const std::vector<fs::path>& live, const fs::path& entry) {
    for (const fs::path& p : live) {
        const fs::path rel = p.lexically_relative(entry);
        if (!rel.empty() && *rel.begin() != "..") return true;
    }
    return false;
}

// Removes the entries of dir (relative to the cache: rel) that nobody holds,
// by the cache's keys or a live temporary's record; goes into a folder that
// holds such a thing. At the top (rel empty), admit picks what may go.
std::uint64_t clearCacheEntries(const fs::path& dir, const std::string& rel, const std::vector<fs::path>& live,
                                const std::function<bool(const fs::path&)>& admit, CacheClearing& done) {
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    std::uint64_t bytes = 0;
    for (const fs::path& entry : entries) {
        const std::string name = util::pathToUtf8(entry.filename());
        const std::string key = rel.empty() ? name : rel + "/" + name;
        if (admit && !admit(entry)) continue;
        if (!isLink(entry) && util::isMountPoint(entry)) {
            done.mounts.push_back(entry);
            continue;
        }
        const own::Hold hold = own::tryTakeOrNull({{own::cacheKey(key), own::Use::Write}}, "Очистка кэша");
        if (hold.empty() || holdsInside(live, entry)) {
            std::error_code se;
            if (fs::is_directory(fs::symlink_status(entry, se)))
                bytes += clearCacheEntries(entry, key, live, {}, done);
            else
                log::info("maint", "Left {} in the cache: in use", key);
            continue;
        }
        const std::uint64_t size = sizeOf(entry);
        const util::Removal r = util::removeTree(entry);
        done.mounts.insert(done.mounts.end(), r.mounts.begin(), r.mounts.end());
        if (r.gone) bytes += size;
    }
    return bytes;
}

std::vector<fs::path> liveTemporaries() {
    std::vector<fs::path> out;
    for (const fs::path& p : util::heldTemporaries()) out.push_back(p.lexically_normal());
    return out;
}

std::uint64_t emptyCacheFolder(const fs::path& dir, CacheClearing& done) {
    const bool foreign = isForeign(dir);
    if (foreign) done.foreign.push_back(dir);
    const auto own = [](const fs::path& entry) {
        const std::string name = util::pathToUtf8(entry.filename());
        for (std::string_view n : kOwnCacheFolders)
            if (name == n) return isOwnFolder(entry);
        return false;
    };
    return clearCacheEntries(dir, {}, liveTemporaries(), foreign ? std::function<bool(const fs::path&)>(own) : nullptr,
                             done);
}

// A name whose random part could be a record's: only these are measured
// before the sweep where entries are not all ours.
bool mayCarryToken(const std::string& name) {
    const std::size_t length = util::HeldTemporary::freshToken().size();
    std::size_t run = 0;
    for (char c : name) {
        run = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ? run + 1 : 0;
        if (run >= length) return true;
    }
    return false;
}

// Behind a link or in a mount: what the records of dead runs of ours name
// there goes, as the start sweep removes it (the thing the record names,
// checked); nothing else.
std::uint64_t sweepOwnTemporaries(const fs::path& dir) {
    std::error_code ec;
    std::vector<std::pair<fs::path, std::uint64_t>> sized;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (mayCarryToken(util::pathToUtf8(it->path().filename()))) sized.emplace_back(it->path(), sizeOf(it->path()));
    const fs::path here = dir.lexically_normal();
    const int removed = util::removeUnheldTemporaries([&](const fs::path& folder) {
        std::error_code fe;
        return folder.lexically_normal() == here || fs::equivalent(folder, dir, fe);
    });
    std::uint64_t bytes = 0;
    for (const auto& [entry, size] : sized)
        if (std::error_code se; !fs::exists(fs::symlink_status(entry, se))) bytes += size;
    log::info("maint", "Removed {} temporaries of ours from {}", removed, util::pathToUtf8(dir));
    return bytes;
}

} // namespace

std::uint64_t folderSize(const fs::path& folder) { return util::directorySize(folder); }

// Removes what nobody works in; argument files of a game that starts are
// removed by their own rules, never here.
static std::uint64_t emptyTempFolder(const fs::path& dir, CacheClearing& done) {
    if (isForeign(dir)) {
        done.foreign.push_back(dir);
        return sweepOwnTemporaries(dir);
    }
    std::uint64_t bytes = 0;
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
        const std::uint64_t size = sizeOf(entry);
        const util::Removal r = util::removeTree(entry);
        done.mounts.insert(done.mounts.end(), r.mounts.begin(), r.mounts.end());
        if (r.gone) bytes += size;
    }
    return bytes;
}

CacheClearing clearCache() {
    // through the folder as checked now: one swapped for a link since the
    // start must not lead the deletion into someone's files
    const fs::path root = paths::checkedDataDir();
    CacheClearing done;
    const fs::path cache = root / paths::cacheDir().filename();
    done.bytes = emptyCacheFolder(cache, done);
    if (std::error_code ec; !fs::exists(fs::symlink_status(cache, ec))) util::ensureDirInThing(cache);
    done.bytes += emptyTempFolder(root / paths::tempDir().filename(), done);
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
