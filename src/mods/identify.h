#pragma once
// Which repository project each local content file belongs to, and whether a
// newer version exists.

#include <string>
#include <vector>

#include "mods/local_file.h"

namespace mc::mods {

struct Identified {
    // Why the update check asked for failed (offline, the server failed);
    // empty when it ran or was not asked for.
    std::string updateCheckError;
    // Why a repository told nothing of the files when the user can do
    // something about it (too many requests: try later); empty otherwise.
    std::string lookupError;
};

// Fills the remote fields (and, when asked, the update fields) of the records
// in place: Modrinth by SHA-1 first, CurseForge by fingerprint for the rest.
// Failed identification lookups leave their part empty; one refused for too
// many requests, and a failed update check, are reported. When remember is set, writes the identification into
// the existing entries of the folder's cache.
Identified identify(std::vector<LocalFile>& files, const std::string& gameVersion, const std::string& loader,
                    bool checkForUpdates, bool remember = true);
// Writes what identify found into the existing entries of the folder's cache.
void rememberIdentified(const std::vector<LocalFile>& files);

} // namespace mc::mods
