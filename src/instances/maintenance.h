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
    // Mounts left whole: inside either folder, or one of them a mount point.
    std::vector<std::filesystem::path> mounts;
};
// Empties "cache" and "temp". Like the reset, through the data folder checked
// again (paths::checkedDataDir). "cache" being a link, the link is removed
// and the folder made again, and what it named stays whole. "temp" being a
// link (to a RAM disk) stays that link: what in it is ours and not held goes,
// as in the folder. Never crosses into another mount.
CacheClearing clearCache();
// Removes from the data folder the entries the game and the launcher make
// for "Vanilla" (worlds, options, mods, packs, logs, versions, libraries,
// assets, …), by name; anything else stays. Links are removed, never
// followed. The data folder is checked again first: when it fails the rule
// or leads elsewhere now (paths::checkedDataDir) nothing is removed and the
// Russian reason is thrown.
void resetVanilla();

} // namespace mc::maint
