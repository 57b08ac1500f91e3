#pragma once
// The last steps of an installation: natives jars unpacked into the version's
// natives folder, and the legacy "resources" copy of old game versions.

#include <filesystem>
#include <string>

#include "core/base/jobs.h"
#include "install/resolve.h"

namespace mc {

// Unpacks every natives row (without META-INF/ and the rows' exclude
// prefixes) into folder, unless its marker ".olvane_natives" says the folder
// was built from exactly these jars and every file it names still has the
// size and SHA-1 it names. The folder is built aside and put in place whole,
// under a claim one preparation of the folder holds at a time: another one
// waits (its progress says for what; a cancel ends the wait) and then uses
// what the first built. A jar that cannot be opened or extracted whole
// throws, naming it and its first failed entry with the reason, after the
// other jars were tried; nothing is put in place then, so the next start
// tries again.
void extractNatives(const ResolvedVersion& version, const std::filesystem::path& folder,
                    const ProgressCallback& progress = {}, const CancelToken* cancel = nullptr);

// For an asset index with "map_to_resources": copies every asset object to
// gameDir/resources/<asset name>. Copies are atomic; a file of the wrong size
// is replaced, a folder is never touched. Without a cached index: nothing.
void copyLegacyResources(const ResolvedVersion& version, const std::filesystem::path& gameDir);

// The jars' key the marker holds: "<path>|<sha1>;" per natives row, in order.
std::string nativesKey(const ResolvedVersion& version);

} // namespace mc
