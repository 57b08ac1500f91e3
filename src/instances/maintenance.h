#pragma once
// Housekeeping of the data folder: sizes of the cache folders, clearing them,
// and resetting the game files of the default instance "Vanilla".

#include <cstdint>
#include <filesystem>
#include <vector>

namespace mc::maint {

// Bytes of the regular files below the folder; 0 when missing or unreadable.
std::uint64_t folderSize(const std::filesystem::path& folder);
struct CacheClearing {
    std::uint64_t bytes = 0;  // what the two folders held before
    // Mounts inside either folder, left whole.
    std::vector<std::filesystem::path> mounts;
    // Either folder a link or a mount point: kept as it is, and in it only
    // what carries the launcher's mark went.
    std::vector<std::filesystem::path> foreign;
};
// Empties "cache" and "temp" of what nobody holds (the cache's keys, a live
// temporary's record, a temp entry's key). Like the reset, through the data
// folder checked again (paths::checkedDataDir). A plain folder loses every
// such entry. A link (to a RAM disk, /tmp, the home folder) or a mount point
// stays, and in it only what is ours by our own mark goes: in "cache" the
// launcher's own folders made 0700, in "temp" what the records of dead runs
// name; never anything else there, whoever owns it. Never crosses into
// another mount.
CacheClearing clearCache();
// Removes from the data folder the entries the game and the launcher make
// for "Vanilla" (worlds, options, mods, packs, logs, versions, libraries,
// assets, …), by name; anything else stays. Links are removed, never
// followed. The data folder is checked again first: when it fails the rule
// or leads elsewhere now (paths::checkedDataDir) nothing is removed and the
// Russian reason is thrown.
void resetVanilla();

} // namespace mc::maint
