#pragma once
// Housekeeping of the data folder: sizes of the cache folders, clearing them,
// and resetting the game files of the default instance "Vanilla".

#include <cstdint>
#include <filesystem>

namespace mc::maint {

// Bytes of the regular files below the folder; 0 when missing or unreadable.
std::uint64_t folderSize(const std::filesystem::path& folder);
// Empties "cache" and "temp"; returns the bytes they held before.
std::uint64_t clearCache();
// Removes from the data folder every entry that is neither on the keep-list
// nor named with a keep-word ("launcher", "olvane", "java", "jre", "jdk").
// Throws std::filesystem::filesystem_error when the listing fails part-way.
void resetVanilla();

} // namespace mc::maint
