#pragma once
// Housekeeping of the data folder: sizes of the cache folders, clearing them,
// and resetting the game files of the default instance "Vanilla".

#include <cstdint>
#include <filesystem>

namespace mc::maint {

// Bytes of the regular files below the folder; 0 when missing or unreadable.
std::uint64_t folderSize(const std::filesystem::path& folder);
// Empties "cache" and "temp"; returns the bytes they held before. Like the
// reset, through the data folder checked again (paths::checkedDataDir). Never
// enters a link: either folder being one, the link is removed and the folder
// made again, and what it named stays whole.
std::uint64_t clearCache();
// Removes from the data folder the entries the game and the launcher make
// for "Vanilla" (worlds, options, mods, packs, logs, versions, libraries,
// assets, …), by name; anything else stays. Links are removed, never
// followed. The data folder is checked again first: when it fails the rule
// or leads elsewhere now (paths::checkedDataDir) nothing is removed and the
// Russian reason is thrown.
void resetVanilla();

} // namespace mc::maint
