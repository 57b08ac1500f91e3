#pragma once
// Which repository project each local content file belongs to, and whether a
// newer version exists.

#include <string>
#include <vector>

#include "mods/local_file.h"

namespace mc::mods {

// Fills the remote fields (and, when asked, the update fields) of the records
// in place: Modrinth by SHA-1 first, CurseForge by fingerprint for the rest.
// Lookups that fail leave their part empty. Writes the identification into
// the existing entries of the folder's cache.
void identify(std::vector<LocalFile>& files, const std::string& gameVersion, const std::string& loader,
              bool checkForUpdates);

} // namespace mc::mods
