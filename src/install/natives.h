#pragma once
// The last steps of an installation: natives jars unpacked into the version's
// natives folder, and the legacy "resources" copy of old game versions.

#include <filesystem>
#include <string>

#include "install/resolve.h"

namespace mc {

// Unpacks every natives row (without META-INF/ and the rows' exclude
// prefixes) into folder, unless the marker ".olvane_natives" says the folder
// was already built from exactly these jars. A jar that cannot be opened or
// extracted whole throws, naming it and its first failed entry with the
// reason, after the other jars were tried; the marker is written only when
// every jar was extracted completely, so a failed jar is retried next time.
void extractNatives(const ResolvedVersion& version, const std::filesystem::path& folder);

// For an asset index with "map_to_resources": copies every asset object to
// gameDir/resources/<asset name>. Copies are atomic; a file of the wrong size
// is replaced, a folder is never touched. Without a cached index: nothing.
void copyLegacyResources(const ResolvedVersion& version, const std::filesystem::path& gameDir);

// The natives key the marker holds: "<path>|<sha1>;" per natives row, in order.
std::string nativesKey(const ResolvedVersion& version);

} // namespace mc
