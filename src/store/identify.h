#pragma once
// What the repositories know about local files: Modrinth by SHA-1, CurseForge
// by fingerprint, and Modrinth's newest version per file. No caching.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "store/types.h"

namespace mc::store {

// SHA-1 -> match. Empty map on HTTP failure; throws the JSON library's parse or
// type error when the version answer cannot be read.
std::map<std::string, RemoteMatch> identifyByHashes(const std::vector<std::string>& sha1s);

// Fingerprint -> match. Empty map on HTTP failure (or no API key); throws when
// an answer cannot be read.
std::map<std::uint32_t, RemoteMatch> identifyByFingerprints(const std::vector<std::uint32_t>& fingerprints);

// SHA-1 -> newest version for the game version and loader ("vanilla" or empty:
// any). Throws std::runtime_error (a Russian reason) when the lookup fails or
// its answer cannot be read: a failure is never "no updates".
std::map<std::string, ProjectVersion> checkUpdates(const std::vector<std::string>& sha1s,
                                                   const std::string& gameVersion, const std::string& loader);

} // namespace mc::store
